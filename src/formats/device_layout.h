// Where things lie on the device and in a simulated device's folder: the names every program,
// backend and script generator takes from here instead of spelling them.
#pragma once

#include <string_view>

namespace upman::layout {

/// The simulator's own state at the top of a device folder, which no device path reaches.
inline constexpr std::string_view STATE_FOLDER = ".device";
inline constexpr std::u16string_view STATE_FOLDER_W = u".device";

/// Files of the state folder.
inline constexpr std::string_view SETTINGS_FILE = "settings.ini";
inline constexpr std::string_view DEBUG_LOG_FILE = "debug.log";
inline constexpr std::u16string_view DEBUG_LOG_FILE_W = u"debug.log";
inline constexpr std::string_view SUPERVISOR_PID_FILE = "supervisor.pid";
inline constexpr std::string_view SUPERVISOR_LOCK_FILE = "supervisor.lock";

/// The folder of the drive being applied: "\hdd" on the device, "<device>/hdd" on the host.
inline constexpr std::string_view DRIVE_FOLDER = "hdd";
inline constexpr std::u16string_view DRIVE_FOLDER_W = u"hdd";
inline constexpr std::u16string_view DRIVE_PATH_W = u"\\hdd";

/// The console application's folder, which the installer fills and the backup keeps.
inline constexpr std::u16string_view APPLICATION_FOLDER = u"\\Nand Flash";
inline constexpr std::string_view APPLICATION_FOLDER_NAME = "Nand Flash";

/// The console application the simulator starts, inside the application folder.
inline constexpr std::string_view CONSOLE_FILE = "console.exe";

/// The device's top folders that the device's own image provides.
inline constexpr std::string_view SYSTEM_FOLDER_NAMES[] = {"Nand Flash", "Nand", "windows"};

/// The environment variable that names the device folder to every program the simulator
/// starts (the service, the installer, the controller library, device programs).
inline constexpr const char* DEVICE_ROOT_VARIABLE = "UPMAN_DEVICE_ROOT";
inline constexpr std::u16string_view DEVICE_ROOT_VARIABLE_W = u"UPMAN_DEVICE_ROOT";

}  // namespace upman::layout
