// The registry of other device processes' windows: a window file counts only while the process
// that published it holds its lock, whatever process namespace that process runs in.
#include "host/window_registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/test_platform.h"

extern char** environ;

namespace upman::host {
namespace {

namespace fs = std::filesystem;

/// Whether another open of file finds it locked.
bool Locked(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

/// A host process that holds the lock on a file, as a publisher of a window does, until it is
/// stopped (flock -o: the command it waits for does not hold the lock too).
class LockHolder {
  public:
    explicit LockHolder(const fs::path& file) {
        std::string flock = "/usr/bin/flock";
        std::string exclusive = "-xo";
        std::string path = file.string();
        std::string sleep = "/bin/sleep";
        std::string seconds = "600";
        char* argv[] = {flock.data(), exclusive.data(), path.data(),
                        sleep.data(), seconds.data(),   nullptr};
        // A process group of its own, so that stopping it ends the sleep flock started too:
        // left running, the sleep would hold the test's output open for ten minutes.
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        ::posix_spawnattr_setpgroup(&attributes, 0);
        EXPECT_EQ(::posix_spawn(&pid_, argv[0], nullptr, &attributes, argv, environ), 0);
        ::posix_spawnattr_destroy(&attributes);
        for (int i = 0; i < 500 && !Locked(file); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(Locked(file));
    }
    ~LockHolder() { Stop(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    void Stop() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

  private:
    pid_t pid_ = 0;
};

enum class Entry { LOCKED_FILE, FILE_OF_ENDED_PUBLISHER, UNLOCKED_FILE, LINK_TO_LOCKED_FILE, FIFO };

struct WindowFileCase {
    const char* name;
    Entry entry;
    bool found;
};

class WindowFileTest : public ::testing::TestWithParam<WindowFileCase> {
  protected:
    test::TestPlatform device;
};

TEST_P(WindowFileTest, CountsOnlyWhileItsPublisherHoldsItsLock) {
    const WindowFileCase& c = GetParam();
    const fs::path folder = device.device.StateDir() / "windows";
    fs::create_directories(folder);
    const fs::path file = folder / "2-0-0123456789abcdef";
    // A locked window file outside the folder, for the link to lead to.
    const fs::path elsewhere = device.Root() / "Nand" / "window";
    fs::create_directories(elsewhere.parent_path());
    const fs::path written = c.entry == Entry::LINK_TO_LOCKED_FILE ? elsewhere : file;
    if (c.entry == Entry::FIFO) {
        ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
    } else {
        std::ofstream(written) << "CONSOLE_CLASS\nVLT_GUI_CONSOLE\n";
    }
    if (c.entry == Entry::LINK_TO_LOCKED_FILE) fs::create_symlink(elsewhere, file);
    std::optional<LockHolder> holder;
    if (c.entry == Entry::LOCKED_FILE || c.entry == Entry::FILE_OF_ENDED_PUBLISHER ||
        c.entry == Entry::LINK_TO_LOCKED_FILE) {
        holder.emplace(written);
    }
    if (c.entry == Entry::FILE_OF_ENDED_PUBLISHER) holder->Stop();

    EXPECT_EQ(FindPublishedWindow(device.device, nullptr, u"VLT_GUI_CONSOLE"), c.found);
    // An entry that names no running publisher is cleaned away.
    EXPECT_EQ(fs::exists(fs::symlink_status(file)), c.found);
}

INSTANTIATE_TEST_SUITE_P(
    WindowRegistry, WindowFileTest,
    ::testing::Values(WindowFileCase{"PublisherHoldsTheLock", Entry::LOCKED_FILE, true},
                      WindowFileCase{"PublisherEnded", Entry::FILE_OF_ENDED_PUBLISHER, false},
                      WindowFileCase{"NeverLocked", Entry::UNLOCKED_FILE, false},
                      WindowFileCase{"LinkToALockedFile", Entry::LINK_TO_LOCKED_FILE, false},
                      WindowFileCase{"Fifo", Entry::FIFO, false}),
    [](const auto& info) { return std::string(info.param.name); });

// What this process publishes is locked for the others while the window exists, and gone after;
// the process does not find its own window.
TEST(WindowRegistry, PublishedWindowIsLockedWhileItExists) {
    test::TestPlatform device;
    const fs::path folder = device.device.StateDir() / "windows";
    {
        const PublishedWindow window(device.device, u"CONSOLE_CLASS", u"VLT_GUI_CONSOLE");
        std::size_t files = 0;
        for (const auto& entry : fs::directory_iterator(folder)) {
            std::ifstream in(entry.path());
            std::string className;
            std::string windowName;
            ASSERT_TRUE(std::getline(in, className) && std::getline(in, windowName));
            EXPECT_EQ(windowName, "VLT_GUI_CONSOLE");
            EXPECT_TRUE(Locked(entry.path()));
            ++files;
        }
        EXPECT_EQ(files, 1u);
        EXPECT_FALSE(FindPublishedWindow(device.device, nullptr, u"VLT_GUI_CONSOLE"));
    }
    EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace upman::host
