// upman-device set: writes one setting of a device, checked against the settings table.
#include <iostream>

#include "formats/device_settings.h"
#include "host/device_root.h"
#include "host/state_file.h"
#include "sim/device_command.h"

namespace upman::sim {

// Puts every setting through one check: the key must be in the settings table and the value must
// fit that entry's kind. SplitSetting cuts KEY=VALUE text and runs the check without writing
// anything. WriteSetting checks again, then loads the stored settings, changes one and saves them
// all, and Set confirms the result on standard output. Refused input leaves as UsageError, which
// main turns into exit code 2.
void CheckSetting(const std::string& key, const std::string& value) {
    const formats::DeviceSetting* found = formats::FindDeviceSetting(key);
    if (found == nullptr) {
        throw UsageError("unknown setting '" + key + "'; the known ones are " +
                         formats::DeviceSettingNames());
    }
    if (!formats::IsValidSettingValue(*found, value)) {
        throw UsageError(key + " wants " + std::string(formats::SettingKindWants(found->kind)) +
                         ", not '" + value + "'");
    }
}

std::pair<std::string, std::string> SplitSetting(const std::string& text) {
    const auto equals = text.find('=');
    if (equals == std::string::npos) throw UsageError("--set wants KEY=VALUE, not '" + text + "'");
    // Only the first '=' separates, so A=B=C gives key A and value B=C.
    std::pair<std::string, std::string> setting{text.substr(0, equals), text.substr(equals + 1)};
    CheckSetting(setting.first, setting.second);
    return setting;
}

void WriteSetting(const std::filesystem::path& root, const std::string& key,
                  const std::string& value) {
    RequireDevice(root);
    CheckSetting(key, value);
    formats::DeviceSettings settings;
    try {
        const auto text = host::ReadStateFile(SettingsFile(root));
        // Without any text the default-constructed settings are kept, and the save below writes
        // them with this one key set.
        if (text) settings = formats::DeviceSettings::Parse(*text, SettingsFile(root));
    } catch (const host::UnsafeStateFile& error) {
        throw UsageError(error.what());
    } catch (const std::runtime_error& error) {
        throw UsageError(std::string(error.what()) + "; fix or remove that line");
    }
    settings.Set(key, value);
    // Outside the try, so a failed save is not reported as a faulty line.
    settings.Save(SettingsFile(root));
}

int Set(const std::filesystem::path& root, const std::string& key, const std::string& value) {
    WriteSetting(root, key, value);
    std::cout << key << " = " << value << "\n";
    return 0;
}

}  // namespace upman::sim
