// The device's state files, opened without following links or waiting on special files.
#include "host/state_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#include "formats/device_layout.h"

namespace upman::host {

namespace {

[[noreturn]] void Refuse(const std::filesystem::path& file, const std::string& why) {
    throw UnsafeStateFile(file.string() + " " + why + ", not read (remove it)");
}

}  // namespace

namespace {

/// A path split at its `.device` component: the device's root, and the rest from `.device` on.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> SplitAtStateFolder(
    const std::filesystem::path& path) {
    std::filesystem::path root;
    std::filesystem::path relative;
    bool below = false;
    for (const auto& part : path) {
        if (!below && part == layout::STATE_FOLDER && !root.empty()) below = true;
        (below ? relative : root) /= part;
    }
    if (!below) return std::nullopt;
    return std::pair{root, relative};
}

}  // namespace

OwnedFd OpenStateFolder(const std::filesystem::path& folder) {
    if (const auto split = SplitAtStateFolder(folder)) {
        return OpenBelow(split->first, split->second, FileKind::Folder);
    }
    OwnedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && errno != ENOENT) Refuse(folder, "is not a folder");
    return fd;
}

OwnedFd OpenStateFile(const std::filesystem::path& file) {
    // Below the device's state folder, no component is followed if it is a link (the folder
    // itself included): the device's programs can replace any of them.
    if (const auto split = SplitAtStateFolder(file)) {
        return OpenBelow(split->first, split->second, FileKind::Regular);
    }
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

namespace {

/// Whether the kernel offers openat2 (Linux 5.6); asked once, by the first open below a root.
std::atomic<bool> noOpenat2{false};

bool KindMatches(const struct stat& info, FileKind kind) {
    return kind == FileKind::Folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
}

[[noreturn]] void RefuseBelow(const std::filesystem::path& file, const std::string& why) {
    throw UnsafeStateFile(file.string() + " " + why + ", not opened (remove it)");
}

}  // namespace

OwnedFd OpenBelow(const std::filesystem::path& root, const std::filesystem::path& relative,
                  FileKind kind, int flags, unsigned mode) {
    const std::filesystem::path whole = root / relative;
    if (relative.empty() || relative.is_absolute()) RefuseBelow(whole, "is not below the device");
    for (const auto& part : relative) {
        if (part == "..") RefuseBelow(whole, "leads out of the device");
    }
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and is then refused.
    flags |= O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (kind == FileKind::Folder ? O_DIRECTORY : 0);
    const OwnedFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        throw std::runtime_error("cannot open " + root.string() + ": " + std::strerror(errno));
    }
    OwnedFd fd;
    bool opened = false;
    if (!noOpenat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags);
        // openat2 refuses a mode the flags create nothing with (O_TMPFILE holds O_DIRECTORY's bit).
        const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
        how.mode = creates ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long got = ::syscall(SYS_openat2, top.Get(), relative.c_str(), &how, sizeof how);
        if (got >= 0) {
            fd = OwnedFd(static_cast<int>(got));
            opened = true;
        } else if (errno == ENOSYS || errno == EPERM) {
            // No openat2 (an older kernel or a filter that forbids it): component by component.
            noOpenat2 = true;
        } else {
            opened = true;
        }
    }
    if (!opened) {
        OwnedFd folder(::dup(top.Get()));
        const auto last = std::prev(relative.end());
        for (auto part = relative.begin(); folder && part != last; ++part) {
            if (*part == ".") continue;
            folder = OwnedFd(::openat(folder.Get(), part->c_str(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (folder) fd = OwnedFd(::openat(folder.Get(), last->c_str(), flags, mode));
    }
    if (!fd) {
        const int error = errno;
        if (error == ENOENT) return {};
        // ELOOP: a link where RESOLVE_NO_SYMLINKS or O_NOFOLLOW met one; ENOTDIR: a file (or a
        // link, for O_DIRECTORY | O_NOFOLLOW) where a folder should be; EXDEV: out of the root.
        if (error == ELOOP || error == EXDEV) RefuseBelow(whole, "is or passes through a link");
        if (error == ENOTDIR) RefuseBelow(whole, "passes through something that is no folder");
        // ENXIO: a FIFO without a reader opened for writing; EISDIR: a folder opened to write.
        if (error == ENXIO || error == EISDIR) RefuseBelow(whole, "is not a regular file");
        throw std::runtime_error("cannot open " + whole.string() + ": " + std::strerror(error));
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) {
        throw std::runtime_error("cannot read " + whole.string() + ": " + std::strerror(errno));
    }
    if (!KindMatches(info, kind)) {
        RefuseBelow(whole, kind == FileKind::Folder ? "is not a folder" : "is not a regular file");
    }
    return fd;
}

}  // namespace upman::host
