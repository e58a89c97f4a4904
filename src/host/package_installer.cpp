// The simulator's cabinet installer on a device.
#include "host/package_installer.h"

#include <stdexcept>
#include <string>

#include "platform/types.h"

namespace upman::host {

namespace fs = std::filesystem;

fs::path ProgramBesideThisOne(std::string_view name) {
    return fs::read_symlink("/proc/self/exe").parent_path() / name;
}

void InstallPackageInstaller(const DeviceRoot& root, const fs::path& program) {
    platform::DWORD error = 0;
    const auto folder = root.Resolve(u"\\windows", &error);
    if (!folder)
        throw std::runtime_error("cannot reach \\windows (error " + std::to_string(error) + ")");
    std::error_code failure;
    fs::create_directories(folder->hostPath, failure);
    const auto target = root.Resolve(u"\\windows\\wceload.exe", &error);
    if (failure || !target) {
        throw std::runtime_error("cannot create the folder \\windows in " + root.Path().string());
    }
    if (!fs::copy_file(program, target->hostPath, fs::copy_options::overwrite_existing, failure)) {
        throw std::runtime_error("cannot copy " + program.string() + " to " +
                                 target->hostPath.string() + ": " + failure.message());
    }
    fs::permissions(target->hostPath, fs::perms(0755), failure);
    if (failure) {
        throw std::runtime_error("cannot make " + target->hostPath.string() +
                                 " executable: " + failure.message());
    }
}

}  // namespace upman::host
