// A handle that closes itself: the file, device or search it names is closed through the
// interface that handed it out, on every path out of the scope that owns it.
#pragma once

#include <utility>

#include "platform/files.h"
#include "platform/types.h"

namespace upman::platform {

/// Owns one HANDLE of Owner, closed with Owner's Close operation (CloseHandle, FindClose...).
/// Move-only. Where the moment of closing matters, Close() closes early and reports how it went;
/// the destructor is then only the fallback.
template <class Owner, BOOL (Owner::*CLOSE)(HANDLE)>
class OwnedHandle {
  public:
    OwnedHandle() = default;
    OwnedHandle(Owner& owner, HANDLE handle) : owner_(&owner), handle_(handle) {}
    ~OwnedHandle() { Close(); }

    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    OwnedHandle(OwnedHandle&& other) noexcept
        : owner_(other.owner_), handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) {
            Close();
            owner_ = other.owner_;
            handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
        }
        return *this;
    }

    /// Whether a handle is held: neither INVALID_HANDLE_VALUE nor null.
    [[nodiscard]] bool Valid() const {
        return handle_ != INVALID_HANDLE_VALUE && handle_ != NULL_HANDLE;
    }
    [[nodiscard]] HANDLE Get() const { return handle_; }

    /// Closes the handle now, if one is held. TRUE when there was nothing to close.
    BOOL Close() {
        if (!Valid()) return TRUE;
        const HANDLE handle = std::exchange(handle_, INVALID_HANDLE_VALUE);
        return (owner_->*CLOSE)(handle);
    }

  private:
    Owner* owner_ = nullptr;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

/// A file or device from FileSystem::CreateFileW.
using OwnedFile = OwnedHandle<FileSystem, &FileSystem::CloseHandle>;
/// A search from FileSystem::FindFirstFileW.
using OwnedSearch = OwnedHandle<FileSystem, &FileSystem::FindClose>;

}  // namespace upman::platform
