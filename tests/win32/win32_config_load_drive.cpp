// The configuration case table against the Windows backend, run under Wine: the drive is the
// "hdd" folder of a fresh device root in the Windows temporary folder, read through the Win32
// file system with MSXML, on a thread whose COM the record initialises as on the device.
#include <fstream>
#include <mutex>
#include <vector>

#include "config/config_reader.h"
#include "config_load_table.h"
#include "platform/text.h"
#include "win32/temp_folder.h"
#include "win32/win32_com.h"
#include "win32/win32_files.h"

namespace upman::test {
namespace {

/// Keeps what the loads write to the debug output.
class KeptDebugOutput final : public platform::DebugOutput {
  public:
    void NKDbgPrintfW(std::u16string_view text) override {
        const std::lock_guard lock(mutex_);
        text_ += platform::ToUtf8(text);
    }
    [[nodiscard]] std::string Text() const {
        const std::lock_guard lock(mutex_);
        return text_;
    }

  private:
    mutable std::mutex mutex_;
    std::string text_;
};

class Win32ConfigLoadDrive final : public ConfigLoadDrive {
  public:
    Win32ConfigLoadDrive() { std::filesystem::create_directories(root_.Path() / "hdd"); }

    void PutBytes(std::string_view content) override {
        RemoveFile();
        std::ofstream out(File(), std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    void RemoveFile() override { std::filesystem::remove_all(File()); }
    void PutFolder() override {
        RemoveFile();
        std::filesystem::create_directories(File());
    }
    bool Load(UpdateConfig& config) override {
        return LoadUpdateConfig(files_, debug_, config, UPDATE_CONFIG_PATH);
    }
    [[nodiscard]] std::string DebugLines() const override { return debug_.Text(); }
    platform::Com& Com() override { return com_; }

  private:
    [[nodiscard]] std::filesystem::path File() const {
        return root_.Path() / "hdd" / "update.config";
    }

    TempFolder root_;
    win32::Win32FileSystem files_{root_.Path().u16string()};
    KeptDebugOutput debug_;
    win32::Win32Com com_;
};

}  // namespace

std::unique_ptr<ConfigLoadDrive> MakeConfigLoadDrive() {
    return std::make_unique<Win32ConfigLoadDrive>();
}

}  // namespace upman::test
