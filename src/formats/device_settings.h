// The one table of a simulated device's settings: every key of "<root>/.device/settings.ini",
// what kind of value it takes, its default and what it does, and the file's reader. The readers
// of the Linux simulator and of the Windows backend take their keys and defaults from it;
// `upman-device set`, its help text and the README's table are made from it.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace upman::formats {

enum class SettingKind {
    /// A whole number from 0 to 4294967295 (decimal, or 0x... hexadecimal).
    WHOLE_NUMBER,
    /// A finite number greater than 0.
    SCALE,
    /// A screen side in pixels, from 64 to 8192.
    SCREEN_SIDE,
    /// What a power cut does to data not yet flushed: "keep-unflushed" or "lose-unflushed".
    CUT_MODE,
};

/// The values of a CUT_MODE setting: the host's page cache survives the cut (every write made
/// before it is kept), or whatever a device program wrote since its last flush may be lost.
inline constexpr std::string_view CUT_KEEPS_UNFLUSHED = "keep-unflushed";
inline constexpr std::string_view CUT_LOSES_UNFLUSHED = "lose-unflushed";

struct DeviceSetting {
    std::string_view key;
    SettingKind kind;
    /// The value a device without the line behaves as, as the file would hold it.
    std::string_view defaultValue;
    std::string_view help;
};

namespace setting {

inline constexpr DeviceSetting SCREEN_WIDTH{"screen.width", SettingKind::SCREEN_SIDE, "800",
                                            "the screen's width, as `init --screen` sets it"};
inline constexpr DeviceSetting SCREEN_HEIGHT{"screen.height", SettingKind::SCREEN_SIDE, "480",
                                             "the screen's height, as `init --screen` sets it"};
inline constexpr DeviceSetting TIME_SCALE{
    "time.scale", SettingKind::SCALE, "1",
    "factor for every wait of the service; `boot --time-scale` and UPMAN_TIME_SCALE win"};
inline constexpr DeviceSetting DEVICE_CAPACITY_MB{
    "device.capacity_mb", SettingKind::WHOLE_NUMBER, "1024",
    "MiB the device's file system holds (the device folder without .device); writes of the "
    "service and the installer past it fail with the device's disk-full error; 0 no limit"};
inline constexpr DeviceSetting FLASH_SECTOR_SIZE{"flash.sector_size", SettingKind::WHOLE_NUMBER,
                                                 "512", "bytes per flash sector"};
inline constexpr DeviceSetting FLASH_SECTORS_PER_CHUNK{
    "flash.sectors_per_chunk", SettingKind::WHOLE_NUMBER, "256",
    "flash sectors per write chunk (a chunk is sectors x sector size)"};
inline constexpr DeviceSetting FLASH_TOTAL_SECTORS{
    "flash.total_sectors", SettingKind::WHOLE_NUMBER, "1048576",
    "sectors of each flash area; a write past them fails"};
inline constexpr DeviceSetting FLASH_FAIL_GEOMETRY{
    "flash.fail_geometry", SettingKind::WHOLE_NUMBER, "0",
    "a system error code the flash geometry request fails with; 0 none"};
inline constexpr DeviceSetting FLASH_FAIL_WRITE{
    "flash.fail_write", SettingKind::WHOLE_NUMBER, "0",
    "the nth area write of an open flash device fails (the closing call counts); 0 none"};
inline constexpr DeviceSetting MSP430_PORT{"msp430.port", SettingKind::WHOLE_NUMBER, "1",
                                           "the port the I/O controller is on"};
inline constexpr DeviceSetting MSP430_FAIL_CODE{
    "msp430.fail_code", SettingKind::WHOLE_NUMBER, "0",
    "a code MSP430BSL_Update returns without touching the controller; 0 none"};
inline constexpr DeviceSetting WCELOAD_FAIL_CODE{
    "wceload.fail_code", SettingKind::WHOLE_NUMBER, "0",
    "the installer ends at once with this exit code, installing nothing; 0 none"};
inline constexpr DeviceSetting WCELOAD_HANG{
    "wceload.hang", SettingKind::WHOLE_NUMBER, "0",
    "1: the installer never ends (the service's wait for it runs out)"};
inline constexpr DeviceSetting WCELOAD_MAX_PACKAGE_BYTES{
    "wceload.max_package_bytes", SettingKind::WHOLE_NUMBER, "268435456",
    "the installer refuses a package larger than this, or whose entries add up to more"};
inline constexpr DeviceSetting POWER_CUT_AFTER_WRITES{
    "power.cut_after_writes", SettingKind::WHOLE_NUMBER, "0",
    "cut the power of the whole device at the Nth changing file-system operation; 0 never"};
inline constexpr DeviceSetting POWER_CUT_MODE{
    "power.cut_mode", SettingKind::CUT_MODE, "keep-unflushed",
    "`lose-unflushed`: the cut also cuts back what device programs wrote since their last flush"};
inline constexpr DeviceSetting POWER_CUT_SEED{
    "power.cut_seed", SettingKind::WHOLE_NUMBER, "0",
    "picks how much of each unflushed file a `lose-unflushed` cut keeps"};
inline constexpr DeviceSetting PROGRAMS_MAX_PROCESSES{
    "programs.max_processes", SettingKind::WHOLE_NUMBER, "64",
    "a confined program and all it starts run at most this many processes at once"};
inline constexpr DeviceSetting PROGRAMS_MAX_MEMORY_MB{
    "programs.max_memory_mb", SettingKind::WHOLE_NUMBER, "256",
    "a confined program and all it starts use at most this many MiB of memory"};
inline constexpr DeviceSetting PROGRAMS_MAX_CPU_SECONDS{
    "programs.max_cpu_seconds", SettingKind::WHOLE_NUMBER, "600",
    "each process of a confined program is stopped after this many seconds of processor time"};
inline constexpr DeviceSetting PROGRAMS_MAX_FILE_MB{
    "programs.max_file_mb", SettingKind::WHOLE_NUMBER, "256",
    "a confined program cannot make a file larger than this many MiB"};
inline constexpr DeviceSetting DRIVE_PAUSE_AFTER_CHECK{
    "drive.pause_after_check", SettingKind::WHOLE_NUMBER, "0",
    "1: after checking a listed drive's files the service writes .device/paused and waits "
    "until it is removed, so that a test can change the drive"};

}  // namespace setting

/// Every setting, in the order the help text and the README list them.
inline constexpr std::array<const DeviceSetting*, 22> DEVICE_SETTINGS = {
    &setting::SCREEN_WIDTH,
    &setting::SCREEN_HEIGHT,
    &setting::TIME_SCALE,
    &setting::DEVICE_CAPACITY_MB,
    &setting::FLASH_SECTOR_SIZE,
    &setting::FLASH_SECTORS_PER_CHUNK,
    &setting::FLASH_TOTAL_SECTORS,
    &setting::FLASH_FAIL_GEOMETRY,
    &setting::FLASH_FAIL_WRITE,
    &setting::MSP430_PORT,
    &setting::MSP430_FAIL_CODE,
    &setting::WCELOAD_FAIL_CODE,
    &setting::WCELOAD_HANG,
    &setting::WCELOAD_MAX_PACKAGE_BYTES,
    &setting::POWER_CUT_AFTER_WRITES,
    &setting::POWER_CUT_MODE,
    &setting::POWER_CUT_SEED,
    &setting::PROGRAMS_MAX_PROCESSES,
    &setting::PROGRAMS_MAX_MEMORY_MB,
    &setting::PROGRAMS_MAX_CPU_SECONDS,
    &setting::PROGRAMS_MAX_FILE_MB,
    &setting::DRIVE_PAUSE_AFTER_CHECK,
};

/// The device's settings, kept in "<root>/.device/settings.ini" as "key = value" lines.
/// Unknown keys are kept, so that a newer simulator's settings survive an older one.
class DeviceSettings {
  public:
    /// Reads the settings file; a missing file gives the defaults. Throws std::runtime_error
    /// naming the file and line for a line that is not "key = value".
    static DeviceSettings Load(const std::filesystem::path& file);
    /// The settings in `text`, read from `file` (named in errors) as Load reads them.
    static DeviceSettings Parse(std::string_view text, const std::filesystem::path& file);
    void Save(const std::filesystem::path& file) const;

    [[nodiscard]] std::optional<std::string> Get(std::string_view key) const;
    void Set(std::string key, std::string value);

    [[nodiscard]] int ScreenWidth() const;
    [[nodiscard]] int ScreenHeight() const;
    /// The factor by which Sleep is scaled (1 = real time). UPMAN_TIME_SCALE overrides it.
    /// Throws std::runtime_error when the factor is not a number greater than 0.
    [[nodiscard]] double TimeScale() const;
    /// A whole number setting of the table (device_settings.h); its default when absent.
    /// Throws std::runtime_error naming the setting when the value is not of its kind.
    [[nodiscard]] long long Number(const DeviceSetting& setting) const;
    /// A whole number setting; the fallback when absent. Throws std::runtime_error when the
    /// value is not a number.
    [[nodiscard]] long long GetNumber(std::string_view key, long long fallback) const;
    /// Whether a power cut loses what was not flushed (setting::POWER_CUT_MODE). Throws
    /// std::runtime_error naming the setting when the value is not a mode.
    [[nodiscard]] bool CutLosesUnflushed() const;

  private:
    std::map<std::string, std::string, std::less<>> values_;
};

/// The setting of that key; nullptr for a key the device does not read.
const DeviceSetting* FindDeviceSetting(std::string_view key);

/// What a value of that kind must be, as a message ends: "a whole number from 64 to 8192".
std::string_view SettingKindWants(SettingKind kind);

/// Whether text is a value of the setting's kind.
bool IsValidSettingValue(const DeviceSetting& setting, std::string_view text);

/// A whole number setting's value (WHOLE_NUMBER or SCREEN_SIDE). Throws std::runtime_error
/// naming the setting when text is not one.
long long ParseWholeSetting(const DeviceSetting& setting, std::string_view text);
/// A SCALE setting's value. Throws std::runtime_error naming the setting when text is not one.
double ParseScaleSetting(const DeviceSetting& setting, std::string_view text);

/// The keys, comma-separated, for a message that lists what is known.
std::string DeviceSettingNames();
/// The settings as lines of a help text: key, default and effect, aligned.
std::string DeviceSettingsHelp();
/// The settings as the rows of a Markdown table "| key | default | effect |" with its header.
std::string DeviceSettingsMarkdown();

}  // namespace upman::formats
