// upman-device insert and remove: a USB drive goes in (a record of its host folder in the state
// folder, which the device's programs cannot write) and out, and every listener of the device
// hears of it.
#include <cctype>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "formats/device_layout.h"
#include "host/device_root.h"
#include "host/notifications.h"
#include "sim/device_command.h"

namespace fs = std::filesystem;

namespace upman::sim {

namespace {

fs::path DriveFolder(const fs::path& root) {
    return root / std::string(layout::DRIVE_FOLDER);
}

/// "[device] drive in: FOLDER (N listeners)".
std::string DriveInLine(const fs::path& target, int told) {
    return "[device] drive in: " + target.string() + " (" + std::to_string(told) +
           (told == 1 ? " listener" : " listeners") + ")";
}

/// Notes that the service of the current boot heard of the drive in, for `status`.
void MarkDriveHeard(const host::DeviceRoot& device) {
    long boots = 0;
    std::istringstream(StateFileText(device.StateDir() / "boots")) >> boots;
    WriteStateFile(device.StateDir() / DRIVE_HEARD_FILE, "boot " + std::to_string(boots) + "\n");
}

void ForgetDriveHeard(const host::DeviceRoot& device) {
    std::error_code error;
    fs::remove(device.StateDir() / DRIVE_HEARD_FILE, error);
}

/// Takes the drive's record away and the empty folder the device's programs saw it in.
void TakeDriveOut(const host::DeviceRoot& device) {
    host::RecordInsertedDrive(device.Path(), std::nullopt);
    std::error_code error;
    const fs::path mountPoint = DriveFolder(device.Path());
    const auto status = fs::symlink_status(mountPoint, error);
    if (fs::is_symlink(status) || (fs::is_directory(status) && fs::is_empty(mountPoint, error))) {
        fs::remove(mountPoint, error);
    }
    ForgetDriveHeard(device);
}

}  // namespace

DriveChange InsertDrive(const fs::path& root, const fs::path& drive) {
    host::DeviceRoot device = OpenDevice(root);
    std::error_code error;
    if (!fs::is_directory(drive, error)) throw UsageError(drive.string() + " is not a folder");
    if (const auto inserted = device.InsertedDrive()) {
        throw UsageError("a drive is in already (" + inserted->string() +
                         "); run 'upman-device remove " + root.string() + "' first");
    }
    // "<root>/hdd" is where the device's programs see the drive: an empty folder on the host. A
    // link there is an older simulator's drive, which goes.
    const fs::path mountPoint = DriveFolder(device.Path());
    const auto status = fs::symlink_status(mountPoint, error);
    if (fs::is_symlink(status)) {
        fs::remove(mountPoint, error);
    } else if (fs::exists(status) &&
               (!fs::is_directory(status) || !fs::is_empty(mountPoint, error) || error)) {
        throw UsageError(mountPoint.string() +
                         " is a folder of the device, not a drive; move it away");
    }
    fs::create_directory(mountPoint, error);
    if (error) throw UsageError("cannot insert the drive: " + error.message());
    // Nothing is copied, however large the drive.
    ForgetDriveHeard(device);
    try {
        host::RecordInsertedDrive(device.Path(), fs::canonical(drive));
    } catch (const std::exception& failure) {
        throw UsageError(std::string("cannot insert the drive: ") + failure.what());
    }
    if (!RunningSupervisor(device.Path())) {
        // The service asks to hear only of drives that arrive while it watches.
        return {.line = "[device] drive in: " + fs::canonical(drive).string() +
                        " (the device is off: it will not see this drive until it is inserted "
                        "while the device runs)",
                .listeners = 0,
                .deviceOff = true};
    }
    const int told = host::DeliverDeviceNotification(device, true);
    if (told > 0) MarkDriveHeard(device);
    return {.line = DriveInLine(fs::canonical(drive), told), .listeners = told};
}

std::chrono::milliseconds ListenWait(const fs::path& root) {
    // The supervisor writes the scale it gives the service; the settings say it otherwise.
    double scale = 0;
    if (!(std::istringstream(StateFileText(root / layout::STATE_FOLDER / TIME_SCALE_FILE)) >>
          scale) ||
        !(scale > 0)) {
        try {
            scale = host::DeviceRoot(root).Settings().TimeScale();
        } catch (const std::runtime_error&) {
            scale = 1;
        }
    }
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(30000 * scale))) +
           std::chrono::seconds(5);
}

std::optional<DriveChange> AnnounceUntilHeard(const fs::path& root, std::chrono::milliseconds wait,
                                              const std::atomic<bool>* cancelled) {
    const host::DeviceRoot device = OpenDevice(root);
    const auto target = device.InsertedDrive();
    if (!target) return std::nullopt;
    const auto giveUp = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Taken out (or another drive put in) meanwhile: not this wait's drive any more.
        if (device.InsertedDrive() != target) return std::nullopt;
        if (cancelled != nullptr && *cancelled) return std::nullopt;
        const int told = host::DeliverDeviceNotification(device, true);
        if (told > 0) {
            MarkDriveHeard(device);
            return DriveChange{.line = DriveInLine(*target, told), .listeners = told};
        }
        if (!RunningSupervisor(device.Path()) || std::chrono::steady_clock::now() > giveUp) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    TakeDriveOut(device);
    return std::nullopt;
}

/// Whether the drive holds "update.config", in any case, as the device looks for it.
bool HoldsUpdateConfig(const fs::path& drive) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(drive, error)) {
        std::string name = entry.path().filename().string();
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "update.config") return true;
    }
    return false;
}

int Insert(const fs::path& root, const fs::path& drive) {
    const DriveChange change = InsertDrive(root, drive);
    if (!HoldsUpdateConfig(drive)) {
        std::cerr << "upman-device: " << drive.string()
                  << " holds no update.config; the device will find no update on it\n";
    }
    if (change.deviceOff || change.listeners > 0) {
        std::cout << change.line << "\n";
        return 0;
    }
    // The device runs, but its service does not listen for drives yet: it starts to a while
    // after each boot. A drive announced before then would never be seen.
    const auto wait = ListenWait(root);
    std::ostringstream seconds;
    seconds.precision(3);
    seconds << static_cast<double>(wait.count()) / 1000;
    std::cerr << "upman-device: the device's service does not listen for drives yet; waiting up "
                 "to "
              << seconds.str() << " s for it to take the drive" << std::endl;
    if (const auto heard = AnnounceUntilHeard(root, wait)) {
        std::cout << heard->line << "\n";
        return 0;
    }
    std::cerr << "upman-device: the device did not see the drive: "
              << (RunningSupervisor(fs::path(root))
                      ? "no service listened for it within " + seconds.str() + " s"
                      : std::string("the device went off"))
              << "; the drive is out again\n";
    return 1;
}

DriveChange RemoveDrive(const fs::path& root) {
    host::DeviceRoot device = OpenDevice(root);
    if (!device.InsertedDrive()) throw UsageError("no drive is in " + root.string());
    try {
        TakeDriveOut(device);
    } catch (const std::exception& failure) {
        throw UsageError(std::string("cannot remove the drive: ") + failure.what());
    }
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
