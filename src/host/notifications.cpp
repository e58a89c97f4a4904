// Delivering device notifications to the device's queues.
#include "host/notifications.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/services.h"

namespace upman::host {

namespace fs = std::filesystem;

fs::path NotificationFolder(const DeviceRoot& device) {
    return device.StateDir() / "notify";
}

int DeliverDeviceNotification(const DeviceRoot& device, bool attached,
                              std::u16string_view deviceName) {
    platform::DEVDETAIL record;
    record.guidDevClass = platform::BLOCK_DRIVER_GUID;
    record.fAttached = attached ? platform::TRUE : platform::FALSE;
    const std::size_t units = std::min(deviceName.size(), std::size(record.szName) - 1);
    deviceName.copy(record.szName, units);
    record.cbName = static_cast<platform::DWORD>(units * sizeof(char16_t));

    std::error_code error;
    int delivered = 0;
    for (const auto& entry : fs::directory_iterator(NotificationFolder(device), error)) {
        if (entry.path().extension() != ".fifo") continue;
        // Non-blocking: a FIFO whose reader has gone refuses at once (ENXIO) instead of
        // waiting for one.
        const int fd = ::open(entry.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENXIO) fs::remove(entry.path(), error);
            continue;
        }
        // One record is smaller than PIPE_BUF, so it arrives whole or not at all.
        if (::write(fd, &record, sizeof record) == static_cast<ssize_t>(sizeof record)) ++delivered;
        ::close(fd);
    }
    return delivered;
}

}  // namespace upman::host
