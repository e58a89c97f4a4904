// The simulated kernel's object table.
#include "host/kernel_objects.h"

namespace upman::host {

platform::HANDLE HandleTable::Add(std::shared_ptr<KernelObject> object) {
    std::lock_guard lock(mutex_);
    const std::uintptr_t value = next_;
    // Values run 0x100, 0x104 and on; Close never winds the counter back.
    next_ += 4;
    objects_.emplace(value, std::move(object));
    return platform::HANDLE{value};
}

bool HandleTable::Close(platform::HANDLE handle) {
    std::lock_guard lock(mutex_);
    // If this was the last reference, the object's destructor runs under mutex_, so it must not
    // call this table.
    return objects_.erase(static_cast<std::uintptr_t>(handle)) > 0;
}

std::size_t HandleTable::OpenCount() const {
    std::lock_guard lock(mutex_);
    return objects_.size();
}

}  // namespace upman::host
