// The flash stand-in on Windows: the shared driver rules over area files written with Win32 calls.
// Platform and format headers first; <windows.h> last.
#include "win32/win32_flash.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>

#include "formats/device_layout.h"
#include "formats/device_settings.h"
#include "formats/flash_areas.h"
#include "platform/types.h"

namespace upman::win32 {
namespace {
constexpr platform::DWORD PLATFORM_SUCCESS = platform::ERROR_SUCCESS;
constexpr platform::DWORD PLATFORM_INVALID_HANDLE = platform::ERROR_INVALID_HANDLE;
constexpr platform::HANDLE PLATFORM_INVALID_HANDLE_VALUE = platform::INVALID_HANDLE_VALUE;
}  // namespace
}  // namespace upman::win32

#include "win32/windows_api.h"

namespace upman::win32 {

namespace {

std::wstring Wide(std::u16string_view text) {
    return std::wstring(reinterpret_cast<const wchar_t*>(text.data()), text.size());
}

/// The settings the device's file holds now; nothing, with the reason on stderr, when they
/// cannot be read.
std::optional<formats::FlashSettings> LoadSettings(const std::wstring& stateDir) {
    try {
        return formats::FlashSettings::Load(
            formats::DeviceSettings::Load(std::filesystem::path(stateDir) / layout::SETTINGS_FILE));
    } catch (const std::exception& error) {
        std::cerr << "upman: flash device DSK1: " << error.what() << "\n";
        return std::nullopt;
    }
}

}  // namespace

/// One open flash device: the driver's rules over the area files of "<root>\.device\flash",
/// each opened on its first write and kept open until the device is closed.
class Win32FlashDevice : private formats::FlashAreaStore {
  public:
    Win32FlashDevice(const std::u16string& root, ::HANDLE identity)
        : stateDir_(Wide(root) + L"\\.device"),
          identity_(identity),
          driver_(LoadSettings(stateDir_), *this) {}
    ~Win32FlashDevice() override {
        for (const auto& [area, file] : areas_) ::CloseHandle(file);
        ::CloseHandle(identity_);
    }
    Win32FlashDevice(const Win32FlashDevice&) = delete;
    Win32FlashDevice& operator=(const Win32FlashDevice&) = delete;

    formats::FlashDriver& Driver() { return driver_; }

  private:
    platform::DWORD WriteArea(platform::DWORD area, std::uint64_t offset,
                              std::span<const std::byte> data) override {
        const ::HANDLE file = AreaFile(area);
        if (file == INVALID_HANDLE_VALUE) return ::GetLastError();
        // The device's form: the low half, and the high half through the pointer (CE has no
        // SetFilePointerEx). A low half of all ones is a position too; only the error says.
        LONG high = static_cast<LONG>(offset >> 32);
        ::SetLastError(NO_ERROR);
        if (::SetFilePointer(file, static_cast<LONG>(offset & 0xFFFFFFFFU), &high, FILE_BEGIN) ==
                INVALID_SET_FILE_POINTER &&
            ::GetLastError() != NO_ERROR) {
            return ::GetLastError();
        }
        // WriteFile takes 32-bit counts; a chunk can be larger in principle.
        constexpr std::size_t STEP = std::size_t{1} << 30;
        while (!data.empty()) {
            const auto count = static_cast<DWORD>(std::min(data.size(), STEP));
            DWORD written = 0;
            if (!::WriteFile(file, data.data(), count, &written, nullptr)) return ::GetLastError();
            if (written == 0) return ERROR_WRITE_FAULT;
            data = data.subspan(written);
        }
        return PLATFORM_SUCCESS;
    }

    platform::DWORD ClearFlag(platform::DWORD area, platform::BYTE flag) override {
        // Opened on its own, without creating it: a device that never had an update has no mark.
        const ::HANDLE file = ::CreateFileW(AreaPath(area).c_str(), GENERIC_READ | GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PLATFORM_SUCCESS
                                                                                  : error;
        }
        DWORD error = PLATFORM_SUCCESS;
        BYTE first = 0;
        DWORD done = 0;
        if (!::ReadFile(file, &first, 1, &done, nullptr)) {
            error = ::GetLastError();
        } else if (done == 1 && (first & flag) != 0) {
            first = static_cast<BYTE>(first & ~flag);
            if (::SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
                !::WriteFile(file, &first, 1, &done, nullptr)) {
                error = ::GetLastError();
            }
        }
        ::CloseHandle(file);
        return error;
    }

    std::wstring AreaPath(platform::DWORD area) const {
        const std::string name = formats::FlashAreaFileName(area);
        return stateDir_ + L"\\flash\\" + std::wstring(name.begin(), name.end());
    }

    /// The open handle of an area's file, made on first use; INVALID_HANDLE_VALUE with the last
    /// error set.
    ::HANDLE AreaFile(platform::DWORD area) {
        if (const auto found = areas_.find(area); found != areas_.end()) return found->second;
        for (const std::wstring& folder : {stateDir_, stateDir_ + L"\\flash"}) {
            if (!::CreateDirectoryW(folder.c_str(), nullptr) &&
                ::GetLastError() != ERROR_ALREADY_EXISTS) {
                return INVALID_HANDLE_VALUE;
            }
        }
        const ::HANDLE file = ::CreateFileW(AreaPath(area).c_str(), GENERIC_READ | GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) areas_.emplace(area, file);
        return file;
    }

    std::wstring stateDir_;
    /// The handle the device is known by: an event that nobody waits on, made only so that the
    /// device's handle is a value Windows hands to no other object of the process.
    ::HANDLE identity_;
    std::map<platform::DWORD, ::HANDLE> areas_;
    formats::FlashDriver driver_;
};

Win32FlashDevices::Win32FlashDevices(std::u16string deviceRoot) : root_(std::move(deviceRoot)) {}

Win32FlashDevices::~Win32FlashDevices() = default;

platform::HANDLE Win32FlashDevices::Open() {
    const ::HANDLE identity = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (identity == nullptr) {
        platform::SetLastError(::GetLastError());
        return PLATFORM_INVALID_HANDLE_VALUE;
    }
    const platform::HANDLE handle = AsPlatformHandle(identity);
    auto device = std::make_unique<Win32FlashDevice>(root_, identity);
    std::lock_guard lock(mutex_);
    open_.emplace(handle, std::move(device));
    return handle;
}

bool Win32FlashDevices::Close(platform::HANDLE handle) {
    std::unique_ptr<Win32FlashDevice> closing;
    {
        std::lock_guard lock(mutex_);
        const auto found = open_.find(handle);
        if (found == open_.end()) return false;
        closing = std::move(found->second);
        open_.erase(found);
    }
    return true;
}

platform::BOOL Win32FlashDevices::IoControl(platform::HANDLE handle, platform::DWORD code,
                                            const void* in, platform::DWORD inSize, void* out,
                                            platform::DWORD outSize, platform::DWORD* returned) {
    // The lock is held through the control, so that a close from another thread waits for it.
    std::lock_guard lock(mutex_);
    const auto found = open_.find(handle);
    if (found == open_.end()) {
        if (returned != nullptr) *returned = 0;
        platform::SetLastError(PLATFORM_INVALID_HANDLE);
        return FALSE;
    }
    return found->second->Driver().IoControl(code, in, inSize, out, outSize, returned);
}

platform::BOOL Win32DeviceIo::DeviceIoControl(platform::HANDLE device, platform::DWORD code,
                                              const void* in, platform::DWORD inSize, void* out,
                                              platform::DWORD outSize, platform::DWORD* returned) {
    if (Win32FlashDevices* flash = files_.FlashDevices()) {
        return flash->IoControl(device, code, in, inSize, out, outSize, returned);
    }
    DWORD done = 0;
    const BOOL ok = ::DeviceIoControl(AsWindowsHandle(device), code, const_cast<void*>(in), inSize,
                                      out, outSize, &done, nullptr);
    if (returned != nullptr) *returned = done;
    if (!ok) platform::SetLastError(::GetLastError());
    return ok ? TRUE : FALSE;
}

}  // namespace upman::win32
