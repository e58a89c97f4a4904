// The update.config fixtures of the tests, in the source tree (for test programs, which know it).
#pragma once

#include <filesystem>
#include <string>

namespace upman::test {

/// A file of tests/fixtures/config.
inline std::filesystem::path ConfigFixture(const std::string& name) {
    return std::filesystem::path(UPMAN_SOURCE_DIR) / "tests" / "fixtures" / "config" / name;
}

}  // namespace upman::test
