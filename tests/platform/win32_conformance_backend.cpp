// The conformance table against the Win32 file system, run under Wine: the device root is a
// fresh folder of the Windows temporary folder.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_system_conformance.h"
#include "win32/win32_files.h"

namespace upman::test {
namespace {

std::filesystem::path FreshFolder() {
    static std::atomic<int> next{0};
    const auto base = std::filesystem::temp_directory_path() / "upman-conformance";
    for (;;) {
        auto folder = base / std::to_string(next++);
        if (std::filesystem::create_directories(folder)) return folder;
    }
}

class Win32Backend : public ConformanceBackend {
  public:
    Win32Backend() : folder_(FreshFolder()), files_(folder_.u16string()) {
        std::filesystem::create_directory(folder_ / "work");
    }
    ~Win32Backend() override {
        // Read-only entries are made writable first, or Windows refuses to delete them.
        std::error_code error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_, error)) {
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::add, error);
        }
        std::filesystem::remove_all(folder_, error);
    }
    platform::FileSystem& Files() override { return files_; }
    [[nodiscard]] std::u16string Base() const override { return u"\\work"; }

  private:
    std::filesystem::path folder_;
    win32::Win32FileSystem files_;
};

}  // namespace

FileSystemBackend CurrentBackend() {
    // The Wine launcher says whether the Unix user behind Wine is root; Windows cannot tell.
    const char* asRoot = std::getenv("UPMAN_WINE_AS_ROOT");
    return asRoot != nullptr && std::string_view(asRoot) == "1" ? FileSystemBackend::WINE_AS_ROOT
                                                                : FileSystemBackend::WINE;
}

std::unique_ptr<ConformanceBackend> MakeConformanceBackend() {
    return std::make_unique<Win32Backend>();
}

}  // namespace upman::test
