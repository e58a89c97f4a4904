// The power-cut switch: a shared count of changes in "<root>/.device/power-count", a record of
// the cut in "<root>/.device/power-cut" for the supervisor, and SIGKILL for every device process.
#include "host/power_cut.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <string>

#include "host/process_registry.h"

namespace upman::host {

namespace fs = std::filesystem;

namespace {

fs::path CountFile(const fs::path& stateDir) {
    return stateDir / "power-count";
}
fs::path CutRecord(const fs::path& stateDir) {
    return stateDir / "power-cut";
}
fs::path ServiceRecord(const fs::path& stateDir) {
    return stateDir / "service.pid";
}

/// Writes a small file whole under a new name and renames it into place.
void WriteWhole(const fs::path& file, const std::string& text) {
    const fs::path temporary = file.string() + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
    }
    std::error_code ignored;
    fs::rename(temporary, file, ignored);
}

[[noreturn]] void StopThisProcess() {
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
}

/// Cuts the power: records the cut, disarms the switch for the next boot, and kills every
/// device process, this one last.
[[noreturn]] void CutPower(const fs::path& stateDir, std::uint64_t count) {
    WriteWhole(CutRecord(stateDir), std::to_string(count) + "\n");
    try {
        auto settings = formats::DeviceSettings::Load(stateDir / "settings.ini");
        settings.Set(std::string(POWER_CUT_SETTING), "0");
        settings.Save(stateDir / "settings.ini");
    } catch (const std::exception& error) {
        std::cerr << "power cut: cannot disarm the switch: " << error.what() << "\n";
    }
    ::unlink(CountFile(stateDir).c_str());

    const int self = ::getpid();
    // The service goes first: a confined program dies with its sandbox process, so once that is
    // killed below, nothing after it in this routine runs.
    int servicePid = 0;
    unsigned long long serviceStart = 0;
    if (std::ifstream(ServiceRecord(stateDir)) >> servicePid >> serviceStart && servicePid > 0 &&
        servicePid != self) {
        // The record may be stale: only the process that wrote it is killed.
        const auto status = ReadHostProcessStatus(servicePid);
        if (status && status->startTime == serviceStart) ::kill(servicePid, SIGKILL);
    }
    if (const auto running = ProcessRegistry(stateDir / "proc").Running()) {
        for (const RegisteredProcess& process : *running) {
            if (process.pid != self) ::kill(process.pid, SIGKILL);
        }
    }
    StopThisProcess();
}

std::uint64_t ReadLimit(const formats::DeviceSettings& settings) {
    try {
        const long long limit = settings.GetNumber(POWER_CUT_SETTING, 0);
        return limit > 0 ? static_cast<std::uint64_t>(limit) : 0;
    } catch (const std::exception& error) {
        std::cerr << "power cut: " << error.what() << "; the switch stays off\n";
        return 0;
    }
}

}  // namespace

PowerSwitch::PowerSwitch(const fs::path& stateDir)
    : PowerSwitch(stateDir, [&] {
          try {
              return formats::DeviceSettings::Load(stateDir / "settings.ini");
          } catch (const std::exception& error) {
              std::cerr << "power cut: " << error.what() << "; the switch stays off\n";
              return formats::DeviceSettings{};
          }
      }()) {}

PowerSwitch::PowerSwitch(const fs::path& stateDir, const formats::DeviceSettings& settings)
    : stateDir_(stateDir), limit_(ReadLimit(settings)) {
    if (limit_ == 0) return;
    const int fd = ::open(CountFile(stateDir_).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 ||
        (info.st_size < static_cast<off_t>(sizeof(std::uint64_t)) &&
         ::ftruncate(fd, sizeof(std::uint64_t)) != 0)) {
        std::cerr << "power cut: cannot open " << CountFile(stateDir_)
                  << "; the switch stays off\n";
        if (fd >= 0) ::close(fd);
        return;
    }
    void* mapped =
        ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) {
        std::cerr << "power cut: cannot map " << CountFile(stateDir_) << "; the switch stays off\n";
        return;
    }
    counter_ = static_cast<std::uint64_t*>(mapped);
}

PowerSwitch::~PowerSwitch() {
    if (counter_ != nullptr) ::munmap(counter_, sizeof(std::uint64_t));
}

void PowerSwitch::Count() {
    static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free,
                  "the count is shared between processes");
    const std::uint64_t count = std::atomic_ref<std::uint64_t>(*counter_).fetch_add(1) + 1;
    if (count < limit_) return;
    if (count == limit_) CutPower(stateDir_, count);
    // Another program cut the power a moment ago: no change after the cut may happen.
    StopThisProcess();
}

void ResetPowerCount(const fs::path& stateDir) {
    ::unlink(CountFile(stateDir).c_str());
}

std::optional<std::uint64_t> TakePowerCut(const fs::path& stateDir) {
    std::uint64_t count = 0;
    if (!(std::ifstream(CutRecord(stateDir)) >> count)) return std::nullopt;
    std::error_code ignored;
    fs::remove(CutRecord(stateDir), ignored);
    return count;
}

void NoteServiceProcess(const fs::path& stateDir) {
    const auto status = ReadHostProcessStatus(::getpid());
    WriteWhole(ServiceRecord(stateDir), std::to_string(::getpid()) + " " +
                                            std::to_string(status ? status->startTime : 0) + "\n");
}

}  // namespace upman::host
