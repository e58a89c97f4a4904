// The version library of the simulated device: version blocks read from files of the device's
// file system.
#pragma once

#include "platform/files.h"
#include "platform/version.h"

namespace upman::host {

/// Reads version blocks through the device's file system, so paths are device paths confined
/// to the device root. PE files (32- and 64-bit) and the simulator's ELF programs are read;
/// see ReadVersionBlock.
///
/// GetFileVersionInfoSizeW returns the block's exact size, where the platform adds room of its
/// own for converted texts: callers only ever allocate what it returns.
class HostVersionInfo final : public platform::VersionInfo {
  public:
    explicit HostVersionInfo(platform::FileSystem& files) : files_(files) {}

    platform::DWORD GetFileVersionInfoSizeW(std::u16string_view path,
                                            platform::DWORD* handle) override;
    platform::BOOL GetFileVersionInfoW(std::u16string_view path, platform::DWORD handle,
                                       platform::DWORD size, void* data) override;

  private:
    platform::FileSystem& files_;
};

}  // namespace upman::host
