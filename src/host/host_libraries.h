// Dynamic libraries on the host: a device library is a shared object at its device path; a
// built-in module (a system library the host provides itself) is a table of entry points.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "host/device_root.h"
#include "platform/devices.h"

namespace upman::host {

class HostLibraries : public platform::Libraries {
  public:
    explicit HostLibraries(const DeviceRoot& root) : root_(root) {}
    ~HostLibraries() override;
    HostLibraries(const HostLibraries&) = delete;
    HostLibraries& operator=(const HostLibraries&) = delete;

    /// Makes LoadLibraryW of a path whose last component is name (ignoring case, in any
    /// folder) return a module with these entry points, as the device's system libraries
    /// are found by name.
    void AddBuiltInModule(std::u16string name, std::map<std::u16string, platform::FARPROC> exports);

    /// A device path resolves inside the device root and is opened with dlopen; a path that
    /// does not resolve, a missing file and a file that is no shared object all fail with
    /// ERROR_MOD_NOT_FOUND (dlopen's reason goes to stderr).
    platform::HMODULE LoadLibraryW(std::u16string_view path) override;
    platform::FARPROC GetProcAddressW(platform::HMODULE module, std::u16string_view name) override;
    platform::BOOL FreeLibrary(platform::HMODULE module) override;

  private:
    struct Module {
        void* shared = nullptr;  // dlopen's handle, or null for a built-in module
        const std::map<std::u16string, platform::FARPROC>* exports = nullptr;
        int references = 0;
    };

    const DeviceRoot& root_;
    std::mutex mutex_;
    std::map<std::u16string, std::map<std::u16string, platform::FARPROC>> builtIns_;
    std::map<std::uintptr_t, Module> modules_;
    std::uintptr_t next_ = 0x10000;
};

}  // namespace upman::host
