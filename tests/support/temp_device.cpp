// Making and removing temporary folders and devices.
#include "support/temp_device.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace upman::test {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "upman-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("no fresh temporary folder under " +
                                 fs::temp_directory_path().string());
    }
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code error;
    // Read-only folders would stop remove_all for an unprivileged user; make them writable.
    for (auto it = fs::recursive_directory_iterator(path_, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_symlink()) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
        }
    }
    fs::remove_all(path_, error);
}

host::DeviceRoot& TempDeviceRoot::Device() {
    if (!device_) device_ = std::make_unique<host::DeviceRoot>(Path());
    return *device_;
}

}  // namespace upman::test
