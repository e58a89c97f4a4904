// The screen's recorder: a thread of the drawing process that encodes each repaint and writes
// the screen files and frames, so that drawing never waits for an encoder.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/png_encoder.h"
#include "host/screen_files.h"
#include "host/surface.h"
#include "platform/services.h"

namespace upman::host {

/// What one repaint left on the screen.
struct ScreenFrame {
    /// The composed screen; the recorder only reads it.
    std::shared_ptr<const Surface> picture;
    /// The texts of the top-most visible window; nothing when no window is visible.
    std::optional<ShownTexts> shown;
    /// Milliseconds since the Unix epoch at the repaint.
    std::int64_t time = 0;
};

/// Writes the frames handed to it, in the order they came, on a thread of its own: the PNG of
/// each as "screen.png" and as the next frame of "frames/" (with its description), then
/// "screen.json". Every file is replaced through a rename, so a reader, or a power cut, finds a
/// whole file or the one before.
///
/// Record never waits for the writing and never drops a frame: the queue grows as long as the
/// recorder is behind. When it reaches the limit, one debug line says so ("The screen recorder
/// is N frames behind."), once until the recorder has caught up again. Drain waits until every
/// frame recorded so far is written; destruction drains as well. A process that ends without
/// running destructors calls DrainScreenRecorders first.
///
/// The thread starts with the first frame, so a process that never draws has none, and it
/// blocks every signal: the process's termination signals are for the threads that wait on them.
class ScreenRecorder {
  public:
    /// Frames waiting at which the recorder says it is behind.
    static constexpr std::size_t BEHIND_LIMIT = 64;

    struct Options {
        std::size_t behindLimit = BEHIND_LIMIT;
        /// Runs on the recorder's thread before each frame is written (tests hold it there).
        std::function<void()> beforeWrite;
    };

    /// Writes into folder (made when missing); boot goes into every frame's description.
    ScreenRecorder(std::filesystem::path folder, platform::DebugOutput& debug,
                   std::optional<long> boot, Options options);
    ~ScreenRecorder();
    ScreenRecorder(const ScreenRecorder&) = delete;
    ScreenRecorder& operator=(const ScreenRecorder&) = delete;

    /// Queues a frame for writing and returns at once.
    void Record(ScreenFrame frame);
    /// Returns when every frame recorded before the call has been written (or failed to be).
    void Drain();

    /// The frames written so far and the time the recorder's thread spent writing them: on
    /// the clock, and on a processor (which a busy machine does not stretch).
    struct Totals {
        long frames = 0;
        double seconds = 0;
        double cpuSeconds = 0;
    };
    [[nodiscard]] Totals Written() const;

  private:
    void Run();
    /// Writes one frame's files; false when the screen files could not be written.
    bool Write(const ScreenFrame& frame);

    const std::filesystem::path folder_;
    platform::DebugOutput& debug_;
    const std::optional<long> boot_;
    const Options options_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<ScreenFrame> queue_;
    /// A frame taken from the queue and not yet written.
    bool writing_ = false;
    bool stopping_ = false;
    /// The limit was reached and the recorder has not caught up since.
    bool behind_ = false;
    bool writeFailed_ = false;
    /// Used by the recorder's thread alone. It keeps what it compressed of the picture before,
    /// for the bands a repaint left alone; a repaint that changed no pixel gets the same file
    /// back without being encoded again.
    PngEncoder encoder_;
    Totals written_;
    std::thread thread_;
};

/// Drains every recorder of this process: for a process about to end at once (a reboot),
/// whose screen files must still show its last repaint.
void DrainScreenRecorders();

}  // namespace upman::host
