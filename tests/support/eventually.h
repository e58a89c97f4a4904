// Waiting, bounded, for something another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace upman::test {

/// Polls condition until it holds; false after a generous bound rather than hanging a test.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::seconds bound = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

}  // namespace upman::test
