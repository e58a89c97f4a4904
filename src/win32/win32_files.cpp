// The Win32 file system. The platform headers come first: <windows.h> defines macros with the
// names of the platform's constants, so after it this file names only Windows' own.
#include "win32/win32_files.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cwchar>

#include "formats/device_layout.h"
#include "formats/device_path.h"
#include "formats/flash_areas.h"
#include "platform/owned_handle.h"
#include "platform/text.h"
#include "platform/types.h"
#include "win32/win32_flash.h"

namespace upman::win32 {
namespace {
constexpr platform::HANDLE PLATFORM_INVALID_HANDLE = platform::INVALID_HANDLE_VALUE;
constexpr platform::DWORD DEVICE_MAX_PATH = platform::MAX_PATH;
constexpr platform::DWORD PLATFORM_FILENAME_EXCED_RANGE = platform::ERROR_FILENAME_EXCED_RANGE;
constexpr platform::DWORD PLATFORM_INVALID_NAME = platform::ERROR_INVALID_NAME;
constexpr platform::DWORD PLATFORM_NO_MORE_FILES = platform::ERROR_NO_MORE_FILES;
constexpr platform::DWORD PLATFORM_HASH_MISMATCH = platform::CRYPT_E_HASH_VALUE;
}  // namespace
}  // namespace upman::win32

#include "win32/windows_api.h"

namespace upman::win32 {

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows text is UTF-16");

std::wstring Wide(std::u16string_view text) {
    return std::wstring(reinterpret_cast<const wchar_t*>(text.data()), text.size());
}

/// Every failure of a Windows call leaves its code as the platform's last error.
platform::BOOL Failed() {
    platform::SetLastError(::GetLastError());
    return FALSE;
}

platform::BOOL Result(BOOL ok) {
    return ok ? TRUE : Failed();
}

/// Whether the last component of a search pattern holds a wildcard.
bool IsWildcardPattern(std::u16string_view pattern) {
    const std::size_t slash = pattern.find_last_of(u'\\');
    const std::u16string_view name =
        slash == std::u16string_view::npos ? pattern : pattern.substr(slash + 1);
    return name.find_first_of(u"*?") != std::u16string_view::npos;
}

bool IsDotEntry(const wchar_t* name) {
    return std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0;
}

void CopyFindData(const ::WIN32_FIND_DATAW& from, platform::WIN32_FIND_DATAW* to) {
    to->dwFileAttributes = from.dwFileAttributes;
    to->ftCreationTime = {from.ftCreationTime.dwLowDateTime, from.ftCreationTime.dwHighDateTime};
    to->ftLastAccessTime = {from.ftLastAccessTime.dwLowDateTime,
                            from.ftLastAccessTime.dwHighDateTime};
    to->ftLastWriteTime = {from.ftLastWriteTime.dwLowDateTime, from.ftLastWriteTime.dwHighDateTime};
    to->nFileSizeHigh = from.nFileSizeHigh;
    to->nFileSizeLow = from.nFileSizeLow;
    to->dwOID = 0;
    const std::size_t length = std::min<std::size_t>(std::wcslen(from.cFileName), MAX_PATH - 1);
    std::copy_n(reinterpret_cast<const char16_t*>(from.cFileName), length, to->cFileName);
    to->cFileName[length] = u'\0';
}

}  // namespace

namespace {

/// The variable through which the programs a simulated device's service starts (the installer,
/// a test program) learn where "\hdd" lies: the service sets it in its own environment, which
/// every program it starts inherits, as the Linux simulator's link "<root>/hdd" is seen by all.
constexpr char16_t DRIVE_VARIABLE[] = u"UPMAN_DEVICE_DRIVE";

}  // namespace

std::optional<std::u16string> EnvironmentVariable(std::u16string_view name) {
    const std::wstring wideName = Wide(name);
    const DWORD size = ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
    // A variable set to nothing has size 1 and length 0: set, and empty.
    if (length >= size) return std::nullopt;
    value.resize(length);
    return std::u16string(reinterpret_cast<const char16_t*>(value.data()), value.size());
}

std::optional<std::u16string> DeviceRootFromEnvironment() {
    auto root = EnvironmentVariable(layout::DEVICE_ROOT_VARIABLE_W);
    if (root && root->empty()) return std::nullopt;
    return root;
}

std::u16string StateFileOf(std::u16string_view deviceRoot, std::u16string_view name) {
    std::u16string path(deviceRoot);
    if (!path.empty() && path.back() != u'\\') path += u'\\';
    return path + u".device\\" + std::u16string(name);
}

Win32FileSystem::Win32FileSystem(std::u16string deviceRoot) : root_(std::move(deviceRoot)) {
    while (!root_.empty() && (root_.back() == u'\\' || root_.back() == u'/')) root_.pop_back();
    if (HasDeviceRoot())
        driveRoot_ = EnvironmentVariable(DRIVE_VARIABLE).value_or(std::u16string());
    if (!root_.empty()) flash_ = std::make_unique<Win32FlashDevices>(root_);
}

Win32FileSystem::~Win32FileSystem() = default;

std::optional<std::wstring> Win32FileSystem::WindowsPath(std::u16string_view devicePath) const {
    if (root_.empty()) {
        // The device itself: its paths are Windows paths as they are.
        if (devicePath.size() >= DEVICE_MAX_PATH) {
            platform::SetLastError(PLATFORM_FILENAME_EXCED_RANGE);
            return std::nullopt;
        }
        if (auto onDrive = OnDrive(devicePath)) return onDrive;
        return Wide(devicePath);
    }

    // As on the simulated device, nothing reaches above the root, off it (a drive, a network
    // path) or into its state folder; and Windows must be able to hold every name as it is.
    const formats::DevicePathCheck check = formats::CheckDevicePath(devicePath);
    if (check.Refused()) {
        platform::SetLastError(formats::DevicePathError(check.fault));
        return std::nullopt;
    }
    std::u16string walked;
    for (const std::u16string_view component : check.components) {
        if (formats::WindowsNameProblem(component)) {
            platform::SetLastError(PLATFORM_INVALID_NAME);
            return std::nullopt;
        }
        walked += u'\\';
        walked += component;
    }
    if (walked.empty()) walked = u"\\";
    if (auto onDrive = OnDrive(walked)) return onDrive;
    if (!check.components.empty() && IsStateFolderAlias(check.components.front())) {
        platform::SetLastError(formats::DevicePathError(formats::DevicePathFault::STATE_FOLDER));
        return std::nullopt;
    }
    return Wide(root_) + Wide(walked);
}

bool Win32FileSystem::IsStateFolderAlias(std::u16string_view component) const {
    // Windows gives a long name a short alias ("DEVICE~1"; Wine makes "_DEV~UJR") that opens the
    // same folder, so a name with a tilde is looked up by its long name before it is let through.
    if (component.find(u'~') == std::u16string_view::npos) return false;
    const std::wstring path = Wide(root_) + L'\\' + Wide(component);
    std::wstring longPath(MAX_PATH, L'\0');
    DWORD length = ::GetLongPathNameW(path.c_str(), longPath.data(), MAX_PATH);
    if (length >= MAX_PATH) {
        longPath.resize(length);
        length = ::GetLongPathNameW(path.c_str(), longPath.data(), length);
    }
    // Nothing of that name: nothing to reach.
    if (length == 0 || length >= longPath.size()) return false;
    longPath.resize(length);
    const std::size_t slash = longPath.find_last_of(L"\\/");
    const std::wstring longName =
        slash == std::wstring::npos ? longPath : longPath.substr(slash + 1);
    return platform::EqualsIgnoreCase(
        std::u16string_view(reinterpret_cast<const char16_t*>(longName.data()), longName.size()),
        layout::STATE_FOLDER_W);
}

void Win32FileSystem::SetDriveRoot(std::u16string driveRoot) {
    if (!driveRoot.empty() && driveRoot.back() != u'\\') driveRoot += u'\\';
    std::lock_guard lock(driveMutex_);
    if (HasDeviceRoot()) {
        ::SetEnvironmentVariableW(Wide(DRIVE_VARIABLE).c_str(),
                                  driveRoot.empty() ? nullptr : Wide(driveRoot).c_str());
    }
    driveRoot_ = std::move(driveRoot);
}

std::u16string Win32FileSystem::DriveRoot() const {
    std::lock_guard lock(driveMutex_);
    return driveRoot_;
}

std::optional<std::wstring> Win32FileSystem::OnDrive(std::u16string_view devicePath) const {
    constexpr std::u16string_view DRIVE_FOLDER = layout::DRIVE_PATH_W;
    if (devicePath.size() < DRIVE_FOLDER.size() ||
        !platform::EqualsIgnoreCase(devicePath.substr(0, DRIVE_FOLDER.size()), DRIVE_FOLDER)) {
        return std::nullopt;
    }
    std::u16string_view rest = devicePath.substr(DRIVE_FOLDER.size());
    if (!rest.empty() && rest.front() != u'\\') return std::nullopt;  // "\hddx" is another name
    std::u16string driveRoot = DriveRoot();
    if (driveRoot.empty()) return std::nullopt;
    // The root keeps its backslash ("U:\"): "U:" alone is the current folder of that drive.
    if (!rest.empty()) rest.remove_prefix(1);
    return Wide(driveRoot) + Wide(rest);
}

platform::HANDLE Win32FileSystem::CreateFileW(std::u16string_view path,
                                              platform::DWORD desiredAccess,
                                              platform::DWORD shareMode,
                                              platform::DWORD creationDisposition,
                                              platform::DWORD flagsAndAttributes) {
    if (flash_ && formats::IsFlashDeviceName(path)) return flash_->Open();
    const auto windowsPath = WindowsPath(path);
    if (!windowsPath) return PLATFORM_INVALID_HANDLE;
    const ::HANDLE file = ::CreateFileW(windowsPath->c_str(), desiredAccess, shareMode, nullptr,
                                        creationDisposition, flagsAndAttributes, nullptr);
    if (file == INVALID_HANDLE_VALUE) Failed();
    return AsPlatformHandle(file);
}

platform::BOOL Win32FileSystem::ReadFile(platform::HANDLE file, void* buffer,
                                         platform::DWORD toRead, platform::DWORD* read) {
    DWORD done = 0;
    const BOOL ok = ::ReadFile(AsWindowsHandle(file), buffer, toRead, &done, nullptr);
    if (read != nullptr) *read = done;
    return Result(ok);
}

platform::BOOL Win32FileSystem::WriteFile(platform::HANDLE file, const void* buffer,
                                          platform::DWORD toWrite, platform::DWORD* written) {
    DWORD done = 0;
    const BOOL ok = ::WriteFile(AsWindowsHandle(file), buffer, toWrite, &done, nullptr);
    if (written != nullptr) *written = done;
    return Result(ok);
}

platform::DWORD Win32FileSystem::SetFilePointer(platform::HANDLE file, platform::LONG distance,
                                                platform::LONG* distanceHigh,
                                                platform::DWORD method) {
    // INVALID_SET_FILE_POINTER is also a valid low half of a large position; only the last
    // error tells them apart, so it is cleared first.
    ::SetLastError(NO_ERROR);
    LONG high = distanceHigh != nullptr ? *distanceHigh : 0;
    const DWORD low = ::SetFilePointer(AsWindowsHandle(file), distance,
                                       distanceHigh != nullptr ? &high : nullptr, method);
    if (distanceHigh != nullptr) *distanceHigh = high;
    if (low == INVALID_SET_FILE_POINTER && ::GetLastError() != NO_ERROR) Failed();
    return low;
}

platform::BOOL Win32FileSystem::FlushFileBuffers(platform::HANDLE file) {
    return Result(::FlushFileBuffers(AsWindowsHandle(file)));
}

platform::BOOL Win32FileSystem::FlushVolumeBuffers(std::u16string_view) {
    // A handle to a volume ("\\.\C:") needs an administrator's rights on Windows, which the
    // service does not count on: its callers flush file by file.
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return Failed();
}

platform::DWORD Win32FileSystem::GetFileSize(platform::HANDLE file, platform::DWORD* high) {
    ::SetLastError(NO_ERROR);
    DWORD upper = 0;
    const DWORD low = ::GetFileSize(AsWindowsHandle(file), &upper);
    if (high != nullptr) *high = upper;
    if (low == INVALID_FILE_SIZE && ::GetLastError() != NO_ERROR) Failed();
    return low;
}

platform::BOOL Win32FileSystem::CloseHandle(platform::HANDLE object) {
    if (flash_ && flash_->Close(object)) return TRUE;
    return Result(::CloseHandle(AsWindowsHandle(object)));
}

platform::HANDLE Win32FileSystem::FindFirstFileW(std::u16string_view pattern,
                                                 platform::WIN32_FIND_DATAW* data) {
    const auto windowsPattern = WindowsPath(pattern);
    if (!windowsPattern) return PLATFORM_INVALID_HANDLE;
    // The device reports a wildcard search that matches nothing (an empty folder among others)
    // as ERROR_NO_MORE_FILES, where Windows says ERROR_FILE_NOT_FOUND; a plain path that names
    // nothing is ERROR_FILE_NOT_FOUND on both.
    const bool wildcard = IsWildcardPattern(pattern);
    auto nothingMatched = [wildcard](DWORD error) {
        platform::SetLastError(
            wildcard && (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES)
                ? PLATFORM_NO_MORE_FILES
                : error);
        return PLATFORM_INVALID_HANDLE;
    };
    ::WIN32_FIND_DATAW found{};
    const ::HANDLE search = ::FindFirstFileW(windowsPattern->c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return nothingMatched(::GetLastError());
    // The device never reports "." or "..".
    while (IsDotEntry(found.cFileName)) {
        if (!::FindNextFileW(search, &found)) {
            const DWORD error = ::GetLastError();
            ::FindClose(search);
            return nothingMatched(error);
        }
    }
    CopyFindData(found, data);
    return AsPlatformHandle(search);
}

platform::BOOL Win32FileSystem::FindNextFileW(platform::HANDLE search,
                                              platform::WIN32_FIND_DATAW* data) {
    ::WIN32_FIND_DATAW found{};
    do {
        if (!::FindNextFileW(AsWindowsHandle(search), &found)) return Failed();
    } while (IsDotEntry(found.cFileName));
    CopyFindData(found, data);
    return TRUE;
}

platform::BOOL Win32FileSystem::FindClose(platform::HANDLE search) {
    return Result(::FindClose(AsWindowsHandle(search)));
}

platform::BOOL Win32FileSystem::CopyFileW(std::u16string_view existingPath,
                                          std::u16string_view newPath,
                                          platform::BOOL failIfExists) {
    const auto from = WindowsPath(existingPath);
    if (!from) return FALSE;
    const auto to = WindowsPath(newPath);
    if (!to) return FALSE;
    return Result(::CopyFileW(from->c_str(), to->c_str(), failIfExists));
}

platform::BOOL Win32FileSystem::CopyFileCheckedW(std::u16string_view existingPath,
                                                 std::u16string_view newPath,
                                                 platform::Sha256& hash,
                                                 const platform::Sha256Digest& expected) {
    const DWORD attributes = GetFileAttributesW(existingPath);
    if (attributes == INVALID_FILE_ATTRIBUTES) return FALSE;
    // A folder has nothing to copy, as CopyFileW says of one.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return Failed();
    }
    platform::OwnedFile in(*this, CreateFileW(existingPath, GENERIC_READ, FILE_SHARE_READ,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
    if (!in.Valid()) return FALSE;
    // The temporary lies beside the target, named as the Linux simulator names its copies on
    // their way into place, so that a boot of a simulated device removes one a cut left.
    static std::atomic<unsigned long> next{0};
    const std::size_t slash = newPath.find_last_of(u'\\');
    const std::u16string temporary =
        std::u16string(newPath.substr(0, slash == std::u16string_view::npos ? 0 : slash + 1)) +
        platform::Format(u".upman-new.%u.%u", static_cast<platform::DWORD>(::GetCurrentProcessId()),
                         static_cast<platform::DWORD>(++next));
    platform::OwnedFile out(
        *this, CreateFileW(temporary, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL));
    if (!out.Valid()) return FALSE;
    // Removes the temporary, keeping the last error of what went wrong before.
    const auto removeTemporary = [&] {
        const platform::DWORD error = platform::GetLastError();
        out.Close();
        SetFileAttributesW(temporary, FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(temporary);
        platform::SetLastError(error);
    };
    const auto discard = [&] {
        removeTemporary();
        return FALSE;
    };
    std::array<std::uint8_t, 1 << 16> buffer{};
    for (;;) {
        platform::DWORD got = 0;
        if (!ReadFile(in.Get(), buffer.data(), static_cast<platform::DWORD>(buffer.size()), &got)) {
            return discard();
        }
        if (got == 0) break;
        hash.Update({buffer.data(), got});
        platform::DWORD written = 0;
        if (!WriteFile(out.Get(), buffer.data(), got, &written)) return discard();
        if (written != got) {
            platform::SetLastError(ERROR_WRITE_FAULT);
            return discard();
        }
    }
    in.Close();
    if (!out.Close()) return discard();
    if (hash.Finish() != expected) {
        platform::SetLastError(PLATFORM_HASH_MISMATCH);
        return discard();
    }
    // The copy keeps the source's read-only attribute, as CopyFileW's copy does.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        !SetFileAttributesW(temporary, FILE_ATTRIBUTE_READONLY)) {
        return discard();
    }
    // A new target takes the temporary's name in one step; an existing one is replaced as
    // CopyFileW replaces it, and the temporary goes after.
    if (MoveFileW(temporary, newPath)) return TRUE;
    if (platform::GetLastError() != ERROR_ALREADY_EXISTS) return discard();
    const platform::BOOL copied = CopyFileW(temporary, newPath, FALSE);
    removeTemporary();
    return copied;
}

platform::BOOL Win32FileSystem::MoveFileW(std::u16string_view existingPath,
                                          std::u16string_view newPath) {
    const auto from = WindowsPath(existingPath);
    if (!from) return FALSE;
    const auto to = WindowsPath(newPath);
    if (!to) return FALSE;
    return Result(::MoveFileW(from->c_str(), to->c_str()));
}

platform::BOOL Win32FileSystem::DeleteFileW(std::u16string_view path) {
    const auto windowsPath = WindowsPath(path);
    if (!windowsPath) return FALSE;
    return Result(::DeleteFileW(windowsPath->c_str()));
}

platform::BOOL Win32FileSystem::CreateDirectoryW(std::u16string_view path) {
    const auto windowsPath = WindowsPath(path);
    if (!windowsPath) return FALSE;
    return Result(::CreateDirectoryW(windowsPath->c_str(), nullptr));
}

platform::BOOL Win32FileSystem::RemoveDirectoryW(std::u16string_view path) {
    const auto windowsPath = WindowsPath(path);
    if (!windowsPath) return FALSE;
    return Result(::RemoveDirectoryW(windowsPath->c_str()));
}

platform::DWORD Win32FileSystem::GetFileAttributesW(std::u16string_view path) {
    const auto windowsPath = WindowsPath(path);
    if (!windowsPath) return INVALID_FILE_ATTRIBUTES;
    const DWORD attributes = ::GetFileAttributesW(windowsPath->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) Failed();
    return attributes;
}

platform::BOOL Win32FileSystem::SetFileAttributesW(std::u16string_view path,
                                                   platform::DWORD attributes) {
    const auto windowsPath = WindowsPath(path);
    if (!windowsPath) return FALSE;
    return Result(::SetFileAttributesW(windowsPath->c_str(), attributes));
}

}  // namespace upman::win32
