// What the file system conformance table runs against: one implementation of
// platform::FileSystem over an empty folder of its own, made afresh for every case.
#pragma once

#include <memory>
#include <string>

#include "platform/files.h"

namespace upman::test {

/// The implementations the table knows, for the cases where one of them is known to differ.
/// Wine keeps a file's read-only attribute as its Unix mode bits, which do not hold back root,
/// so under Wine as root it matters who runs the program.
enum class FileSystemBackend { HOST, WINE, WINE_AS_ROOT };

class ConformanceBackend {
  public:
    virtual ~ConformanceBackend() = default;
    virtual platform::FileSystem& Files() = 0;
    /// An empty folder, as a device path without a trailing "\", that each case works below.
    [[nodiscard]] virtual std::u16string Base() const = 0;
};

/// The backend this test program is built for, and a fresh instance of it.
FileSystemBackend CurrentBackend();
std::unique_ptr<ConformanceBackend> MakeConformanceBackend();

}  // namespace upman::test
