// The update.config reader on the simulated device, where it needs the device's own drive: the
// size limit is kept without reading the file. The table of fixture files that both suites run
// is config_load_table_test.cpp.
#include "config/config_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_com.h"
#include "support/config_drive.h"
#include "support/config_fixtures.h"

namespace upman {
namespace {

TEST(LoadUpdateConfig, FileOverTheSizeLimitFailsWithoutBeingRead) {
    // A valid document padded with comments (libxml2 limits the size of one node): only the
    // file's size is wrong.
    const std::string head = "<update><title>big</title>";
    const std::string comment = "<!--" + std::string(1017, 'x') + "-->";
    const std::string tail = "</update>";
    for (const std::size_t size : {xml::MAX_DOCUMENT_BYTES, xml::MAX_DOCUMENT_BYTES + 1}) {
        SCOPED_TRACE(size);
        std::string text = head;
        while (text.size() + comment.size() + tail.size() <= size) text += comment;
        text.append(size - text.size() - tail.size(), ' ');
        text += tail;
        std::vector<std::uint8_t> content(text.begin(), text.end());
        test::ConfigDrive drive;
        host::HostCom com;
        UpdateConfig config(com);
        ASSERT_TRUE(drive.Load(test::ConfigFixture("previous.config"), config));
        const int before = drive.ReadCalls();
        drive.PutBytes(content);

        const bool loaded = drive.Load(config);

        const bool fits = size <= xml::MAX_DOCUMENT_BYTES;
        EXPECT_EQ(loaded, fits);
        EXPECT_EQ(config.title.View(), fits ? u"big" : u"");
        EXPECT_TRUE(config.TestSuite.empty());
        // An oversized file is refused by its size alone.
        EXPECT_EQ(drive.ReadCalls() > before, fits);
    }
}

}  // namespace
}  // namespace upman
