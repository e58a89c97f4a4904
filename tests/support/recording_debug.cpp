// The recording debug output.
#include "support/recording_debug.h"

#include <algorithm>

#include "platform/text.h"

namespace upman::test {

// Stores its own copy of each text under a mutex that the readers also take, so threads may write
// while a test looks.
void RecordingDebug::NKDbgPrintfW(std::u16string_view text) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(text);
}

std::vector<std::u16string> RecordingDebug::Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string RecordingDebug::Text() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& line : lines_) text += platform::ToUtf8(line);
    return text;
}

// Matches a whole entry, not a part of one, so a trailing newline must be given too.
bool RecordingDebug::Contains(std::u16string_view line) const {
    std::lock_guard lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

}  // namespace upman::test
