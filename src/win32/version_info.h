// The version library of Windows itself behind the platform's VersionInfo: the system reads a
// file's version resource, not the project's own PE reader.
#pragma once

#include "platform/version.h"

namespace upman::win32 {

/// GetFileVersionInfoSizeW and GetFileVersionInfoW of version.dll, on paths of the PC (UTF-16,
/// as given). Failures set the platform's last error to the system's code. The size the system
/// gives has room of its own beyond the block; the block's root states its own length.
class Win32VersionInfo final : public platform::VersionInfo {
  public:
    platform::DWORD GetFileVersionInfoSizeW(std::u16string_view path,
                                            platform::DWORD* handle) override;
    platform::BOOL GetFileVersionInfoW(std::u16string_view path, platform::DWORD handle,
                                       platform::DWORD size, void* data) override;
};

}  // namespace upman::win32
