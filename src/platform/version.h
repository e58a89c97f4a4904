// File version resources: the two file operations of the device's version library, and the
// walk of the version block they hand back.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/types.h"

namespace upman::platform {

/// The fixed part of a version block, the value of its root "\". VerQueryValueW points into
/// the caller's buffer, which need not be aligned for this record: copy it out with memcpy.
struct VS_FIXEDFILEINFO {
    DWORD dwSignature = 0;
    DWORD dwStrucVersion = 0;
    DWORD dwFileVersionMS = 0;
    DWORD dwFileVersionLS = 0;
    DWORD dwProductVersionMS = 0;
    DWORD dwProductVersionLS = 0;
    DWORD dwFileFlagsMask = 0;
    DWORD dwFileFlags = 0;
    DWORD dwFileOS = 0;
    DWORD dwFileType = 0;
    DWORD dwFileSubtype = 0;
    DWORD dwFileDateMS = 0;
    DWORD dwFileDateLS = 0;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BD;
constexpr DWORD VS_FFI_STRUCVERSION = 0x00010000;

/// The version library's file operations. A version block is the file's VS_VERSIONINFO
/// resource as stored: nested blocks of (length, value length, type, key, value, children).
///
/// The memory the device's callers take for the block (VirtualAlloc / VirtualFree) is plain
/// process memory here, so callers hold it in a std::vector and nothing fakes it.
class VersionInfo {
  public:
    virtual ~VersionInfo() = default;

    /// Mirrors GetFileVersionInfoSizeW: the size in bytes of the file's version block, or 0
    /// when the file cannot be opened or read (the file system's error), is not an executable
    /// (ERROR_BAD_EXE_FORMAT, also for damaged headers), or has no version resource
    /// (ERROR_RESOURCE_TYPE_NOT_FOUND and its kin). *handle, when given, is set to 0.
    virtual DWORD GetFileVersionInfoSizeW(std::u16string_view path, DWORD* handle) = 0;

    /// Mirrors GetFileVersionInfoW: reads the version block again and copies at most size
    /// bytes of it into data; handle is ignored. A block cut short by size keeps a root length
    /// that says so, so VerQueryValueW on it never reads past what was copied. FALSE with the
    /// same errors as above, ERROR_INVALID_PARAMETER for no buffer, or
    /// ERROR_INSUFFICIENT_BUFFER for one of less than 6 bytes (not even the root's header).
    virtual BOOL GetFileVersionInfoW(std::u16string_view path, DWORD handle, DWORD size,
                                     void* data) = 0;
};

/// Mirrors VerQueryValueW over a block that GetFileVersionInfoW filled. The extent of the
/// block is its root's length, as the platform takes it. subBlock names a path of block keys
/// separated by "\", each matched ignoring case: "\" is the root, whose value is the
/// VS_FIXEDFILEINFO (*length in bytes); "\StringFileInfo\040904b0\FileVersion" is a text
/// (*value points to its UTF-16 units, *length counts them, terminator included, as the file
/// states it); "\VarFileInfo\Translation" is binary (*length in bytes). Only the Unicode layout
/// of the block is read. FALSE when a key is missing or the block is damaged on the way
/// (ERROR_RESOURCE_TYPE_NOT_FOUND), or for a missing argument (ERROR_INVALID_PARAMETER).
BOOL VerQueryValueW(const void* block, std::u16string_view subBlock, const void** value,
                    UINT* length);

/// The same walk over a block of known extent: nothing outside block is ever read, whatever
/// the lengths inside it claim. A value that would reach past its block is cut at the block's
/// end (and *length with it).
BOOL QueryVersionValue(std::span<const std::byte> block, std::u16string_view subBlock,
                       const void** value, UINT* length);

}  // namespace upman::platform
