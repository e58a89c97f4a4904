// The simulator's cabinet installer on a device.
#include "host/package_installer.h"

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <stdexcept>
#include <string>

#include "host/process_registry.h"
#include "platform/types.h"

namespace upman::host {

namespace fs = std::filesystem;

namespace {

// InstallerStage builds folder names with this prefix and RemoveLeftInstallerStages parses them
// back, so both depend on the same form: pid 412 gives "wceload.412".
constexpr std::string_view STAGE_PREFIX = "wceload.";

/// Whether the host process pid runs the installer ("\windows\wceload.exe").
bool IsInstallerProcess(int pid) {
    std::string name;
    // When the process has already gone, the open fails, name stays empty and the answer is false.
    // The kernel cuts comm to 15 characters, which both names below fit.
    std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> name;
    return name == "wceload.exe" || name == "wceload";
}

}  // namespace

fs::path ProgramBesideThisOne(std::string_view name) {
    // The link gives the running executable's own path, so neither the working directory nor
    // argv[0] matters; read_symlink throws when it cannot be read.
    return fs::read_symlink("/proc/self/exe").parent_path() / name;
}

void InstallPackageInstaller(const DeviceRoot& root, const fs::path& program) {
    platform::DWORD error = 0;
    const auto folder = root.Resolve(u"\\windows", &error);
    if (!folder)
        throw std::runtime_error("cannot reach \\windows (error " + std::to_string(error) + ")");
    std::error_code failure;
    // A folder that already exists is no error here; a real failure is held in failure and
    // reported after the next Resolve.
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

fs::path InstallerStage(const DeviceRoot& root, int pid) {
    return root.StateDir() / "install" / (std::string(STAGE_PREFIX) + std::to_string(pid));
}

void RemoveLeftInstallerStages(const DeviceRoot& root) {
    std::error_code error;
    // With the error code passed, a missing "install" folder gives an empty iteration instead of
    // an exception.
    for (const auto& entry : fs::directory_iterator(root.StateDir() / "install", error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(STAGE_PREFIX)) continue;
        int pid = 0;
        const char* digits = name.data() + STAGE_PREFIX.size();
        const auto [end, failed] = std::from_chars(digits, name.data() + name.size(), pid);
        // The whole rest of the name must be a number that fits an int: "wceload.41x" and a bare
        // "wceload." are left alone.
        if (failed != std::errc{} || end != name.data() + name.size()) continue;
        // An installer that runs keeps its folder; a pid taken over by another program of
        // the host is no installer of this device, so its folder goes too.
        const auto status = ReadHostProcessStatus(pid);
        if (status && status->running && IsInstallerProcess(pid)) continue;
        // A folder that cannot be removed only sets error, which nothing reads, so the loop goes
        // on to the next one.
        fs::remove_all(entry.path(), error);
    }
}

}  // namespace upman::host
