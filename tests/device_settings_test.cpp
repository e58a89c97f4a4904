// The device's settings table: the values each kind takes, the defaults readers fall back on,
// and the README's table, which must be the one the table makes.
#include "formats/device_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host/device_root.h"
#include "host/host_flash.h"
#include "support/test_platform.h"

namespace upman {
namespace {

// One row of the value check. The name becomes the suffix of the generated test, so it must be
// unique and made of letters and digits that googletest accepts.
struct ValueCase {
    const char* name;
    std::string_view key;
    std::string value;
    bool valid;
};

class SettingValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(SettingValueTest, IsCheckedByItsKind) {
    // The lookup returns a pointer, and the assertion ends the test on null, so a misspelled key
    // in a row fails here instead of being dereferenced below.
    const formats::DeviceSetting* setting = formats::FindDeviceSetting(GetParam().key);
    ASSERT_NE(setting, nullptr);
    EXPECT_EQ(formats::IsValidSettingValue(*setting, GetParam().value), GetParam().valid);
}

// Limits are pinned from both sides where a mistake by one would matter: 4294967295 is the largest
// 32-bit value and passes, 4294967296 fails; a screen side of 64 passes, 63 fails.
const ValueCase VALUE_CASES[] = {
    {"WholeNumber", "flash.fail_write", "3", true},
    {"HexadecimalNumber", "flash.fail_geometry", "0x1F", true},
    {"LargestWholeNumber", "flash.total_sectors", "4294967295", true},
    {"WholeNumberBeyond32Bits", "flash.total_sectors", "4294967296", false},
    {"NegativeWholeNumber", "msp430.fail_code", "-1", false},
    {"WordForNumber", "wceload.hang", "yes", false},
    {"TrailingText", "msp430.port", "2x", false},
    {"EmptyNumber", "power.cut_after_writes", "", false},
    {"SmallestScreenSide", "screen.width", "64", true},
    {"ScreenSideTooSmall", "screen.height", "63", false},
    {"ScreenSideTooLarge", "screen.width", "8193", false},
    {"FractionalScale", "time.scale", "0.01", true},
    {"ZeroScale", "time.scale", "0", false},
    {"NegativeScale", "time.scale", "-1", false},
    {"InfiniteScale", "time.scale", "inf", false},
    {"NotANumberScale", "time.scale", "nan", false},
    {"CutModeLosing", "power.cut_mode", "lose-unflushed", true},
    {"CutModeKeeping", "power.cut_mode", "keep-unflushed", true},
    {"CutModeOtherWord", "power.cut_mode", "lose", false},
    {"CutModeNumber", "power.cut_mode", "1", false},
};
INSTANTIATE_TEST_SUITE_P(Settings, SettingValueTest, ::testing::ValuesIn(VALUE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceSettingsTable, ReadersFallBackOnTheTablesDefaults) {
    test::TempFolder folder;
    std::filesystem::create_directories(folder.Path() / ".device");
    const host::DeviceRoot root(folder.Path());
    const formats::FlashSettings flash = formats::FlashSettings::Load(root.Settings());
    // The table keeps defaults as text, so the number is turned into decimal text before
    // comparing. A default written in hexadecimal would fail here even if its value were equal.
    EXPECT_EQ(std::to_string(flash.bytesPerSector),
              formats::setting::FLASH_SECTOR_SIZE.defaultValue);
    EXPECT_EQ(std::to_string(flash.totalSectors),
              formats::setting::FLASH_TOTAL_SECTORS.defaultValue);
    EXPECT_EQ(std::to_string(root.Settings().ScreenWidth()),
              formats::setting::SCREEN_WIDTH.defaultValue);
    EXPECT_EQ(root.Settings().Number(formats::setting::POWER_CUT_AFTER_WRITES), 0);
}

TEST(DeviceSettingsTable, AValueOfTheWrongKindNamesItsSetting) {
    formats::DeviceSettings settings;
    // Setting a value of the wrong kind is expected to go through, as this call stands outside the
    // try block; the refusal must come when the number is read.
    settings.Set("msp430.port", "-2");
    try {
        (void)settings.Number(formats::setting::MSP430_PORT);
        // Reached only if the read returns instead of throwing.
        FAIL() << "a negative port was read";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("msp430.port"), std::string::npos) << error.what();
    }
}

TEST(DeviceSettingsTable, EveryKeyIsListedOnce) {
    for (const formats::DeviceSetting* setting : formats::DEVICE_SETTINGS) {
        // Comparing addresses, not keys, is what finds duplicates: with two entries under one key,
        // the lookup can return only one of them, so the other fails.
        EXPECT_EQ(formats::FindDeviceSetting(setting->key), setting) << setting->key;
        EXPECT_TRUE(formats::IsValidSettingValue(*setting, setting->defaultValue)) << setting->key;
    }
}

TEST(DeviceSettingsTable, TheReadmeShowsTheTable) {
    std::ifstream in(std::string(UPMAN_SOURCE_DIR) + "/README.md");
    std::stringstream readme;
    readme << in.rdbuf();
    // The match is on exact text, so a difference in spacing fails too. A README that cannot be
    // opened leaves the text empty and also ends up here.
    EXPECT_NE(readme.str().find(formats::DeviceSettingsMarkdown()), std::string::npos)
        << "README.md should hold this table:\n"
        << formats::DeviceSettingsMarkdown();
}

}  // namespace
}  // namespace upman
