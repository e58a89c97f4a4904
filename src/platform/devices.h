// Device I/O controls and dynamic libraries: the driver calls that reach the flash block device
// and the loading of the I/O controller's boot-strap-loader library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/types.h"

namespace upman::platform {

constexpr DWORD FILE_DEVICE_DISK = 0x00000007;
constexpr DWORD FILE_DEVICE_UNKNOWN = 0x00000022;
constexpr DWORD METHOD_BUFFERED = 0;
constexpr DWORD FILE_ANY_ACCESS = 0;

/// Composes an I/O control code from its device type, function, transfer method and access.
constexpr DWORD CTL_CODE(DWORD deviceType, DWORD function, DWORD method, DWORD access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

/// Asks a disk for its geometry; the output is a DISK_INFO.
constexpr DWORD IOCTL_DISK_GETINFO =
    CTL_CODE(FILE_DEVICE_DISK, 0x700, METHOD_BUFFERED, FILE_ANY_ACCESS);
/// Writes whole sectors into one area of the flash device; the input is a FlashAreaWriteRequest,
/// there is no output.
constexpr DWORD IOCTL_FLASH_AREA_WRITE =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA05, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(IOCTL_DISK_GETINFO == 0x00071C00);
static_assert(IOCTL_FLASH_AREA_WRITE == 0x00222814);

/// A disk's geometry. The flash device uses di_bytes_per_sect and di_sectors (the sectors of one
/// write chunk); the other fields are informational.
struct DISK_INFO {
    DWORD di_total_sectors = 0;
    DWORD di_bytes_per_sect = 0;
    DWORD di_cylinders = 0;
    DWORD di_heads = 0;
    DWORD di_sectors = 0;
    DWORD di_flags = 0;
};
static_assert(sizeof(DISK_INFO) == 24);

/// The flash driver's 16-byte write record, as the device's driver reads it: sectorCount sectors
/// of the area starting at firstSector, taken from the caller's memory at `data`.
struct FlashAreaWrite {
    DWORD area = 0;
    DWORD firstSector = 0;
    DWORD sectorCount = 0;
    /// The buffer's address. A 32-bit device holds it whole; on a 64-bit host it holds the low 32
    /// bits of `FlashAreaWriteRequest::buffer`, and the driver refuses a record where they differ.
    DWORD data = 0;
};
static_assert(sizeof(FlashAreaWrite) == 16);
static_assert(offsetof(FlashAreaWrite, firstSector) == 4);
static_assert(offsetof(FlashAreaWrite, sectorCount) == 8);
static_assert(offsetof(FlashAreaWrite, data) == 12);

/// The input of IOCTL_FLASH_AREA_WRITE. The record keeps the device's 16-byte layout; since a
/// 64-bit address does not fit its `data` field, the full address travels beside it in `buffer`,
/// and the input size is sizeof(FlashAreaWriteRequest). Use SetFlashBuffer to fill both.
struct FlashAreaWriteRequest {
    FlashAreaWrite record;
    const void* buffer = nullptr;
};

/// Points the request at buffer: the full address beside the record, the low 32 bits inside it.
inline void SetFlashBuffer(FlashAreaWriteRequest& request, const void* buffer) {
    request.buffer = buffer;
    request.record.data = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(buffer));
}

/// Driver calls on an opened device. A device is opened by its name ("DSK1:") with
/// FileSystem::CreateFileW and closed with FileSystem::CloseHandle.
class DeviceIo {
  public:
    virtual ~DeviceIo() = default;
    /// Mirrors DeviceIoControl without the overlapped argument. Returns non-zero on success;
    /// on failure FALSE with the driver's error code as the last error (ERROR_INVALID_HANDLE
    /// for a handle that names no device). returned may be null.
    virtual BOOL DeviceIoControl(HANDLE device, DWORD code, const void* in, DWORD inSize, void* out,
                                 DWORD outSize, DWORD* returned) = 0;
};

/// The kernel control (KernelIoControl in "coredll.dll") that reboots the device.
constexpr DWORD IOCTL_HAL_REBOOT = 0x0101003C;

/// A loaded library.
enum class HMODULE : std::uintptr_t {};
constexpr HMODULE NULL_MODULE = HMODULE{0};
/// An entry point of a library; cast to its real type before calling.
using FARPROC = void (*)();

/// Dynamically loaded libraries. Text arguments across a library's boundary are UTF-16
/// (char16_t), as on the device.
class Libraries {
  public:
    virtual ~Libraries() = default;
    /// Mirrors LoadLibraryW with a full device path. NULL_MODULE on failure, with
    /// ERROR_MOD_NOT_FOUND when there is no loadable library at the path. Loading the same
    /// library again returns the same module and counts one more reference.
    virtual HMODULE LoadLibraryW(std::u16string_view path) = 0;
    /// Mirrors GetProcAddressW: the entry point of that name, or null with ERROR_PROC_NOT_FOUND.
    virtual FARPROC GetProcAddressW(HMODULE module, std::u16string_view name) = 0;
    /// Drops one reference; the library is unloaded with its last.
    virtual BOOL FreeLibrary(HMODULE module) = 0;
};

}  // namespace upman::platform
