// What the flash device table runs against: the file system that opens "DSK1:" and the device
// controls that answer it, over an empty device root of its own, made afresh for every case.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/devices.h"
#include "platform/files.h"

namespace upman::test {

class FlashBackend {
  public:
    virtual ~FlashBackend() = default;
    virtual platform::FileSystem& Files() = 0;
    virtual platform::DeviceIo& Devices() = 0;
    /// The device root's folder as the test program reaches it; the settings file and the area
    /// files lie in its ".device" folder.
    [[nodiscard]] virtual std::filesystem::path Root() const = 0;
};

/// A fresh instance of the backend this test program is built for.
std::unique_ptr<FlashBackend> MakeFlashBackend();

}  // namespace upman::test
