// The device's process list in "<root>/.device/proc/".
#include "host/process_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace upman::host {

namespace {

std::optional<int> ParsePid(std::string_view name) {
    int pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
    return pid;
}

/// Whether the entry still names a running process: the pid exists, has not ended and was
/// started at the recorded time, so a pid that the host gave to a new process does not count.
bool IsRunning(const RegisteredProcess& process) {
    const auto status = ReadHostProcessStatus(process.pid);
    return status && status->running && status->startTime == process.startTime;
}

}  // namespace

std::optional<HostProcessStatus> ReadHostProcessStatus(int pid) {
    // Read with plain system calls: the process may end between the open and the read, which
    // makes the read fail with ESRCH (a stream would throw).
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got <= 0) return std::nullopt;
    const std::string text(buffer, static_cast<std::size_t>(got));
    // The command name in parentheses may hold blanks and ')', so fields count from the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    HostProcessStatus status;
    // Fields 3 to 5 of the line are the state, the parent and the process group; field 22 is
    // the start time.
    if (!(fields >> state >> status.parent >> status.group)) return std::nullopt;
    std::string skipped;
    for (int field = 6; field < 22; ++field) fields >> skipped;
    if (!(fields >> status.startTime)) return std::nullopt;
    status.running = state != "Z" && state != "X" && state != "x";
    status.stopped = state == "T" || state == "t";
    return status;
}

ProcessRegistry::ProcessRegistry(std::filesystem::path folder) : folder_(std::move(folder)) {}

bool ProcessRegistry::Add(const RegisteredProcess& process) const {
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    if (error) {
        errno = error.value();
        return false;
    }
    // Written aside and renamed, so a reader never sees half an entry.
    const std::string name = std::to_string(process.pid);
    const auto temporary = folder_ / ("." + name + ".tmp");
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << process.startTime << '\n' << process.exeName;
        out.close();
        if (!out) {
            if (errno == 0) errno = EIO;
            std::filesystem::remove(temporary, error);
            return false;
        }
    }
    if (::rename(temporary.c_str(), (folder_ / name).c_str()) != 0) {
        const int saved = errno;
        std::filesystem::remove(temporary, error);
        errno = saved;
        return false;
    }
    return true;
}

void ProcessRegistry::Remove(int pid, unsigned long long startTime) const {
    const auto entry = Read(pid);
    if (entry && entry->startTime == startTime) {
        ::unlink((folder_ / std::to_string(pid)).c_str());
    }
}

std::optional<RegisteredProcess> ProcessRegistry::Read(int pid) const {
    std::ifstream in(folder_ / std::to_string(pid));
    if (!in) return std::nullopt;
    RegisteredProcess process;
    process.pid = pid;
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    const auto [end, error] =
        std::from_chars(line.data(), line.data() + line.size(), process.startTime);
    if (error != std::errc() || end != line.data() + line.size()) return std::nullopt;
    process.exeName.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (process.exeName.empty()) return std::nullopt;
    return process;
}

std::optional<std::vector<RegisteredProcess>> ProcessRegistry::Running() const {
    std::vector<RegisteredProcess> running;
    DIR* dir = ::opendir(folder_.c_str());
    if (dir == nullptr) {
        // No device process has been started yet.
        if (errno == ENOENT) return running;
        return std::nullopt;
    }
    std::vector<int> pids;
    while (const dirent* entry = ::readdir(dir)) {
        if (const auto pid = ParsePid(entry->d_name)) pids.push_back(*pid);
    }
    ::closedir(dir);

    for (const int pid : pids) {
        auto process = Read(pid);
        if (process && IsRunning(*process)) {
            running.push_back(std::move(*process));
        } else if (process) {
            ::unlink((folder_ / std::to_string(pid)).c_str());
        }
    }
    std::sort(running.begin(), running.end(), [](const auto& a, const auto& b) {
        return a.startTime != b.startTime ? a.startTime < b.startTime : a.pid < b.pid;
    });
    return running;
}

std::optional<RegisteredProcess> ProcessRegistry::Find(int pid) const {
    auto process = Read(pid);
    if (!process || !IsRunning(*process)) return std::nullopt;
    return process;
}

}  // namespace upman::host
