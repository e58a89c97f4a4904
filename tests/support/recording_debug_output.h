// A debug output that keeps each text it is given, for tests to look at.
#pragma once

#include <string>
#include <vector>

#include "platform/services.h"

namespace upman::test {

class RecordingDebugOutput final : public platform::DebugOutput {
  public:
    void NKDbgPrintfW(std::u16string_view text) override { lines.emplace_back(text); }

    std::vector<std::u16string> lines;
};

}  // namespace upman::test
