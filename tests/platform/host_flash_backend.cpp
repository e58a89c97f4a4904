// The flash device table against the simulated device on Linux: "DSK1:" registered with the
// host file system as the service's platform registers it.
#include "host/host_devices.h"
#include "host/host_files.h"
#include "host/host_flash.h"
#include "host/kernel_objects.h"
#include "platform/flash_device_conformance.h"
#include "support/temp_device.h"

namespace upman::test {
namespace {

class HostFlashBackend : public FlashBackend {
  public:
    HostFlashBackend() {
        files_.RegisterDevice(std::u16string(host::FlashDevice::NAME),
                              [this] { return std::make_shared<host::FlashDevice>(device_); });
    }
    platform::FileSystem& Files() override { return files_; }
    platform::DeviceIo& Devices() override { return devices_; }
    [[nodiscard]] std::filesystem::path Root() const override { return root_.Path(); }

  private:
    TempDeviceRoot root_;
    host::DeviceRoot& device_ = root_.Device();
    host::HandleTable handles_;
    host::HostFileSystem files_{device_, handles_};
    host::HostDeviceIo devices_{handles_};
};

}  // namespace

std::unique_ptr<FlashBackend> MakeFlashBackend() {
    return std::make_unique<HostFlashBackend>();
}

}  // namespace upman::test
