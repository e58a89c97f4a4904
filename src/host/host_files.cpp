// Files and folders of the simulated device.
#include "host/host_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "formats/device_layout.h"
#include "host/errno_map.h"
#include "host/owned_fd.h"
#include "platform/text.h"

namespace upman::host {

using namespace platform;

/// A running directory search: the folder stays open and is read one entry at a time, so a
/// search of a huge folder needs no more memory than a small one.
class HostSearch : public KernelObject {
  public:
    HostSearch(DIR* dir, std::u16string folder, std::filesystem::path hostFolder,
               std::u16string pattern, bool isDeviceRoot)
        : dir(dir),
          folder(std::move(folder)),
          hostFolder(std::move(hostFolder)),
          pattern(std::move(pattern)),
          isDeviceRoot(isDeviceRoot) {}
    ~HostSearch() override { ::closedir(dir); }
    HostSearch(const HostSearch&) = delete;
    HostSearch& operator=(const HostSearch&) = delete;

    DIR* const dir;
    /// The folder's device path as the search was given it, and where it lies on the host.
    const std::u16string folder;
    const std::filesystem::path hostFolder;
    const std::u16string pattern;
    const bool isDeviceRoot;
};

namespace {

/// An open file. The descriptor closes with the last reference.
class HostFile : public KernelObject {
  public:
    HostFile(int fd, bool canRead, bool canWrite, std::filesystem::path hostPath)
        : fd(fd), canRead(canRead), canWrite(canWrite), hostPath(std::move(hostPath)) {}
    ~HostFile() override { ::close(fd); }
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;

    const int fd;
    const bool canRead;
    const bool canWrite;
    /// The name it was opened under, for the device's capacity.
    const std::filesystem::path hostPath;
};

bool IsReadOnlyMode(mode_t mode) {
    return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

DWORD AttributesOf(const struct stat& info) {
    DWORD attributes = S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if (IsReadOnlyMode(info.st_mode)) attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes;
}

FILETIME FileTimeOf(const struct timespec& time) {
    // 100-nanosecond intervals since 1601-01-01.
    constexpr std::uint64_t EPOCH_DIFFERENCE = 116444736000000000ULL;
    const std::uint64_t ticks = EPOCH_DIFFERENCE +
                                static_cast<std::uint64_t>(time.tv_sec) * 10000000ULL +
                                static_cast<std::uint64_t>(time.tv_nsec) / 100;
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

/// '*' and '?' against a name, ignoring case; "*.*" matches names without a dot too.
bool MatchesPattern(std::u16string_view pattern, std::u16string_view name) {
    if (pattern == u"*.*" || pattern == u"*") return true;
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t starP = std::u16string_view::npos;
    std::size_t starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() &&
            (pattern[p] == u'?' || FoldCase(pattern[p]) == FoldCase(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            starP = p++;
            starN = n;
        } else if (starP != std::u16string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    return p == pattern.size();
}

bool FillFindData(const std::string& name, const struct stat& info, WIN32_FIND_DATAW* data) {
    const std::u16string wide = FromUtf8(name);
    if (wide.size() >= MAX_PATH) return false;
    *data = WIN32_FIND_DATAW{};
    data->dwFileAttributes = AttributesOf(info);
    data->ftCreationTime = FileTimeOf(info.st_ctim);
    data->ftLastAccessTime = FileTimeOf(info.st_atim);
    data->ftLastWriteTime = FileTimeOf(info.st_mtim);
    if (!S_ISDIR(info.st_mode)) {
        const auto size = static_cast<std::uint64_t>(info.st_size);
        data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
        data->nFileSizeLow = static_cast<DWORD>(size);
    }
    wide.copy(data->cFileName, wide.size());
    data->cFileName[wide.size()] = 0;
    return true;
}

/// Reads the search's next entry that matches, skipping what the device does not show.
/// *name and *info receive the host's name of the entry and what the host reports of it.
bool NextMatch(HostSearch& search, WIN32_FIND_DATAW* data, std::string* name, struct stat* info) {
    while (const dirent* entry = ::readdir(search.dir)) {
        *name = entry->d_name;
        if (*name == "." || *name == "..") continue;
        if (search.isDeviceRoot && *name == layout::STATE_FOLDER) continue;
        if (!MatchesPattern(search.pattern, FromUtf8(*name))) continue;
        if (::fstatat(::dirfd(search.dir), name->c_str(), info, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISLNK(info->st_mode)) {
            // The one link the device has is the inserted drive's folder; a dangling one (no
            // drive) and any other link are not shown.
            if (!search.isDeviceRoot || *name != layout::DRIVE_FOLDER) continue;
            if (::fstatat(::dirfd(search.dir), name->c_str(), info, 0) != 0) continue;
        }
        if (FillFindData(*name, *info, data)) return true;
    }
    return false;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

/// Copies the whole of in to out, in the kernel where it can.
bool CopyContents(int in, int out, off_t size) {
    off_t left = size;
    while (left > 0) {
        const ssize_t done =
            ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(left), 0);
        if (done < 0) {
            if (errno == EINTR) continue;
            if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) break;
            return false;
        }
        if (done == 0) return true;
        left -= done;
    }
    if (left <= 0) return true;
    std::vector<char> buffer(1 << 17);
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return true;
        if (!WriteAll(out, buffer.data(), static_cast<std::size_t>(got))) return false;
    }
}

/// Copies size bytes of in to out through user space, handing each piece to hash on its way,
/// so that what is hashed is exactly what is written. A source that ends early ends the copy.
bool CopyAndHash(int in, int out, off_t size, Sha256& hash) {
    // One buffer per thread: a tree of small files reads each in one call without an
    // allocation per file.
    thread_local std::vector<char> buffer(1 << 17);
    off_t left = size;
    while (left > 0) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<off_t>(left, static_cast<off_t>(buffer.size())));
        const ssize_t got = ::read(in, buffer.data(), want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return true;
        hash.Update(
            {reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<std::size_t>(got)});
        if (!WriteAll(out, buffer.data(), static_cast<std::size_t>(got))) return false;
        left -= got;
    }
    return true;
}

/// Gives the unnamed file open as fd the name path. Linking the descriptor itself is
/// cheapest, but without CAP_DAC_READ_SEARCH the kernel may only take its /proc name.
bool LinkUnnamed(int fd, const std::filesystem::path& path) {
    static std::atomic<bool> byDescriptor{true};
    if (byDescriptor.load(std::memory_order_relaxed)) {
        if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
        if (errno != ENOENT && errno != EPERM) return false;
        byDescriptor.store(false, std::memory_order_relaxed);
    }
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, name.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

/// Writes a folder's entries through to the disk, so that a rename into it survives a power
/// loss. A folder that cannot be opened is left to the file system's own time.
void FlushFolder(const std::filesystem::path& folder) {
    const OwnedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.Get());
}

/// The permission bits the process's umask takes from a new file's mode, read once (the
/// service never changes its umask); all of them when the kernel does not say.
mode_t CreationMask() {
    static const mode_t mask = [] {
        const OwnedFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
        std::string text(4096, '\0');
        const ssize_t got = status ? ::read(status.Get(), text.data(), text.size()) : -1;
        text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        const std::size_t field = text.find("\nUmask:\t");
        if (field == std::string::npos) return static_cast<mode_t>(0777);
        return static_cast<mode_t>(std::strtoul(text.c_str() + field + 8, nullptr, 8) & 0777);
    }();
    return mask;
}

/// A name for a file on its way into place, unique among the device's programs and threads.
std::string TemporaryName() {
    static std::atomic<unsigned long> next{0};
    return ".upman-new." + std::to_string(::getpid()) + "." + std::to_string(++next);
}

}  // namespace

HostFileSystem::HostFileSystem(const DeviceRoot& device, HandleTable& handles)
    : device_(device),
      handles_(handles),
      power_(device.StateDir(), device.Settings()),
      capacity_(device) {}

void HostFileSystem::RegisterDevice(std::u16string name,
                                    std::function<std::shared_ptr<DeviceFile>()> open) {
    for (auto& unit : name) unit = FoldCase(unit);
    std::lock_guard lock(devicesMutex_);
    devices_[std::move(name)] = std::move(open);
}

std::optional<ResolvedPath> HostFileSystem::Resolve(std::u16string_view path) const {
    if (path.size() >= MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return std::nullopt;
    }
    DWORD error = ERROR_SUCCESS;
    auto resolved = device_.Resolve(path, &error);
    if (!resolved) SetLastError(error);
    return resolved;
}

HANDLE HostFileSystem::CreateFileW(std::u16string_view path, DWORD desiredAccess, DWORD,
                                   DWORD creationDisposition, DWORD flagsAndAttributes) {
    {
        std::u16string name(path.starts_with(u'\\') ? path.substr(1) : path);
        for (auto& unit : name) unit = FoldCase(unit);
        std::function<std::shared_ptr<DeviceFile>()> open;
        {
            std::lock_guard lock(devicesMutex_);
            if (const auto found = devices_.find(name); found != devices_.end()) {
                open = found->second;
            }
        }
        if (open) {
            auto deviceFile = open();
            if (!deviceFile) return INVALID_HANDLE_VALUE;
            return handles_.Add(std::move(deviceFile));
        }
    }

    Forget();
    const auto resolved = Resolve(path);
    if (!resolved) return INVALID_HANDLE_VALUE;
    const bool wantRead = (desiredAccess & GENERIC_READ) != 0;
    const bool wantWrite = (desiredAccess & GENERIC_WRITE) != 0;

    const bool exists = resolved->exists;
    const struct stat& info = resolved->info;
    // A folder is no file; nor is a FIFO, a socket or a device file found among the files,
    // which the device reaches only by a registered name.
    if (exists && !S_ISREG(info.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // O_NONBLOCK keeps the open itself from waiting when the file was replaced by a FIFO since
    // it was looked at; what is open is checked below. It changes nothing for a regular file.
    int flags = O_CLOEXEC | O_NONBLOCK;
    switch (creationDisposition) {
        case CREATE_NEW:
            if (exists) {
                SetLastError(ERROR_FILE_EXISTS);
                return INVALID_HANDLE_VALUE;
            }
            flags |= O_CREAT | O_EXCL;
            break;
        case CREATE_ALWAYS:
            flags |= O_CREAT | O_TRUNC;
            break;
        case OPEN_EXISTING:
            break;
        case OPEN_ALWAYS:
            flags |= O_CREAT;
            break;
        case TRUNCATE_EXISTING:
            flags |= O_TRUNC;
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
    }
    if (!exists &&
        (creationDisposition == OPEN_EXISTING || creationDisposition == TRUNCATE_EXISTING)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The device refuses to change a read-only file whoever asks; Linux would let root.
    const bool changes = wantWrite || (flags & O_TRUNC) != 0;
    if (exists && changes && IsReadOnlyMode(info.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    flags |= wantWrite ? (wantRead ? O_RDWR : O_WRONLY) : O_RDONLY;
    if ((flags & O_TRUNC) != 0 && !wantWrite) flags = (flags & ~O_RDONLY) | O_RDWR;
    const mode_t mode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0644;
    if (!exists || (flags & O_TRUNC) != 0) power_.BeforeChange();
    OwnedFd fd(::open(resolved->hostPath.c_str(), flags, mode));
    if (!fd) {
        FailFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    struct stat opened {};
    if (::fstat(fd.Get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (!exists) device_.NoteCreated(resolved->hostPath);
    if (exists && (flags & O_TRUNC) != 0) {
        capacity_.Freed(resolved->hostPath, static_cast<std::uint64_t>(info.st_size));
    }
    // As on the device, opening an existing file with CREATE_ALWAYS or OPEN_ALWAYS succeeds
    // and says so in the last error.
    SetLastError(
        exists && (creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS)
            ? ERROR_ALREADY_EXISTS
            : ERROR_SUCCESS);
    return handles_.Add(
        std::make_shared<HostFile>(fd.Release(), wantRead, wantWrite, resolved->hostPath));
}

BOOL HostFileSystem::ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read) {
    if (read != nullptr) *read = 0;
    const auto open = handles_.Get<HostFile>(file);
    if (!open) return Fail(ERROR_INVALID_HANDLE);
    if (!open->canRead) return Fail(ERROR_ACCESS_DENIED);
    auto* out = static_cast<char*>(buffer);
    DWORD total = 0;
    while (total < toRead) {
        const ssize_t got = ::read(open->fd, out + total, toRead - total);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (read != nullptr) *read = total;
            return FailFromErrno(errno);
        }
        if (got == 0) break;
        total += static_cast<DWORD>(got);
    }
    if (read != nullptr) *read = total;
    return TRUE;
}

BOOL HostFileSystem::WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written) {
    if (written != nullptr) *written = 0;
    const auto open = handles_.Get<HostFile>(file);
    if (!open) return Fail(ERROR_INVALID_HANDLE);
    if (!open->canWrite) return Fail(ERROR_ACCESS_DENIED);
    auto room = capacity_.Write(open->fd, open->hostPath, toWrite);
    if (!room.Fits()) return Fail(ERROR_DISK_FULL);
    power_.BeforeChange();
    power_.BeforeWrite(open->fd);
    const auto* in = static_cast<const char*>(buffer);
    DWORD total = 0;
    while (total < toWrite) {
        const ssize_t done = ::write(open->fd, in + total, toWrite - total);
        if (done < 0) {
            if (errno == EINTR) continue;
            if (written != nullptr) *written = total;
            return FailFromErrno(errno);
        }
        total += static_cast<DWORD>(done);
    }
    room.Done();
    if (written != nullptr) *written = total;
    return TRUE;
}

DWORD HostFileSystem::SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method) {
    const auto open = handles_.Get<HostFile>(file);
    if (!open) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_SET_FILE_POINTER;
    }
    std::int64_t offset = distance;
    if (distanceHigh != nullptr) {
        offset = static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(static_cast<DWORD>(*distanceHigh)) << 32) |
            static_cast<DWORD>(distance));
    }
    int whence = SEEK_SET;
    if (method == FILE_CURRENT) {
        whence = SEEK_CUR;
    } else if (method == FILE_END) {
        whence = SEEK_END;
    } else if (method != FILE_BEGIN) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    const off_t position = ::lseek(open->fd, offset, whence);
    if (position < 0) {
        SetLastError(errno == EINVAL ? ERROR_INVALID_PARAMETER : SystemErrorFromErrno(errno));
        return INVALID_SET_FILE_POINTER;
    }
    if (distanceHigh != nullptr)
        *distanceHigh = static_cast<LONG>(static_cast<std::uint64_t>(position) >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(position);
}

BOOL HostFileSystem::FlushFileBuffers(HANDLE file) {
    const auto open = handles_.Get<HostFile>(file);
    if (!open) return Fail(ERROR_INVALID_HANDLE);
    if (!open->canWrite) return Fail(ERROR_ACCESS_DENIED);
    if (::fdatasync(open->fd) != 0) return FailFromErrno(errno);
    power_.AfterFlush(open->fd);
    return TRUE;
}

BOOL HostFileSystem::FlushVolumeBuffers(std::u16string_view path) {
    const auto resolved = Resolve(path);
    if (!resolved) return FALSE;
    if (!resolved->exists) return Fail(ERROR_FILE_NOT_FOUND);
    if (!S_ISREG(resolved->info.st_mode) && !S_ISDIR(resolved->info.st_mode)) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    const OwnedFd fd(::open(resolved->hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return FailFromErrno(errno);
    // The whole host file system, as `sync -f` does: after a tree of copies one pass of the
    // kernel's writeback and one journal commit, where a flush per file would commit the
    // journal once for each.
    const std::uint64_t journalLength = power_.BeforeVolumeFlush();
    if (::syncfs(fd.Get()) != 0) return FailFromErrno(errno);
    power_.AfterVolumeFlush(fd.Get(), journalLength);
    return TRUE;
}

DWORD HostFileSystem::GetFileSize(HANDLE file, DWORD* high) {
    const auto open = handles_.Get<HostFile>(file);
    struct stat info {};
    if (!open || ::fstat(open->fd, &info) != 0) {
        SetLastError(open ? SystemErrorFromErrno(errno) : ERROR_INVALID_HANDLE);
        return INVALID_FILE_SIZE;
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (high != nullptr) *high = static_cast<DWORD>(size >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size);
}

BOOL HostFileSystem::CloseHandle(HANDLE object) {
    if (handles_.CloseOf<HostFile>(object) || handles_.CloseOf<DeviceFile>(object)) return TRUE;
    return Fail(ERROR_INVALID_HANDLE);
}

HANDLE HostFileSystem::FindFirstFileW(std::u16string_view pattern, WIN32_FIND_DATAW* data) {
    const auto separator = pattern.rfind(u'\\');
    const std::u16string_view folder = separator == std::u16string_view::npos
                                           ? std::u16string_view{}
                                           : pattern.substr(0, separator);
    const std::u16string_view namePattern =
        separator == std::u16string_view::npos ? pattern : pattern.substr(separator + 1);
    if (namePattern.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const auto resolvedFolder = Resolve(folder);
    if (!resolvedFolder) return INVALID_HANDLE_VALUE;
    if (!resolvedFolder->exists) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const bool wildcard = namePattern.find_first_of(u"*?") != std::u16string_view::npos;
    if (!wildcard && !Resolve(pattern)) return INVALID_HANDLE_VALUE;
    DIR* dir = ::opendir(resolvedFolder->hostPath.c_str());
    if (dir == nullptr) {
        SetLastError(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : SystemErrorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    const bool isDeviceRoot = resolvedFolder->hostPath == device_.Path();
    auto search =
        std::make_shared<HostSearch>(dir, std::u16string(folder), resolvedFolder->hostPath,
                                     std::u16string(namePattern), isDeviceRoot);
    std::string name;
    struct stat info {};
    if (!NextMatch(*search, data, &name, &info)) {
        SetLastError(wildcard ? ERROR_NO_MORE_FILES : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    Report(search, data->cFileName, std::move(name), info);
    return handles_.Add(std::move(search));
}

BOOL HostFileSystem::FindNextFileW(HANDLE search, WIN32_FIND_DATAW* data) {
    const auto open = handles_.Get<HostSearch>(search);
    if (!open) return Fail(ERROR_INVALID_HANDLE);
    std::string name;
    struct stat info {};
    if (!NextMatch(*open, data, &name, &info)) {
        Forget(open.get());
        return Fail(ERROR_NO_MORE_FILES);
    }
    Report(open, data->cFileName, std::move(name), info);
    return TRUE;
}

BOOL HostFileSystem::FindClose(HANDLE search) {
    if (const auto open = handles_.Get<HostSearch>(search)) Forget(open.get());
    return handles_.CloseOf<HostSearch>(search) ? TRUE : Fail(ERROR_INVALID_HANDLE);
}

void HostFileSystem::Report(std::shared_ptr<HostSearch> search, const char16_t* deviceName,
                            std::string name, const struct stat& info) {
    // The device root lists the drive's link, which is better resolved afresh.
    if (search->isDeviceRoot) {
        Forget();
        return;
    }
    std::lock_guard lock(reportedMutex_);
    reported_.devicePath.assign(search->folder);
    reported_.devicePath.push_back(u'\\');
    reported_.devicePath.append(deviceName);
    reported_.entry = ReportedEntry{std::move(search), std::move(name), info};
}

std::optional<HostFileSystem::ReportedEntry> HostFileSystem::Reported(
    std::u16string_view path) const {
    // A path too long for the device fails as it does on the device, reported or not.
    if (path.size() >= MAX_PATH) return std::nullopt;
    std::lock_guard lock(reportedMutex_);
    if (!reported_.entry.search || path != reported_.devicePath) return std::nullopt;
    return reported_.entry;
}

void HostFileSystem::Forget(const HostSearch* search) {
    std::lock_guard lock(reportedMutex_);
    if (search == nullptr || reported_.entry.search.get() == search) reported_.entry = {};
}

BOOL HostFileSystem::CopyFileW(std::u16string_view existingPath, std::u16string_view newPath,
                               BOOL failIfExists) {
    return CopyFile(existingPath, newPath, failIfExists ? Replace::NEVER : Replace::ALLOWED,
                    nullptr);
}

BOOL HostFileSystem::CopyFileCheckedW(std::u16string_view existingPath, std::u16string_view newPath,
                                      Sha256& hash, const Sha256Digest& expected) {
    const ContentCheck check{hash, expected};
    return CopyFile(existingPath, newPath, Replace::ALLOWED, &check);
}

BOOL HostFileSystem::CopyFile(std::u16string_view existingPath, std::u16string_view newPath,
                              Replace replace, const ContentCheck* check) {
    // The next file of a tree being copied is opened in the folder its search holds open.
    const auto reportedSource = Reported(existingPath);
    Forget();
    std::optional<ResolvedPath> source;
    if (!reportedSource) {
        source = Resolve(existingPath);
        if (!source) return FALSE;
    }
    const auto target = Resolve(newPath);
    if (!target) return FALSE;
    if (source && !source->exists) return Fail(ERROR_FILE_NOT_FOUND);
    // Only regular files are copied: opening a FIFO to read it would wait for a writer for
    // ever, and a socket or a device holds nothing to copy.
    if (!S_ISREG((reportedSource ? reportedSource->info : source->info).st_mode)) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    const OwnedFd in(reportedSource
                         ? ::openat(::dirfd(reportedSource->search->dir),
                                    reportedSource->name.c_str(),
                                    O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)
                         : ::open(source->hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!in) return FailFromErrno(errno);
    struct stat sourceInfo {};
    // What was looked at may have been replaced since; what is open decides.
    if (::fstat(in.Get(), &sourceInfo) != 0 || !S_ISREG(sourceInfo.st_mode)) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    if (target->exists) {
        const struct stat& targetInfo = target->info;
        if (replace == Replace::NEVER) return Fail(ERROR_FILE_EXISTS);
        // A file copied onto itself (the same name, or another spelling of it) would be
        // replaced while it is read. The device refuses: the source is open.
        if (targetInfo.st_dev == sourceInfo.st_dev && targetInfo.st_ino == sourceInfo.st_ino) {
            return Fail(ERROR_SHARING_VIOLATION);
        }
        if (!S_ISREG(targetInfo.st_mode) || IsReadOnlyMode(targetInfo.st_mode)) {
            return Fail(ERROR_ACCESS_DENIED);
        }
    }
    // A replaced file's bytes go with it, unless another name keeps them.
    const bool replaces = target->exists && target->info.st_nlink == 1;
    auto room =
        capacity_.Resize(target->hostPath, replaces ? target->info.st_size : 0, sourceInfo.st_size);
    if (!room.Fits()) return Fail(ERROR_DISK_FULL);
    power_.BeforeChange();
    // The copy keeps the source's read-only attribute, as the device's CopyFile does.
    const mode_t mode =
        (IsReadOnlyMode(sourceInfo.st_mode) ? 0444 : 0644) | (sourceInfo.st_mode & 0111);
    const BOOL copied = CopyIntoPlace(in.Get(), sourceInfo.st_size, mode, *target, replace, check);
    if (copied) room.Done();
    return copied;
}

BOOL HostFileSystem::CopyIntoPlace(int in, off_t size, mode_t mode, const ResolvedPath& target,
                                   Replace replace, const ContentCheck* check) {
    // The new file is written whole before it takes the target's name, so that a power loss
    // leaves the old file or the new one, never a part, and a second name of the old file (a
    // hard link) keeps the old bytes. A new file is written without a name and linked in;
    // only over an existing file does a temporary name come and go.
    const std::filesystem::path folder = target.hostPath.parent_path();
    // The file is made with its final mode, which no one sees before it is linked in.
    OwnedFd out(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    std::filesystem::path temporary;
    if (!out) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return FailFromErrno(errno);
        // A file system without unnamed files: the new file has a temporary name from the start.
        temporary = folder / TemporaryName();
        out = OwnedFd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (!out) return FailFromErrno(errno);
    }
    const auto discard = [&temporary](int error) {
        if (!temporary.empty()) ::unlink(temporary.c_str());
        return FailFromErrno(error);
    };
    // The copy is not flushed here: the caller flushes what a commit of its own vouches for.
    power_.BeforeWrite(out.Get());
    if (check == nullptr) {
        if (!CopyContents(in, out.Get(), size)) return discard(errno);
    } else {
        if (!CopyAndHash(in, out.Get(), size, check->hash)) return discard(errno);
        // Bytes other than the expected ones never take a name: an unnamed file goes with its
        // descriptor, a named one is removed.
        if (check->hash.Finish() != check->expected) {
            if (!temporary.empty()) ::unlink(temporary.c_str());
            return Fail(CRYPT_E_HASH_VALUE);
        }
    }
    // Only bits the umask took when the file was made need setting again.
    if ((mode & CreationMask()) != 0 && ::fchmod(out.Get(), mode) != 0) return discard(errno);
    if (temporary.empty()) {
        if (!target.exists) {
            if (LinkUnnamed(out.Get(), target.hostPath)) {
                device_.NoteCreated(target.hostPath);
                return TRUE;
            }
            if (errno != EEXIST) return FailFromErrno(errno);
            if (replace == Replace::NEVER) return Fail(ERROR_FILE_EXISTS);
        }
        temporary = folder / TemporaryName();
        if (!LinkUnnamed(out.Get(), temporary)) {
            temporary.clear();
            return FailFromErrno(errno);
        }
    }
    out.Reset();
    const unsigned flags = replace == Replace::NEVER ? RENAME_NOREPLACE : 0;
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.hostPath.c_str(), flags) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return error == EEXIST ? Fail(ERROR_FILE_EXISTS) : FailFromErrno(error);
    }
    if (!target.exists) device_.NoteCreated(target.hostPath);
    return TRUE;
}

BOOL HostFileSystem::MoveFileW(std::u16string_view existingPath, std::u16string_view newPath) {
    Forget();
    const auto source = Resolve(existingPath);
    if (!source) return FALSE;
    if (!source->exists) return Fail(ERROR_FILE_NOT_FOUND);
    const auto target = Resolve(newPath);
    if (!target) return FALSE;
    if (source->hostPath == device_.Path()) return Fail(ERROR_ACCESS_DENIED);
    // Another spelling of the same name renames in place (a change of case); any other existing
    // target is refused, never replaced.
    const bool sameEntry = target->exists && target->info.st_dev == source->info.st_dev &&
                           target->info.st_ino == source->info.st_ino;
    if (target->exists && !sameEntry) return Fail(ERROR_ALREADY_EXISTS);
    // The target's lookup found the entry under its stored name; a change of case takes the
    // name as the new path spells it.
    std::filesystem::path targetPath = target->hostPath;
    if (sameEntry) {
        const std::u16string_view newName = newPath.substr(newPath.find_last_of(u'\\') + 1);
        targetPath = target->hostPath.parent_path() / platform::ToUtf8(newName);
        if (newName.empty() || targetPath == source->hostPath) return TRUE;
    }
    // A rename between the drive and the device's own folders moves bytes in or out.
    auto room = capacity_.Move(source->hostPath, targetPath, source->info);
    if (!room.Fits()) return Fail(ERROR_DISK_FULL);
    power_.BeforeChange();
    // RENAME_NOREPLACE keeps the refusal true even against an entry made since the check.
    if (::renameat2(AT_FDCWD, source->hostPath.c_str(), AT_FDCWD, targetPath.c_str(),
                    RENAME_NOREPLACE) != 0) {
        return FailFromErrno(errno);
    }
    room.Done();
    device_.NoteRemoved(source->hostPath);
    device_.NoteCreated(targetPath);
    // A rename commits what it moves: the folders' entries go to the disk before the caller
    // counts on them.
    FlushFolder(targetPath.parent_path());
    if (source->hostPath.parent_path() != targetPath.parent_path()) {
        FlushFolder(source->hostPath.parent_path());
    }
    return TRUE;
}

BOOL HostFileSystem::DeleteFileW(std::u16string_view path) {
    const auto reported = Reported(path);
    Forget();
    if (reported) {
        const struct stat& info = reported->info;
        if (S_ISDIR(info.st_mode) || IsReadOnlyMode(info.st_mode)) {
            return Fail(ERROR_ACCESS_DENIED);
        }
        power_.BeforeChange();
        if (::unlinkat(::dirfd(reported->search->dir), reported->name.c_str(), 0) != 0) {
            return FailFromErrno(errno);
        }
        device_.NoteRemoved(reported->search->hostFolder / reported->name);
        if (info.st_nlink == 1) {
            capacity_.Freed(reported->search->hostFolder / reported->name,
                            static_cast<std::uint64_t>(info.st_size));
        }
        return TRUE;
    }
    const auto resolved = Resolve(path);
    if (!resolved) return FALSE;
    if (!resolved->exists) return Fail(ERROR_FILE_NOT_FOUND);
    const struct stat& info = resolved->info;
    if (S_ISDIR(info.st_mode) || IsReadOnlyMode(info.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    power_.BeforeChange();
    if (::unlink(resolved->hostPath.c_str()) != 0) return FailFromErrno(errno);
    device_.NoteRemoved(resolved->hostPath);
    if (info.st_nlink == 1) {
        capacity_.Freed(resolved->hostPath, static_cast<std::uint64_t>(info.st_size));
    }
    return TRUE;
}

BOOL HostFileSystem::CreateDirectoryW(std::u16string_view path) {
    Forget();
    const auto resolved = Resolve(path);
    if (!resolved) return FALSE;
    if (resolved->exists) return Fail(ERROR_ALREADY_EXISTS);
    power_.BeforeChange();
    if (::mkdir(resolved->hostPath.c_str(), 0755) != 0) return FailFromErrno(errno);
    device_.NoteCreated(resolved->hostPath);
    return TRUE;
}

BOOL HostFileSystem::RemoveDirectoryW(std::u16string_view path) {
    Forget();
    const auto resolved = Resolve(path);
    if (!resolved) return FALSE;
    if (!resolved->exists) return Fail(ERROR_FILE_NOT_FOUND);
    if (resolved->hostPath == device_.Path()) return Fail(ERROR_ACCESS_DENIED);
    struct stat info {};
    if (::lstat(resolved->hostPath.c_str(), &info) != 0) return FailFromErrno(errno);
    if (!S_ISDIR(info.st_mode)) return Fail(ERROR_DIRECTORY);
    if (IsReadOnlyMode(info.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    power_.BeforeChange();
    if (::rmdir(resolved->hostPath.c_str()) != 0) {
        return errno == ENOTEMPTY || errno == EEXIST ? Fail(ERROR_DIR_NOT_EMPTY)
                                                     : FailFromErrno(errno);
    }
    device_.NoteRemoved(resolved->hostPath);
    return TRUE;
}

DWORD HostFileSystem::GetFileAttributesW(std::u16string_view path) {
    if (const auto reported = Reported(path)) return AttributesOf(reported->info);
    const auto resolved = Resolve(path);
    if (!resolved) return INVALID_FILE_ATTRIBUTES;
    if (!resolved->exists) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    return AttributesOf(resolved->info);
}

BOOL HostFileSystem::SetFileAttributesW(std::u16string_view path, DWORD attributes) {
    const auto reported = Reported(path);
    std::optional<ResolvedPath> resolved;
    if (!reported) {
        resolved = Resolve(path);
        if (!resolved) return FALSE;
        if (!resolved->exists) return Fail(ERROR_FILE_NOT_FOUND);
    }
    const mode_t current = (reported ? reported->info : resolved->info).st_mode & 07777;
    mode_t mode = current;
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    } else if (IsReadOnlyMode(mode)) {
        mode |= S_IWUSR;
    }
    // A tree deletion clears the read-only attribute of every entry, almost all of which
    // have none; those need no change on the host.
    if (mode == current) return TRUE;
    Forget();
    power_.BeforeChange();
    const int changed =
        reported ? ::fchmodat(::dirfd(reported->search->dir), reported->name.c_str(), mode, 0)
                 : ::chmod(resolved->hostPath.c_str(), mode);
    if (changed != 0) return FailFromErrno(errno);
    return TRUE;
}

}  // namespace upman::host
