// The configuration case table against the simulated device: "\hdd\update.config" on a test
// device, read with libxml2, and no file or search left open after a load.
#include "config_load_table.h"
#include "host/host_com.h"
#include "support/config_drive.h"

namespace upman::test {
namespace {

class HostConfigLoadDrive final : public ConfigLoadDrive {
  public:
    void PutBytes(std::string_view content) override {
        drive_.PutBytes(std::vector<std::uint8_t>(content.begin(), content.end()));
    }
    void RemoveFile() override { drive_.RemoveFile(); }
    void PutFolder() override { drive_.PutFolder(); }
    bool Load(UpdateConfig& config) override { return drive_.Load(config); }
    [[nodiscard]] std::string DebugLines() const override { return drive_.DebugLines(); }
    platform::Com& Com() override { return com_; }

  private:
    ConfigDrive drive_;
    host::HostCom com_;
};

}  // namespace

std::unique_ptr<ConfigLoadDrive> MakeConfigLoadDrive() {
    return std::make_unique<HostConfigLoadDrive>();
}

}  // namespace upman::test
