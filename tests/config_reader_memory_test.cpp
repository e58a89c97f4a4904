// The reader when libxml2 runs out of memory at any one of its allocations: the load fails
// cleanly (record at its defaults, nothing leaked, no crash) or succeeds whole.
#include <gtest/gtest.h>
#include <libxml/xmlmemory.h>

#include <cstdlib>
#include <cstring>

#include "config/config_reader.h"
#include "host/host_com.h"
#include "support/config_drive.h"
#include "support/config_fixtures.h"
#include "tools/config_report.h"

namespace upman {
namespace {

/// Allocations libxml2 may still make before one fails; negative means no limit.
long allocationsLeft = -1;
bool allocationFailed = false;

bool Allow() {
    if (allocationsLeft == 0) {
        allocationFailed = true;
        return false;
    }
    if (allocationsLeft > 0) --allocationsLeft;
    return true;
}

void* LimitedMalloc(std::size_t size) {
    return Allow() ? std::malloc(size) : nullptr;
}
void* LimitedRealloc(void* block, std::size_t size) {
    return Allow() ? std::realloc(block, size) : nullptr;
}
char* LimitedStrdup(const char* text) {
    if (!Allow()) return nullptr;
    const std::size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

/// Routes libxml2's allocations through the limited functions while it lives. They use the C
/// heap like libxml2's own, so blocks from before and after mix safely.
class LimitedXmlMemory {
  public:
    LimitedXmlMemory() {
        xmlMemGet(&free_, &malloc_, &realloc_, &strdup_);
        xmlMemSetup(std::free, LimitedMalloc, LimitedRealloc, LimitedStrdup);
    }
    ~LimitedXmlMemory() {
        xmlMemSetup(free_, malloc_, realloc_, strdup_);
        allocationsLeft = -1;
    }
    LimitedXmlMemory(const LimitedXmlMemory&) = delete;
    LimitedXmlMemory& operator=(const LimitedXmlMemory&) = delete;

  private:
    xmlFreeFunc free_ = nullptr;
    xmlMallocFunc malloc_ = nullptr;
    xmlReallocFunc realloc_ = nullptr;
    xmlStrdupFunc strdup_ = nullptr;
};

TEST(ConfigReaderMemory, NoParserLeavesTheRecordAsItWasAndSaysSo) {
    host::HostCom com;
    test::ConfigDrive drive;
    UpdateConfig config(com);
    ASSERT_TRUE(drive.Load(test::ConfigFixture("previous.config"), config));
    const std::string previousJson = tools::UpdateConfigJson(config, false);
    drive.PutFile(test::ConfigFixture("complete.config"));

    bool loaded = true;
    {
        const LimitedXmlMemory limited;
        allocationsLeft = 0;
        loaded = drive.Load(config);
    }

    EXPECT_FALSE(loaded);
    EXPECT_EQ(tools::UpdateConfigJson(config, false), previousJson);
    EXPECT_EQ(drive.DebugLines(), "Failed to create XML instance!\r\n");
}

class ConfigReaderMemory : public testing::TestWithParam<const char*> {};

TEST_P(ConfigReaderMemory, EveryFailedAllocationGivesAFailedLoadOrAWholeOne) {
    host::HostCom com;
    test::ConfigDrive drive;
    UpdateConfig whole(com);
    ASSERT_TRUE(drive.Load(test::ConfigFixture(GetParam()), whole));
    const std::string wholeJson = tools::UpdateConfigJson(whole, true);
    const std::string defaultsJson = tools::UpdateConfigJson(UpdateConfig(com), false);

    const LimitedXmlMemory limited;
    int failedLoads = 0;
    for (long limit = 0;; ++limit) {
        SCOPED_TRACE(limit);
        UpdateConfig config(com);
        allocationsLeft = limit;
        allocationFailed = false;
        const bool loaded = drive.Load(config);
        allocationsLeft = -1;
        if (loaded) {
            EXPECT_EQ(tools::UpdateConfigJson(config, true), wholeJson);
        } else {
            ++failedLoads;
            EXPECT_EQ(tools::UpdateConfigJson(config, false), defaultsJson);
        }
        if (!allocationFailed) {
            EXPECT_TRUE(loaded);
            break;
        }
    }
    // Each of the file's many allocations has been made to fail once.
    EXPECT_GT(failedLoads, 20);
}

// UTF-16 and windows-1252 files go through libxml2's encoding conversion, which allocates too.
INSTANTIATE_TEST_SUITE_P(Files, ConfigReaderMemory,
                         testing::Values("complete.config", "encoding_utf16le_bom.config",
                                         "encoding_windows1252.config"),
                         [](const auto& info) {
                             std::string name = info.param;
                             return name.substr(0, name.find('.'));
                         });

}  // namespace
}  // namespace upman
