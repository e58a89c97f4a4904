// What the configuration case table (config_load_table_test.cpp) runs against: a drive that
// carries, or lacks, an update.config, and the device's reader run on it, on the backend the
// test program is built for: the simulated device and libxml2 in the Linux suite, the Win32 file
// system and MSXML under Wine in the Windows suite.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/update_config.h"
#include "platform/services.h"

namespace upman::test {

class ConfigLoadDrive {
  public:
    virtual ~ConfigLoadDrive() = default;

    /// Puts these bytes on the drive as update.config.
    virtual void PutBytes(std::string_view content) = 0;
    /// Leaves the drive without update.config.
    virtual void RemoveFile() = 0;
    /// Makes update.config a folder.
    virtual void PutFolder() = 0;
    /// LoadUpdateConfig on "\hdd\update.config".
    virtual bool Load(UpdateConfig& config) = 0;
    /// Everything the loads wrote to the debug output, as UTF-8.
    [[nodiscard]] virtual std::string DebugLines() const = 0;
    /// The COM of the backend, for the records of a case.
    virtual platform::Com& Com() = 0;
};

/// A fresh drive of the backend this test program is built for.
std::unique_ptr<ConfigLoadDrive> MakeConfigLoadDrive();

}  // namespace upman::test
