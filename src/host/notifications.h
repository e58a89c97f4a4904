// Device notifications across processes: every queue that asks for block-device notifications
// gets a FIFO in "<root>/.device/notify/", and whoever inserts or removes a drive writes one
// DEVDETAIL record into each of them.
#pragma once

#include <string_view>

#include "host/device_root.h"

namespace upman::host {

/// The name of the block device that a simulated USB drive appears as.
constexpr std::u16string_view DRIVE_DEVICE_NAME = u"DSK2:";

/// Writes an arrival (attached) or removal record to every queue that has asked for block
/// device notifications on this device; returns how many received it. Queues whose process has
/// gone are cleaned away.
int DeliverDeviceNotification(const DeviceRoot& device, bool attached,
                              std::u16string_view deviceName = DRIVE_DEVICE_NAME);

/// The folder where the registrations live.
std::filesystem::path NotificationFolder(const DeviceRoot& device);

}  // namespace upman::host
