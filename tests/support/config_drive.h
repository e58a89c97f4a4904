// A USB drive that carries (or lacks) an update.config, and loads of it through the service's
// reader on a test device. Every load checks that no file or search stays open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/update_config.h"

namespace upman::test {

class ConfigDrive {
  public:
    ConfigDrive();
    ~ConfigDrive();

    /// Puts a copy of file on the drive as update.config.
    void PutFile(const std::filesystem::path& file);
    /// Puts these bytes on the drive as update.config.
    void PutBytes(const std::vector<std::uint8_t>& content);
    /// Leaves the drive without update.config.
    void RemoveFile();
    /// Makes update.config a folder.
    void PutFolder();

    /// LoadUpdateConfig on "\hdd\update.config".
    bool Load(UpdateConfig& config);
    /// PutFile, then Load.
    bool Load(const std::filesystem::path& file, UpdateConfig& config);

    /// ReadFile calls the loads have made so far.
    [[nodiscard]] int ReadCalls() const;
    /// Everything written to the debug output so far.
    [[nodiscard]] std::string DebugLines() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace upman::test
