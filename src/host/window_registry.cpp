// Windows of other device processes.
#include "host/window_registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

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

/// The window files this process published, which it does not find as another's.
std::mutex ownMutex;
std::set<std::string> ownFiles;

/// A random name part: pids repeat across the sandboxes of a device, each a process namespace.
std::string UniqueSuffix() {
    std::random_device random;
    char text[24];
    std::snprintf(text, sizeof text, "%08x%08x", random(), random());
    return text;
}

}  // namespace

PublishedWindow::PublishedWindow(const DeviceRoot& device, std::u16string_view className,
                                 std::u16string_view windowName) {
    const fs::path folder = WindowFolder(device);
    std::error_code error;
    fs::create_directories(folder, error);
    file_ = folder / (std::to_string(::getpid()) + "-" + std::to_string(windowCounter++) + "-" +
                      UniqueSuffix());
    const fs::path temporary = file_.string() + ".tmp";
    // The window lives while this process holds the lock on its file: a lock ends with its
    // process, whatever namespace the process runs in and however it ends.
    fd_ = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("cannot write " + temporary.string());
    }
    const std::string text =
        platform::ToUtf8(className) + "\n" + platform::ToUtf8(windowName) + "\n";
    if (::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        ::close(fd_);
        throw std::runtime_error("cannot write " + temporary.string());
    }
    {
        const std::lock_guard lock(ownMutex);
        ownFiles.insert(file_.filename().string());
    }
    fs::rename(temporary, file_, error);
    if (error) {
        ::close(fd_);
        const std::lock_guard lock(ownMutex);
        ownFiles.erase(file_.filename().string());
        throw std::runtime_error("cannot write " + file_.string() + ": " + error.message());
    }
}

PublishedWindow::~PublishedWindow() {
    std::error_code error;
    fs::remove(file_, error);
    ::close(fd_);
    const std::lock_guard lock(ownMutex);
    ownFiles.erase(file_.filename().string());
}

bool FindPublishedWindow(const DeviceRoot& device, const char16_t* className,
                         const char16_t* windowName) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(WindowFolder(device), error)) {
        const std::string name = entry.path().filename().string();
        if (name.find('-') == std::string::npos || name.ends_with(".tmp")) continue;
        {
            const std::lock_guard lock(ownMutex);
            if (ownFiles.contains(name)) continue;
        }
        // Opened without following a link and without waiting on a FIFO: the folder is one the
        // device's programs write.
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            // A link, or gone meanwhile: no window of a publisher either way.
            fs::remove(entry.path(), error);
            continue;
        }
        struct stat info {};
        std::string text;
        bool live = false;
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
            // A lock this process can take is one no publisher holds any more.
            live = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            char buffer[1024];
            const ssize_t got = live ? ::read(fd, buffer, sizeof buffer) : 0;
            if (got > 0) text.assign(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
        if (!live) {
            fs::remove(entry.path(), error);
            continue;
        }
        std::istringstream lines(text);
        std::string storedClass;
        std::string storedName;
        if (!std::getline(lines, storedClass) || !std::getline(lines, storedName)) continue;
        if (Matches(className, storedClass) && Matches(windowName, storedName)) return true;
    }
    return false;
}

}  // namespace upman::host
