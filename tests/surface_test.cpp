// A screen's pixels live in a mapping of their own (host/surface.h); under AddressSanitizer a
// write past them is caught as one past a block from the heap would be.
#include "host/surface.h"

#include <gtest/gtest.h>

namespace upman::test {
namespace {

TEST(SurfaceDeathTest, AWritePastAScreenIsCaught) {
#if defined(__SANITIZE_ADDRESS__)
    host::Surface screen(800, 480);
    volatile std::uint8_t* past = screen.rgb.data() + screen.rgb.size();
    EXPECT_DEATH(*past = 1, "AddressSanitizer");
#else
    GTEST_SKIP() << "only a build with AddressSanitizer catches it";
#endif
}

}  // namespace
}  // namespace upman::test
