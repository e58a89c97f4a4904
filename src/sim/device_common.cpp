// What the subcommands of upman-device share: the device's state files and its supervisor.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "formats/device_layout.h"
#include "formats/device_settings.h"
#include "host/owned_fd.h"
#include "host/process_registry.h"
#include "host/state_file.h"
#include "sim/device_command.h"

namespace fs = std::filesystem;

namespace upman::sim {

fs::path SettingsFile(const fs::path& root) {
    return root / layout::STATE_FOLDER / layout::SETTINGS_FILE;
}

fs::path SupervisorFile(const fs::path& root) {
    return root / layout::STATE_FOLDER / layout::SUPERVISOR_PID_FILE;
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
    if (!fs::is_directory(root / layout::STATE_FOLDER)) {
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

fs::path SupervisorLockFile(const fs::path& root) {
    return root / layout::STATE_FOLDER / layout::SUPERVISOR_LOCK_FILE;
}

std::string SupervisorRecord(pid_t pid) {
    const auto status = host::ReadHostProcessStatus(static_cast<int>(pid));
    return std::to_string(pid) + " " + std::to_string(status ? status->startTime : 0) + "\n";
}

namespace {

/// Whether process `pid` holds the flock on the file `lock` (as /proc/locks lists it).
bool HoldsLock(pid_t pid, const fs::path& lock) {
    struct stat info {};
    try {
        const host::OwnedFd fd = host::OpenBelow(lock.parent_path().parent_path(),
                                                 fs::path(layout::STATE_FOLDER) / lock.filename(),
                                                 host::FileKind::Regular);
        if (!fd || ::fstat(fd.Get(), &info) != 0) return false;
    } catch (const std::exception&) {
        return false;
    }
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        // "1: FLOCK  ADVISORY  WRITE 4242 00:2a:1234567 0 EOF"; a waiter's line has "->".
        std::istringstream fields(line);
        std::string number, kind, advisory, mode, device;
        long holder = 0;
        if (!(fields >> number >> kind) || kind != "FLOCK") continue;
        if (!(fields >> advisory >> mode >> holder >> device) || holder != pid) continue;
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(device.c_str(), "%x:%x:%llu", &major, &minor, &inode) == 3 &&
            inode == info.st_ino && major == ::major(info.st_dev) &&
            minor == ::minor(info.st_dev)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<pid_t> RunningSupervisor(const fs::path& root) {
    // The record is in the device's folder, which its programs can write: it names the
    // supervisor only when the process it names is the one that wrote it (its start time) and
    // holds the device's supervisor lock, so that neither a pid another process took over nor
    // a record planted to name another process (the view, a host process) is ever signalled.
    long pid = 0;
    unsigned long long start = 0;
    if (!(std::istringstream(StateFileText(SupervisorFile(root))) >> pid >> start) || pid <= 0) {
        return std::nullopt;
    }
    const auto status = host::ReadHostProcessStatus(static_cast<int>(pid));
    if (!status || !status->running || status->startTime != start) return std::nullopt;
    std::string name;
    std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> name;
    if (name != "upman-device") return std::nullopt;
    if (!HoldsLock(static_cast<pid_t>(pid), SupervisorLockFile(root))) return std::nullopt;
    return static_cast<pid_t>(pid);
}

fs::path ProgramDirectory() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path(".") : self.parent_path();
}

}  // namespace upman::sim
