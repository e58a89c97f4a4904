// The screen's recorder behind the progress window: drawing does not wait for it, every frame
// arrives in order with its description, it says when it falls behind, and it has written the
// last screen when the process stops or reboots.
#include "host/screen_recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/host_libraries.h"
#include "host/host_windowing.h"
#include "host/reboot.h"
#include "platform/devices.h"
#include "platform/text.h"
#include "support/png_file.h"
#include "support/recording_debug.h"
#include "support/temp_device.h"
#include "ui/progress_window.h"

namespace upman::host {
namespace {

namespace fs = std::filesystem;
using platform::FALSE;

constexpr platform::HINSTANCE INSTANCE{0x400000};
// A small screen keeps each encode short; the recorder does not care about the size.
constexpr int WIDTH = 160;
constexpr int HEIGHT = 100;

/// Holds the recorder's thread before each frame while closed.
class Gate {
  public:
    void Close() {
        const std::lock_guard lock(mutex_);
        open_ = false;
    }
    void Open() {
        {
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void Pass() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
};

std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

/// The number a key of a JSON object written one key per line holds; -1 when it is not a number.
std::int64_t NumberOf(const std::string& json, const std::string& key) {
    std::smatch match;
    if (!std::regex_search(json, match, std::regex("\"" + key + "\": (-?[0-9]+)"))) return -1;
    return std::stoll(match[1].str());
}

class ScreenRecorderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root.StateDir());
        std::ofstream(root.StateDir() / "settings.ini")
            << "screen.width = " << WIDTH << "\nscreen.height = " << HEIGHT << "\n";
    }

    /// The windowing and its progress window, with the recorder held by the gate.
    void Start(std::size_t behindLimit = ScreenRecorder::BEHIND_LIMIT) {
        windows = std::make_unique<HostWindowing>(
            root.Device(), debug, ScreenRecorder::Options{behindLimit, [this] { gate.Pass(); }});
        progress = std::make_unique<ProgressWindow>(*windows);
    }

    void Stop() {
        progress.reset();
        windows.reset();
    }

    /// The frames folder's next number: how many frames were ever written.
    long FramesWritten() const {
        long next = 0;
        std::ifstream(root.StateDir() / "frames" / "next") >> next;
        return next;
    }

    [[nodiscard]] FrameArchive Frames() const { return FrameArchive(root.StateDir() / "frames"); }

    test::TempDeviceRoot root;
    test::RecordingDebug debug;
    Gate gate;
    std::unique_ptr<HostWindowing> windows;
    std::unique_ptr<ProgressWindow> progress;
};

TEST_F(ScreenRecorderTest, RepaintsReturnWhileTheEncoderIsHeld) {
    gate.Close();
    Start();
    // Were the drawing to wait for the encoder, these calls would never return.
    ASSERT_TRUE(progress->Create(INSTANCE, WIDTH, HEIGHT));
    progress->SetMessage(u"Updating", 20, FALSE);
    progress->SetProgress(u"10%");
    EXPECT_FALSE(fs::exists(root.StateDir() / "screen.png"));
    EXPECT_FALSE(fs::exists(root.StateDir() / "screen.json"));
    EXPECT_EQ(FramesWritten(), 0);
    // The screen as composed is there at once, for the device's own reads.
    EXPECT_NE(windows->ScreenPixel(WIDTH - 1, HEIGHT - 1), CLR_INVALID);

    gate.Open();
    windows->FlushScreen();
    const std::string state = ReadFile(root.StateDir() / "screen.json");
    EXPECT_NE(state.find("\"message\": \"Updating\""), std::string::npos) << state;
    EXPECT_NE(state.find("\"progress\": \"10%\""), std::string::npos) << state;
}

struct BootCase {
    const char* name;
    /// The boots file as the supervisor left it; nullptr: none.
    const char* boots;
    const char* expected;
};

class FrameBurstTest : public ScreenRecorderTest, public ::testing::WithParamInterface<BootCase> {};

TEST_P(FrameBurstTest, EveryFrameArrivesInOrderWithItsDescription) {
    const BootCase& c = GetParam();
    if (c.boots != nullptr) std::ofstream(root.StateDir() / "boots") << c.boots;
    constexpr int BURST = 40;
    const std::int64_t before = NowMs();
    gate.Close();
    Start();
    ASSERT_TRUE(progress->Create(INSTANCE, WIDTH, HEIGHT));
    for (int i = 0; i < BURST; ++i) {
        progress->SetProgress(platform::FromUtf8(std::to_string(i) + "%").c_str());
    }
    gate.Open();
    windows->FlushScreen();
    const std::int64_t after = NowMs();

    // Creating the window made the first frames; each progress line made one more.
    const long written = FramesWritten();
    ASSERT_GE(written, BURST);
    const FrameArchive frames = Frames();
    std::int64_t previousTime = before;
    for (long n = 0; n < written; ++n) {
        SCOPED_TRACE(::testing::Message() << "frame " << n);
        ASSERT_TRUE(fs::exists(frames.FrameFile(n)));
        const std::string description = ReadFile(frames.DescriptionFile(n));
        EXPECT_EQ(NumberOf(description, "frame"), n) << description;
        const std::int64_t time = NumberOf(description, "time");
        EXPECT_GE(time, previousTime);
        EXPECT_LE(time, after);
        previousTime = time;
        EXPECT_NE(description.find(std::string("\"boot\": ") + c.expected + "\n"),
                  std::string::npos)
            << description;
        EXPECT_NE(description.find("\"visible\": true"), std::string::npos) << description;
        const long burstIndex = n - (written - BURST);
        if (burstIndex >= 0) {
            EXPECT_NE(description.find("\"progress\": \"" + std::to_string(burstIndex) + "%\""),
                      std::string::npos)
                << description;
        }
    }
    // The screen files show the last repaint, which is the newest frame.
    EXPECT_TRUE(fs::equivalent(*frames.Newest(), root.StateDir() / "screen.png"));
    EXPECT_NE(ReadFile(root.StateDir() / "screen.json")
                  .find("\"progress\": \"" + std::to_string(BURST - 1) + "%\""),
              std::string::npos);
    for (const auto& entry : fs::directory_iterator(root.StateDir())) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
    EXPECT_TRUE(debug.Lines().empty()) << debug.Text();
}

// A repaint that changes no pixel is still a frame of its own, and one that changes any is
// encoded anew, also when an earlier frame looked like it.
TEST_F(ScreenRecorderTest, RepeatedScreensAreFramesOfTheirOwnWithTheirOwnPixels) {
    Start();
    ASSERT_TRUE(progress->Create(INSTANCE, WIDTH, HEIGHT));
    windows->FlushScreen();
    const long first = FramesWritten();
    const std::vector<std::u16string> lines = {u"10%", u"10%", u"20%", u"10%"};
    for (const auto& line : lines) progress->SetProgress(line.c_str());
    windows->FlushScreen();
    ASSERT_EQ(FramesWritten(), first + static_cast<long>(lines.size()));

    const FrameArchive frames = Frames();
    std::vector<test::RgbPicture> pictures;
    for (long n = first; n < FramesWritten(); ++n) {
        const auto picture = test::ReadPng(frames.FrameFile(n));
        ASSERT_TRUE(picture.has_value()) << "frame " << n;
        pictures.push_back(*picture);
        EXPECT_NE(
            ReadFile(frames.DescriptionFile(n))
                .find("\"progress\": \"" + platform::ToUtf8(lines[pictures.size() - 1]) + "\""),
            std::string::npos)
            << "frame " << n;
    }
    EXPECT_TRUE(pictures[0].rgb == pictures[1].rgb);
    EXPECT_FALSE(pictures[1].rgb == pictures[2].rgb);
    EXPECT_TRUE(pictures[3].rgb == pictures[0].rgb);
    EXPECT_FALSE(pictures[3].rgb == pictures[2].rgb);
    const auto screen = test::ReadPng(root.StateDir() / "screen.png");
    ASSERT_TRUE(screen.has_value());
    EXPECT_TRUE(screen->rgb == pictures[3].rgb);
}

INSTANTIATE_TEST_SUITE_P(Boots, FrameBurstTest,
                         ::testing::Values(BootCase{"Counted", "7\n", "7"},
                                           BootCase{"NoBootsFile", nullptr, "null"},
                                           BootCase{"BootsFileNotANumber", "seven\n", "null"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScreenRecorderTest, FallingBehindIsSaidOncePerEpisodeAndLosesNothing) {
    constexpr std::size_t LIMIT = 4;
    const std::u16string line = u"The screen recorder is 4 frames behind.\r\n";
    gate.Close();
    Start(LIMIT);
    ASSERT_TRUE(progress->Create(INSTANCE, WIDTH, HEIGHT));
    for (int i = 0; i < 10; ++i) progress->SetProgress(u"1%");
    EXPECT_EQ(debug.Lines(), std::vector<std::u16string>{line});

    gate.Open();
    windows->FlushScreen();
    const long firstEpisode = FramesWritten();
    EXPECT_GE(firstEpisode, 10);

    // Caught up: the next time it falls behind is said again.
    gate.Close();
    for (int i = 0; i < 10; ++i) progress->SetProgress(u"2%");
    gate.Open();
    windows->FlushScreen();
    EXPECT_EQ(FramesWritten(), firstEpisode + 10);
    EXPECT_EQ(debug.Lines(), (std::vector<std::u16string>{line, line}));
}

TEST_F(ScreenRecorderTest, StoppingWritesEveryFrameStillQueued) {
    gate.Close();
    Start();
    ASSERT_TRUE(progress->Create(INSTANCE, WIDTH, HEIGHT));
    progress->SetMessage(u"Last words", 20, FALSE);
    for (int i = 0; i < 5; ++i) {
        progress->SetProgress(platform::FromUtf8(std::to_string(i) + "%").c_str());
    }
    // The service's windowing goes away while the recorder is still held.
    std::thread stopping([this] { Stop(); });
    gate.Open();
    stopping.join();

    const std::string state = ReadFile(root.StateDir() / "screen.json");
    // Destroying the window made the last frame: nothing visible.
    EXPECT_NE(state.find("\"visible\": false"), std::string::npos) << state;
    const FrameArchive frames = Frames();
    const long written = FramesWritten();
    ASSERT_GE(written, 2);
    EXPECT_NE(ReadFile(frames.DescriptionFile(written - 2)).find("\"progress\": \"4%\""),
              std::string::npos);
    EXPECT_TRUE(fs::equivalent(frames.FrameFile(written - 1), root.StateDir() / "screen.png"));
}

TEST_F(ScreenRecorderTest, ARebootWritesTheLastScreenBeforeTheProcessEnds) {
    // The child process draws with a slow recorder and asks for a reboot, which ends it at once
    // without destructors; what it drew must still be on the screen files.
    const auto drawAndReboot = [this] {
        SetRebootHandler({});
        HostWindowing drawing(
            root.Device(), debug,
            ScreenRecorder::Options{ScreenRecorder::BEHIND_LIMIT, [] {
                                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                    }});
        ProgressWindow window(drawing);
        window.Create(INSTANCE, WIDTH, HEIGHT);
        window.SetMessage(u"Going down", 20, FALSE);
        window.SetProgress(u"100%");
        HostLibraries libraries(root.Device());
        AddKernelModule(libraries);
        using KernelIoControlRoutine = platform::BOOL (*)(platform::DWORD, void*, platform::DWORD,
                                                          void*, platform::DWORD, platform::DWORD*);
        const platform::HMODULE core = libraries.LoadLibraryW(u"coredll.dll");
        const auto kernelIoControl = reinterpret_cast<KernelIoControlRoutine>(
            libraries.GetProcAddressW(core, u"KernelIoControl"));
        kernelIoControl(platform::IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr);
    };
    EXPECT_EXIT(drawAndReboot(), ::testing::ExitedWithCode(REBOOT_EXIT_STATUS), "");

    const std::string state = ReadFile(root.StateDir() / "screen.json");
    EXPECT_NE(state.find("\"message\": \"Going down\""), std::string::npos) << state;
    EXPECT_NE(state.find("\"progress\": \"100%\""), std::string::npos) << state;
    EXPECT_TRUE(fs::equivalent(*Frames().Newest(), root.StateDir() / "screen.png"));
}

}  // namespace
}  // namespace upman::host
