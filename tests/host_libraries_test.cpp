// Device libraries on the host: shared objects at device paths, and built-in modules.
#include "host/host_libraries.h"

#include <gtest/gtest.h>

#include <fstream>

#include "host/bsl_install.h"
#include "support/test_platform.h"

namespace upman {
namespace {

// Shared by the whole test binary and not reset, so the exact count of 1 below holds because one
// test calls the entry, once.
std::int32_t builtInCalls = 0;
void BuiltInEntry() {
    ++builtInCalls;
}

class HostLibrariesTest : public ::testing::Test {
  protected:
    // Both later members are built from the ones declared before them, so the declaration order
    // folder, root, libraries has to stay.
    HostLibrariesTest() : root(folder.Path()), libraries(root) {}

    test::TempFolder folder;
    host::DeviceRoot root;
    host::HostLibraries libraries;
};

struct LoadFailureCase {
    const char* name;
    const char16_t* path;
};

class HostLibrariesLoadFailureTest : public HostLibrariesTest,
                                     public ::testing::WithParamInterface<LoadFailureCase> {};

TEST_P(HostLibrariesLoadFailureTest, FailsWithModuleNotFound) {
    // Made for every case: "Missing" needs the folder to exist so that just the file is absent,
    // and "NotALibrary" needs the text file.
    std::filesystem::create_directories(folder.Path() / "Nand Flash");
    std::ofstream(folder.Path() / "Nand Flash" / "text.dll") << "not a library";
    ::testing::internal::CaptureStderr();
    // Standard error is captured around the load and thrown away, which keeps output about an
    // expected failure out of the test log.
    EXPECT_EQ(libraries.LoadLibraryW(GetParam().path), platform::NULL_MODULE);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_MOD_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, HostLibrariesLoadFailureTest,
    ::testing::Values(LoadFailureCase{"Missing", u"\\Nand Flash\\missing.dll"},
                      LoadFailureCase{"MissingFolder", u"\\Nowhere\\missing.dll"},
                      LoadFailureCase{"NotALibrary", u"\\Nand Flash\\text.dll"},
                      LoadFailureCase{"OutsideTheRoot", u"\\..\\etc\\libc.so.6"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostLibrariesTest, FindsEntryPointsByTheirWideNamesAndCountsReferences) {
    host::InstallBootStrapLoader(root, UPMAN_MSP430_BSL);
    // The two loads spell the folder in different case and still have to give one module handle.
    const auto first = libraries.LoadLibraryW(u"\\nand flash\\msp430_bsl.dll");
    const auto second = libraries.LoadLibraryW(u"\\Nand Flash\\msp430_bsl.dll");
    ASSERT_NE(first, platform::NULL_MODULE);
    EXPECT_EQ(first, second);
    EXPECT_NE(libraries.GetProcAddressW(first, u"MSP430BSL_Update"), nullptr);
    EXPECT_EQ(libraries.GetProcAddressW(first, u"MSP430BSL_Erase"), nullptr);
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_PROC_NOT_FOUND);

    // Two loads need two frees: after the first the module still resolves names, after the second
    // its handle is invalid, so a third free fails.
    EXPECT_TRUE(libraries.FreeLibrary(first));
    EXPECT_NE(libraries.GetProcAddressW(second, u"MSP430BSL_SetPort"), nullptr);
    EXPECT_TRUE(libraries.FreeLibrary(second));
    EXPECT_FALSE(libraries.FreeLibrary(second));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_HANDLE);
}

TEST_F(HostLibrariesTest, ABuiltInModuleIsFoundByNameInAnyFolder) {
    // Registered by bare name; the load below finds it with another case and a folder this test
    // never creates.
    libraries.AddBuiltInModule(u"coredll.dll", {{u"Entry", &BuiltInEntry}});
    const auto module = libraries.LoadLibraryW(u"\\Windows\\COREDLL.DLL");
    ASSERT_NE(module, platform::NULL_MODULE);
    const auto entry = libraries.GetProcAddressW(module, u"Entry");
    ASSERT_NE(entry, nullptr);
    // Calling through the returned pointer shows that it is the registered function and not just
    // some non-null address.
    entry();
    EXPECT_EQ(builtInCalls, 1);
    EXPECT_EQ(libraries.GetProcAddressW(module, u"Other"), nullptr);
    EXPECT_TRUE(libraries.FreeLibrary(module));
}

}  // namespace
}  // namespace upman
