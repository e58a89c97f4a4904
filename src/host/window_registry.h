// Top-level windows of other device processes. The device's FindWindowW finds a window of any
// process; on the host each process that shows one leaves a file in "<root>/.device/windows/"
// for as long as the window exists, and holds a lock on it while it runs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "host/device_root.h"

namespace upman::host {

/// A window announced to the device's other processes while this object lives.
class PublishedWindow {
  public:
    PublishedWindow(const DeviceRoot& device, std::u16string_view className,
                    std::u16string_view windowName);
    ~PublishedWindow();
    PublishedWindow(const PublishedWindow&) = delete;
    PublishedWindow& operator=(const PublishedWindow&) = delete;

  private:
    std::filesystem::path file_;
    /// The file, open and locked for as long as the window exists.
    int fd_ = -1;
};

/// Whether a live process other than this one has a window whose class and name match (a null
/// argument matches any). A window counts only while its file is locked by the process that
/// published it; other entries (of processes that have ended, links, anything but a file)
/// are cleaned away.
bool FindPublishedWindow(const DeviceRoot& device, const char16_t* className,
                         const char16_t* windowName);

}  // namespace upman::host
