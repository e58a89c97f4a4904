// A debug output for tests that keeps every line.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/services.h"

namespace upman::test {

class RecordingDebug : public platform::DebugOutput {
  public:
    void NKDbgPrintfW(std::u16string_view text) override;
    /// Every text written, one entry per call, in order.
    [[nodiscard]] std::vector<std::u16string> Lines() const;
    /// Every text as UTF-8, concatenated, for messages of failed assertions.
    [[nodiscard]] std::string Text() const;
    [[nodiscard]] bool Contains(std::u16string_view line) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::u16string> lines_;
};

}  // namespace upman::test
