// The conformance table against the simulated device's file system on Linux.
#include <filesystem>

#include "host/host_files.h"
#include "host/kernel_objects.h"
#include "platform/file_system_conformance.h"
#include "support/temp_device.h"

namespace upman::test {
namespace {

class HostBackend : public ConformanceBackend {
  public:
    // Makes the "work" folder that Base() names, so it is there before a case opens a file in it.
    HostBackend() { std::filesystem::create_directory(root_.Path() / "work"); }
    platform::FileSystem& Files() override { return files_; }
    [[nodiscard]] std::u16string Base() const override { return u"\\work"; }

  private:
    // Members are built in declaration order: files_ is made from root_ and handles_, so it stays
    // last and is destroyed first.
    TempDeviceRoot root_;
    host::HandleTable handles_;
    host::HostFileSystem files_{root_.Device(), handles_};
};

}  // namespace

FileSystemBackend CurrentBackend() {
    return FileSystemBackend::HOST;
}

std::unique_ptr<ConformanceBackend> MakeConformanceBackend() {
    return std::make_unique<HostBackend>();
}

}  // namespace upman::test
