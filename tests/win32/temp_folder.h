// A fresh folder of the Windows temporary folder for one test, removed at the end.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace upman::test {

class TempFolder {
  public:
    TempFolder() {
        static int next = 0;
        const auto base = std::filesystem::temp_directory_path() / "upman-win32-test";
        do path_ = base / std::to_string(next++);
        while (!std::filesystem::create_directories(path_));
    }
    ~TempFolder() {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    [[nodiscard]] const std::filesystem::path& Path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace upman::test
