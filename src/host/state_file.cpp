// The device's state files, opened without following links or waiting on special files.
#include "host/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace upman::host {

namespace {

[[noreturn]] void Refuse(const std::filesystem::path& file, const std::string& why) {
    throw UnsafeStateFile(file.string() + " " + why + ", not read (remove it)");
}

}  // namespace

OwnedFd OpenStateFile(const std::filesystem::path& file) {
    // O_NONBLOCK: opening a FIFO with no writer would wait for one forever.
    OwnedFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) return {};
        if (error == ELOOP) Refuse(file, "is a link");
        throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(error));
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) {
        throw std::runtime_error("cannot read " + file.string() + ": " + std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) Refuse(file, "is not a regular file");
    return fd;
}

std::optional<std::string> ReadStateFile(const std::filesystem::path& file, std::size_t limit) {
    const OwnedFd fd = OpenStateFile(file);
    if (!fd) return std::nullopt;
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("cannot read " + file.string() + ": " + std::strerror(errno));
        }
        if (text.size() + static_cast<std::size_t>(got) > limit) {
            Refuse(file, "holds more than " + std::to_string(limit) + " bytes");
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

}  // namespace upman::host
