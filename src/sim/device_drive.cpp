// upman-device insert and remove: a USB drive goes in (a link to a host folder) and out, and
// every listener of the device hears of it.
#include <iostream>

#include "host/device_root.h"
#include "host/notifications.h"
#include "sim/device_command.h"

namespace fs = std::filesystem;

namespace upman::sim {

namespace {

fs::path DriveLink(const fs::path& root) {
    return root / std::string(host::DeviceRoot::DRIVE_FOLDER);
}

}  // namespace

DriveChange InsertDrive(const fs::path& root, const fs::path& drive) {
    host::DeviceRoot device = OpenDevice(root);
    std::error_code error;
    if (!fs::is_directory(drive, error)) throw UsageError(drive.string() + " is not a folder");
    const fs::path link = DriveLink(device.Path());
    const auto status = fs::symlink_status(link, error);
    if (fs::is_symlink(status)) {
        throw UsageError("a drive is in already (" + fs::read_symlink(link, error).string() +
                         "); run 'upman-device remove " + root.string() + "' first");
    }
    if (fs::exists(status)) {
        throw UsageError(link.string() + " is a folder of the device, not a drive; move it away");
    }
    // The drive's files appear under \hdd\ through a link: nothing is copied, however large.
    fs::create_symlink(fs::canonical(drive), link, error);
    if (error) throw UsageError("cannot insert the drive: " + error.message());
    if (!RunningSupervisor(device.Path())) {
        // The service asks to hear only of drives that arrive while it watches.
        return {.line = "[device] drive in: " + fs::canonical(drive).string() +
                        " (the device is off: it will not see this drive until it is inserted "
                        "while the device runs)",
                .listeners = 0,
                .deviceOff = true};
    }
    const int told = host::DeliverDeviceNotification(device, true);
    return {.line = "[device] drive in: " + fs::canonical(drive).string() + " (" +
                    std::to_string(told) + (told == 1 ? " listener" : " listeners") + ")",
            .listeners = told};
}

int Insert(const fs::path& root, const fs::path& drive) {
    std::cout << InsertDrive(root, drive).line << "\n";
    return 0;
}

DriveChange RemoveDrive(const fs::path& root) {
    host::DeviceRoot device = OpenDevice(root);
    std::error_code error;
    const fs::path link = DriveLink(device.Path());
    if (!fs::is_symlink(fs::symlink_status(link, error))) {
        throw UsageError("no drive is in " + root.string());
    }
    fs::remove(link, error);
    if (error) throw UsageError("cannot remove the drive: " + error.message());
    const int told = host::DeliverDeviceNotification(device, false);
    return {.line = "[device] drive out (" + std::to_string(told) +
                    (told == 1 ? " listener" : " listeners") + ")",
            .listeners = told};
}

int Remove(const fs::path& root) {
    std::cout << RemoveDrive(root).line << "\n";
    return 0;
}

}  // namespace upman::sim
