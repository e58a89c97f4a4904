// The Windows implementations of the device's services, put together.
#include "win32/win32_platform.h"

#include <utility>

namespace upman::win32 {

namespace {

/// The Windows path of a device path as UTF-16, or nothing when the device refuses the path (the
/// last error is then set).
std::optional<std::u16string> PlacedPath(const Win32FileSystem& files,
                                         std::u16string_view devicePath) {
    const auto placed = files.WindowsPath(devicePath);
    if (!placed) return std::nullopt;
    return std::u16string(reinterpret_cast<const char16_t*>(placed->data()), placed->size());
}

}  // namespace

platform::DWORD DeviceVersionInfo::GetFileVersionInfoSizeW(std::u16string_view path,
                                                           platform::DWORD* handle) {
    const auto placed = PlacedPath(files_, path);
    if (!placed) return 0;
    return system_.GetFileVersionInfoSizeW(*placed, handle);
}

platform::BOOL DeviceVersionInfo::GetFileVersionInfoW(std::u16string_view path,
                                                      platform::DWORD handle, platform::DWORD size,
                                                      void* data) {
    const auto placed = PlacedPath(files_, path);
    if (!placed) return platform::FALSE;
    return system_.GetFileVersionInfoW(*placed, handle, size, data);
}

Win32Platform::Win32Platform(std::u16string deviceRoot)
    : root_(std::move(deviceRoot)),
      files_(root_),
      debug_(root_.empty() ? std::u16string() : DebugLogOf(root_)),
      clock_(TimeScaleFromEnvironment(!root_.empty())),
      queues_(files_),
      processes_(files_, root_),
      devices_(files_),
      libraries_(files_),
      versions_(files_),
      platform_{files_, windows_,   messages_, clock_,     debug_,    threads_,   queues_,
                com_,   processes_, devices_,  libraries_, versions_, signatures_} {
    // What the real window shows is also kept as text in the device folder, as the simulated
    // device keeps its screen.
    if (!root_.empty()) windows_.RecordDrawnTexts(StateFileOf(root_, u"drawn-texts.log"));
    SetRebootsSimulatedDevice(!root_.empty());
}

}  // namespace upman::win32
