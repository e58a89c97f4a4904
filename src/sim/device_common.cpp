// What the subcommands of upman-device share: the device's state files and its supervisor.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "formats/device_settings.h"
#include "host/owned_fd.h"
#include "host/state_file.h"
#include "sim/device_command.h"

namespace fs = std::filesystem;

namespace upman::sim {

fs::path SettingsFile(const fs::path& root) {
    return root / ".device" / "settings.ini";
}

fs::path SupervisorFile(const fs::path& root) {
    return root / ".device" / "supervisor.pid";
}

std::string StateFileText(const fs::path& file) {
    return host::ReadStateFile(file).value_or(std::string());
}

void WriteStateFile(const fs::path& file, const std::string& text) {
    const fs::path temporary = file.string() + ".new";
    // Whatever is under the new name (a link or a FIFO left by a program) goes first: the
    // file is created anew, never opened through something already there.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    {
        const host::OwnedFd out(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!out) {
            throw std::runtime_error("cannot write " + temporary.string() + ": " +
                                     std::strerror(errno));
        }
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t wrote = ::write(out.Get(), text.data() + done, text.size() - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) {
                throw std::runtime_error("cannot write " + temporary.string() + ": " +
                                         std::strerror(errno));
            }
            done += static_cast<std::size_t>(wrote);
        }
    }
    fs::rename(temporary, file);
}

void RequireDevice(const fs::path& root) {
    if (!fs::is_directory(root / ".device")) {
        throw UsageError(root.string() + " is not a simulated device (run 'upman-device init " +
                         root.string() + "' first)");
    }
}

host::DeviceRoot OpenDevice(const fs::path& root) {
    RequireDevice(root);
    try {
        host::DeviceRoot device(root);
        for (const formats::DeviceSetting* known : formats::DEVICE_SETTINGS) {
            const auto value = device.Settings().Get(known->key);
            if (value && !formats::IsValidSettingValue(*known, *value)) {
                throw UsageError(SettingsFile(root).string() + ": " + std::string(known->key) +
                                 " wants " + std::string(formats::SettingKindWants(known->kind)) +
                                 ", not '" + *value + "' (upman-device set changes it)");
            }
        }
        return device;
    } catch (const UsageError&) {
        throw;
    } catch (const std::runtime_error& error) {
        throw UsageError(error.what());
    }
}

std::optional<pid_t> RunningSupervisor(const fs::path& root) {
    long pid = 0;
    if (!(std::istringstream(StateFileText(SupervisorFile(root))) >> pid) || pid <= 0) {
        return std::nullopt;
    }
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return std::nullopt;
    // A process that took over the number of a supervisor that died is not the device.
    std::string name;
    std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> name;
    if (name != "upman-device") return std::nullopt;
    return static_cast<pid_t>(pid);
}

fs::path ProgramDirectory() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path(".") : self.parent_path();
}

}  // namespace upman::sim
