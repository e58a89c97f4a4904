// Fuzz target of the update.config reader: any bytes, as a drive could bring them, through the
// parse and the walk, then checks on the record that every later step relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "config/config_reader.h"
#include "host/host_com.h"
#include "tools/config_report.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

void CheckSection(const upman::UpdateSection& section) {
    Check(section.extraappcount >= 0 &&
          section.extraappcount <= static_cast<std::int32_t>(upman::EXTRA_APP_SLOTS));
    for (const auto& slot : section.extraappname) Check(slot.Size() < upman::platform::MAX_PATH);
}

/// A record that was not loaded must be exactly the defaults: no half-read configuration.
void CheckDefaults(const upman::UpdateConfig& config) {
    Check(config.title.Empty() && config.removetext.Empty());
    Check(config.titlesize == 14 && config.removetextsize == 14);
    Check(config.width == 0 && config.height == 0 && config.FullScreen == 0);
    for (const auto* section : {&config.ui, &config.io, &config.os}) {
        Check(section->updatefilename.Empty() && section->extraappcount == 0);
        Check(section->textsize == 12 && section->port == 1 && section->forceupdate == 0);
    }
    Check(config.CopyFile.empty() && config.CopyDir.empty() && config.DeleteFile.empty() &&
          config.DeleteDir.empty() && config.TestSuite.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static upman::host::HostCom com;
    upman::UpdateConfig config(com);
    const bool loaded = upman::ReadUpdateConfigDocument(std::span(data, size), config);
    for (const auto* section : {&config.ui, &config.io, &config.os}) CheckSection(*section);
    if (!loaded) CheckDefaults(config);
    // The tool prints any record; its escaping must cope with whatever the file held.
    Check(!upman::tools::UpdateConfigJson(config, loaded).empty());
    return 0;
}
