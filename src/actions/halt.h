// The end of a failed update step: the service does no further update work until the device is
// restarted.
#pragma once

#include "platform/services.h"

namespace upman {

/// Sleeps in 100 ms steps for ever, once the clock has been told. A host that stops the thread
/// ends it with ThreadInterrupted.
[[noreturn]] inline void HaltUpdates(platform::Clock& clock) {
    clock.NoteUpdatesHalted();
    for (;;) clock.Sleep(100);
}

}  // namespace upman
