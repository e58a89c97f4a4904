// Windows of other device processes.
#include "host/window_registry.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "host/process_registry.h"
#include "platform/text.h"

namespace upman::host {

namespace fs = std::filesystem;

namespace {

fs::path WindowFolder(const DeviceRoot& device) {
    return device.StateDir() / "windows";
}

std::atomic<unsigned> windowCounter{0};

bool Matches(const char16_t* wanted, const std::string& stored) {
    return wanted == nullptr || platform::ToUtf8(wanted) == stored;
}

}  // namespace

PublishedWindow::PublishedWindow(const DeviceRoot& device, std::u16string_view className,
                                 std::u16string_view windowName) {
    const fs::path folder = WindowFolder(device);
    fs::create_directories(folder);
    file_ = folder / (std::to_string(::getpid()) + "-" + std::to_string(windowCounter++));
    // With its start time the pid names this process for good: once it has ended, a process
    // that is given the same pid does not take its windows over.
    const auto self = ReadHostProcessStatus(::getpid());
    if (!self) throw std::runtime_error("cannot read this process's start time");
    const fs::path temporary = file_.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << platform::ToUtf8(className) << "\n"
            << platform::ToUtf8(windowName) << "\n"
            << self->startTime << "\n";
        if (!out) throw std::runtime_error("cannot write " + temporary.string());
    }
    fs::rename(temporary, file_);
}

PublishedWindow::~PublishedWindow() {
    std::error_code error;
    fs::remove(file_, error);
}

bool FindPublishedWindow(const DeviceRoot& device, const char16_t* className,
                         const char16_t* windowName) {
    std::error_code error;
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator(WindowFolder(device), error)) {
        const std::string name = entry.path().filename().string();
        const auto dash = name.find('-');
        if (dash == std::string::npos || name.ends_with(".tmp")) continue;
        const std::string pid = name.substr(0, dash);
        if (pid == self) continue;
        std::ifstream in(entry.path());
        std::string storedClass;
        std::string storedName;
        unsigned long long startTime = 0;
        const bool whole =
            std::getline(in, storedClass) && std::getline(in, storedName) && (in >> startTime);
        // The window lives while the process that published it runs: the same pid and the
        // same start time. A file of a process that has ended, one whose pid another process
        // took over since, and one without its start time (written before a power cut, or by
        // an older simulator) are stale.
        const auto status = ReadHostProcessStatus(std::atoi(pid.c_str()));
        if (!whole || !status || !status->running || status->startTime != startTime) {
            in.close();
            fs::remove(entry.path(), error);
            continue;
        }
        if (Matches(className, storedClass) && Matches(windowName, storedName)) return true;
    }
    return false;
}

}  // namespace upman::host
