// A USB drive that carries (or lacks) an update.config, and loads of it through the service's
// reader. Every load checks that no handle stays open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/update_config.h"

namespace upman::test {

/// A file of tests/fixtures/config.
inline std::filesystem::path ConfigFixture(const std::string& name) {
    return std::filesystem::path(UPMAN_SOURCE_DIR) / "tests" / "fixtures" / "config" / name;
}

class ConfigDrive {
  public:
    ConfigDrive();
    ~ConfigDrive();

    /// Puts a copy of file on the drive as update.config.
    void PutFile(const std::filesystem::path& file);
    /// Puts these bytes on the drive as update.config.
    void PutBytes(std::vector<std::uint8_t> content);
    /// Leaves the drive without update.config.
    void RemoveFile();
    /// Makes update.config a folder.
    void PutFolder();

    /// LoadUpdateConfig on "\hdd\update.config".
    bool Load(UpdateConfig& config);
    /// PutFile, then Load.
    bool Load(const std::filesystem::path& file, UpdateConfig& config);

    /// Bytes the loads have read from the drive so far.
    [[nodiscard]] std::uint64_t BytesRead() const;
    /// Everything written to the debug output so far.
    [[nodiscard]] std::string DebugLines() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace upman::test
