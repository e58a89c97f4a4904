// The device's settings table (lookup, value checks and the texts made from it) and the reader
// and writer of the settings file.
#include "formats/device_settings.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace upman::formats {

namespace {

// Turns settings text into checked values and back. Parse only splits lines into the strings of
// values_, trimming '\r' too so that Windows line ends do no harm; a value is judged when a getter
// asks for it. Number and TimeScale take the stored text or the table's default and pass it to
// ParseWholeSetting or ParseScaleSetting, which throw on unusable text. IsValidSettingValue uses
// the same helpers, so a check made beforehand agrees with the later read. The text functions at
// the end are built from DEVICE_SETTINGS.
std::string Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

// Base 0 lets the prefix choose the base: "0x10" is 16 and "010" is 8. The number has to use up
// the text, so "12abc" gives nothing. std::logic_error covers both exceptions of stoll, for no
// number and for one out of range.
std::optional<long long> WholeNumber(std::string_view text) {
    const std::string value(text);
    std::size_t used = 0;
    try {
        const long long number = std::stoll(value, &used, 0);
        if (used == value.size()) return number;
    } catch (const std::logic_error&) {
    }
    return std::nullopt;
}

// stod also accepts "inf" and "nan", which isfinite turns away. "0.5x" fails because used stops at
// 3 of 4 characters.
std::optional<double> Scale(std::string_view text) {
    const std::string value(text);
    std::size_t used = 0;
    try {
        const double scale = std::stod(value, &used);
        if (used == value.size() && std::isfinite(scale) && scale > 0) return scale;
    } catch (const std::logic_error&) {
    }
    return std::nullopt;
}

// Both ends belong to the range; kinds other than SCREEN_SIDE get that of an unsigned 32-bit
// number.
bool InRange(SettingKind kind, long long number) {
    return kind == SettingKind::SCREEN_SIDE ? number >= 64 && number <= 8192
                                            : number >= 0 && number <= 0xFFFFFFFFLL;
}

std::runtime_error BadValue(const DeviceSetting& setting, std::string_view text) {
    return std::runtime_error("device setting " + std::string(setting.key) + " = '" +
                              std::string(text) + "' is not " +
                              std::string(SettingKindWants(setting.kind)));
}

}  // namespace

DeviceSettings DeviceSettings::Load(const std::filesystem::path& file) {
    std::ifstream in(file);
    // A file that cannot be opened counts as one without settings, so the getters fall back to
    // their defaults.
    if (!in) return {};
    return Parse(std::string(std::istreambuf_iterator<char>(in), {}), file);
}

// The file is not opened here; its path only names the source in the error message.
DeviceSettings DeviceSettings::Parse(std::string_view text, const std::filesystem::path& file) {
    DeviceSettings settings;
    std::istringstream in{std::string(text)};
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Blank lines and comments are counted too, so the number in the error matches the file.
        ++number;
        const std::string trimmed = Trim(line);
        // '#' starts a comment only at the beginning of a line: "key = 1 # x" stores "1 # x".
        if (trimmed.empty() || trimmed[0] == '#') continue;
        const auto equals = trimmed.find('=');
        if (equals == std::string::npos) {
            throw std::runtime_error(file.string() + ":" + std::to_string(number) +
                                     ": expected 'key = value'");
        }
        // The split is at the first '=', so "a = b=c" stores "b=c" under "a". When a key is
        // repeated, the last line wins.
        settings.values_[Trim(std::string_view(trimmed).substr(0, equals))] =
            Trim(std::string_view(trimmed).substr(equals + 1));
    }
    return settings;
}

void DeviceSettings::Save(const std::filesystem::path& file) const {
    // The text goes to a neighbouring file that then replaces the target, so an error thrown while
    // writing leaves the old settings in place. Keys unknown to the table are written as well, but
    // comments are not, as Parse drops them.
    const auto temporary = file.string() + ".tmp";
    {
        // The inner block closes the stream, and so flushes it, before the rename.
        std::ofstream out(temporary, std::ios::trunc);
        out << "# Settings of this simulated device (upman-device set ROOT KEY VALUE)\n";
        for (const auto& [key, value] : values_) out << key << " = " << value << "\n";
        if (!out) throw std::runtime_error("cannot write " + temporary);
    }
    std::filesystem::rename(temporary, file);
}

std::optional<std::string> DeviceSettings::Get(std::string_view key) const {
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

void DeviceSettings::Set(std::string key, std::string value) {
    values_[std::move(key)] = std::move(value);
}

// Only an absent key gives the fallback; a stored text that is no whole number throws. Unlike
// Number, this checks no range.
long long DeviceSettings::GetNumber(std::string_view key, long long fallback) const {
    const auto value = Get(key);
    if (!value) return fallback;
    std::size_t used = 0;
    long long number = 0;
    try {
        number = std::stoll(*value, &used, 0);
    } catch (const std::exception&) {
        // Sends a failed conversion into the same error as a partly read text.
        used = 0;
    }
    if (used == 0 || used != value->size()) {
        throw std::runtime_error("device setting " + std::string(key) + " = '" + *value +
                                 "' is not a whole number");
    }
    return number;
}

long long DeviceSettings::Number(const DeviceSetting& setting) const {
    const auto value = Get(setting.key);
    // The default takes the same path as a stored value, so a default outside its kind's range
    // would throw as well.
    return ParseWholeSetting(setting, value ? *value : setting.defaultValue);
}

bool DeviceSettings::CutLosesUnflushed() const {
    const auto value = Get(setting::POWER_CUT_MODE.key);
    // This view points into value or the table, so value has to live until the return.
    const std::string_view mode =
        value ? std::string_view(*value) : setting::POWER_CUT_MODE.defaultValue;
    if (!IsValidSettingValue(setting::POWER_CUT_MODE, mode))
        throw BadValue(setting::POWER_CUT_MODE, mode);
    return mode == CUT_LOSES_UNFLUSHED;
}

int DeviceSettings::ScreenWidth() const {
    return static_cast<int>(Number(setting::SCREEN_WIDTH));
}

int DeviceSettings::ScreenHeight() const {
    return static_cast<int>(Number(setting::SCREEN_HEIGHT));
}

double DeviceSettings::TimeScale() const {
    // The environment variable goes before the file. Set but empty, it is an error and not a
    // return to the file's value.
    if (const char* fromEnvironment = std::getenv("UPMAN_TIME_SCALE")) {
        try {
            return ParseScaleSetting(setting::TIME_SCALE, fromEnvironment);
        } catch (const std::runtime_error&) {
            // Thrown anew under the variable's name, because the caught message would blame the
            // settings key.
            throw std::runtime_error("UPMAN_TIME_SCALE = '" + std::string(fromEnvironment) +
                                     "' is not " +
                                     std::string(SettingKindWants(SettingKind::SCALE)));
        }
    }
    const auto fromFile = Get(setting::TIME_SCALE.key);
    return ParseScaleSetting(setting::TIME_SCALE,
                             fromFile ? *fromFile : setting::TIME_SCALE.defaultValue);
}

const DeviceSetting* FindDeviceSetting(std::string_view key) {
    for (const DeviceSetting* known : DEVICE_SETTINGS) {
        if (known->key == key) return known;
    }
    return nullptr;
}

std::string_view SettingKindWants(SettingKind kind) {
    switch (kind) {
        case SettingKind::SCALE:
            return "a number greater than 0";
        case SettingKind::SCREEN_SIDE:
            return "a whole number from 64 to 8192";
        case SettingKind::CUT_MODE:
            return "keep-unflushed or lose-unflushed";
        case SettingKind::WHOLE_NUMBER:
            // Leaves the switch for the closing return, which also serves values outside the
            // enumeration.
            break;
    }
    return "a whole number from 0 to 4294967295";
}

bool IsValidSettingValue(const DeviceSetting& setting, std::string_view text) {
    if (setting.kind == SettingKind::SCALE) return Scale(text).has_value();
    if (setting.kind == SettingKind::CUT_MODE) {
        return text == CUT_KEEPS_UNFLUSHED || text == CUT_LOSES_UNFLUSHED;
    }
    const auto number = WholeNumber(text);
    return number && InRange(setting.kind, *number);
}

long long ParseWholeSetting(const DeviceSetting& setting, std::string_view text) {
    const auto number = WholeNumber(text);
    // A SCALE or CUT_MODE setting is refused even if its text reads as a number, so a setting
    // passed to the wrong parser throws. The test of number comes before InRange reads it.
    if (setting.kind == SettingKind::SCALE || setting.kind == SettingKind::CUT_MODE || !number ||
        !InRange(setting.kind, *number)) {
        throw BadValue(setting, text);
    }
    return *number;
}

double ParseScaleSetting(const DeviceSetting& setting, std::string_view text) {
    const auto scale = Scale(text);
    if (setting.kind != SettingKind::SCALE || !scale) throw BadValue(setting, text);
    return *scale;
}

std::string DeviceSettingNames() {
    std::string names;
    for (const DeviceSetting* known : DEVICE_SETTINGS) {
        if (!names.empty()) names += ", ";
        names += known->key;
    }
    return names;
}

std::string DeviceSettingsHelp() {
    std::size_t width = 0;
    // The widest key has to be known before the first row is written.
    for (const DeviceSetting* known : DEVICE_SETTINGS) width = std::max(width, known->key.size());
    std::string text;
    for (const DeviceSetting* known : DEVICE_SETTINGS) {
        text += "  ";
        text += known->key;
        // Pads to a common column: with a widest key of 10, a key of 4 gets 10 + 2 - 4 = 8 spaces.
        text.append(width + 2 - known->key.size(), ' ');
        text += known->help;
        text += " (default ";
        text += known->defaultValue;
        text += ")\n";
    }
    return text;
}

std::string DeviceSettingsMarkdown() {
    std::string text = "| key | default | effect |\n|---|---|---|\n";
    // The table's texts go in as they are, so they must stay free of '|' and line breaks, which
    // would split a row.
    for (const DeviceSetting* known : DEVICE_SETTINGS) {
        text += "| `";
        text += known->key;
        text += "` | ";
        text += known->defaultValue;
        text += " | ";
        text += known->help;
        text += " |\n";
    }
    return text;
}

}  // namespace upman::formats
