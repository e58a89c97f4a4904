// The device's settings table: lookup, value checks and the texts made from it.
#include "host/device_settings.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace upman::host {

namespace {

// Base 0 lets the prefix choose the base, so "0x10" gives 16 and "010" gives 8. Empty or
// non-numeric text and a number too big for long long make std::stoll throw; both exceptions
// derive from std::logic_error and end as nullopt.
std::optional<long long> WholeNumber(std::string_view text) {
    const std::string value(text);
    std::size_t used = 0;
    try {
        const long long number = std::stoll(value, &used, 0);
        // std::stoll stops at the first character it cannot use, so "64px" yields 64 with used at
        // 2; comparing with the full length rejects it.
        if (used == value.size()) return number;
    } catch (const std::logic_error&) {
    }
    return std::nullopt;
}

std::optional<double> Scale(std::string_view text) {
    const std::string value(text);
    std::size_t used = 0;
    try {
        const double scale = std::stod(value, &used);
        // std::stod also reads "inf" and "nan", which the finite check turns away.
        if (used == value.size() && std::isfinite(scale) && scale > 0) return scale;
    } catch (const std::logic_error&) {
    }
    return std::nullopt;
}

// Every kind but SCREEN_SIDE gets the unsigned 32-bit range, SCALE included, so callers must deal
// with SCALE themselves. The number stays a long long, so "-1" is refused instead of wrapping to
// 4294967295.
bool InRange(SettingKind kind, long long number) {
    return kind == SettingKind::SCREEN_SIDE ? number >= 64 && number <= 8192
                                            : number >= 0 && number <= 0xFFFFFFFFLL;
}

// Only builds the exception; the caller throws it.
std::runtime_error BadValue(const DeviceSetting& setting, std::string_view text) {
    return std::runtime_error("device setting " + std::string(setting.key) + " = '" +
                              std::string(text) + "' is not " +
                              std::string(SettingKindWants(setting.kind)));
}

}  // namespace

// Keys match exactly, case included; an unknown key gives nullptr.
const DeviceSetting* FindDeviceSetting(std::string_view key) {
    for (const DeviceSetting* known : DEVICE_SETTINGS) {
        if (known->key == key) return known;
    }
    return nullptr;
}

// The phrase completes BadValue's "is not ..." sentence, and its limits must stay in step with
// InRange and Scale.
std::string_view SettingKindWants(SettingKind kind) {
    switch (kind) {
        case SettingKind::SCALE:
            return "a number greater than 0";
        case SettingKind::SCREEN_SIDE:
            return "a whole number from 64 to 8192";
        case SettingKind::WHOLE_NUMBER:
            break;
    }
    return "a whole number from 0 to 4294967295";
}

// Applies the same checks as the two Parse functions, so text accepted here does not throw in the
// one that fits the setting's kind.
bool IsValidSettingValue(const DeviceSetting& setting, std::string_view text) {
    if (setting.kind == SettingKind::SCALE) return Scale(text).has_value();
    const auto number = WholeNumber(text);
    return number && InRange(setting.kind, *number);
}

long long ParseWholeSetting(const DeviceSetting& setting, std::string_view text) {
    const auto number = WholeNumber(text);
    // The test for an empty number must come before InRange, which dereferences it.
    if (setting.kind == SettingKind::SCALE || !number || !InRange(setting.kind, *number)) {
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
    for (const DeviceSetting* known : DEVICE_SETTINGS) width = std::max(width, known->key.size());
    std::string text;
    for (const DeviceSetting* known : DEVICE_SETTINGS) {
        text += "  ";
        text += known->key;
        // Pads to the longest key plus two spaces: with a width of 9, a 5-character key gets 6.
        text.append(width + 2 - known->key.size(), ' ');
        text += known->help;
        text += " (default ";
        text += known->defaultValue;
        text += ")\n";
    }
    return text;
}

// Defaults and help texts go in unescaped, so neither may hold a "|" or a line break, which would
// split the table row.
std::string DeviceSettingsMarkdown() {
    std::string text = "| key | default | effect |\n|---|---|---|\n";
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

}  // namespace upman::host
