// The simulated kernel's object table: every HANDLE the host hands out (files, searches,
// devices, threads, processes, queues) names one entry here.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/types.h"

namespace upman::host {

/// Anything a HANDLE can stand for. Closing the handle drops the table's reference.
class KernelObject {
  public:
    virtual ~KernelObject() = default;
};

/// A device opened with CreateFileW by its name ("DSK1:"); its driver answers the I/O
/// controls. Reads and writes fail unless a driver supports them.
class DeviceFile : public KernelObject {
  public:
    virtual platform::BOOL IoControl(platform::DWORD code, const void* in, platform::DWORD inSize,
                                     void* out, platform::DWORD outSize,
                                     platform::DWORD* returned) = 0;
};

class HandleTable {
  public:
    /// Adds the object and returns its new handle; handle values are never reused.
    platform::HANDLE Add(std::shared_ptr<KernelObject> object);

    /// The object behind handle if it is of type T, else nullptr.
    template <typename T>
    std::shared_ptr<T> Get(platform::HANDLE handle) const {
        std::lock_guard lock(mutex_);
        const auto found = objects_.find(static_cast<std::uintptr_t>(handle));
        if (found == objects_.end()) return nullptr;
        return std::dynamic_pointer_cast<T>(found->second);
    }

    /// Removes the handle; false when it was not open.
    bool Close(platform::HANDLE handle);

    /// Removes the handle only if it names an object of type T.
    template <typename T>
    bool CloseOf(platform::HANDLE handle) {
        std::lock_guard lock(mutex_);
        const auto found = objects_.find(static_cast<std::uintptr_t>(handle));
        if (found == objects_.end() || !std::dynamic_pointer_cast<T>(found->second)) return false;
        objects_.erase(found);
        return true;
    }

    [[nodiscard]] std::size_t OpenCount() const;

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects_;
    std::uintptr_t next_ = 0x100;
};

}  // namespace upman::host
