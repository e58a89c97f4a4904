// The message queues of the Win32 backend, run under Wine: what a reader gets of what was
// written, the limits of a queue, waits that time out or are stopped, and the drive
// notifications that the hidden window turns WM_DEVICECHANGE into.
#include "win32/win32_queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/services.h"
#include "platform/text.h"
#include "win32/temp_folder.h"
#include "win32/win32_files.h"
#include "win32/win32_services.h"

namespace upman::test {
namespace {

using platform::BOOL;
using platform::DWORD;
using platform::HANDLE;

// Drives the message queues through their public calls, first with plain reads, writes, waits and
// misuse, then with drive notifications. For the latter, TestDrive supplies a volume, and the
// fixture registers a queue and finds the hidden window. A WM_DEVICECHANGE sent to that window
// then has to show in two places: as a DEVDETAIL record in the queue, and in where Win32FileSystem
// finds "\hdd". The last tests run helper programs that send or receive such a message from
// another process. Platform constants are copied to local names first, because the macros of
// <windows.h>, included further down, would replace them.
constexpr DWORD NO_ERROR_EXPECTED = platform::ERROR_SUCCESS;
constexpr DWORD ERROR_TIMEOUT_EXPECTED = platform::ERROR_TIMEOUT;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER_EXPECTED = platform::ERROR_INSUFFICIENT_BUFFER;
constexpr DWORD ERROR_INVALID_HANDLE_EXPECTED = platform::ERROR_INVALID_HANDLE;
constexpr DWORD PLATFORM_INFINITE = platform::INFINITE;

// The defaults describe a queue with no limit on the number of messages and at most 64 bytes in
// each. The reader sets bReadAccess, and an end opened without it can only write.
platform::MSGQUEUEOPTIONS Options(bool readAccess, DWORD maxMessages = 0,
                                  DWORD maxMessageSize = 64) {
    platform::MSGQUEUEOPTIONS options;
    // Has to be the real size of the structure: CreateMsgQueue refuses options with any other
    // value here, as a test below shows with 16.
    options.dwSize = sizeof options;
    options.dwFlags = platform::MSGQUEUE_NOPRECOMMIT;
    options.dwMaxMessages = maxMessages;
    options.cbMaxMessage = maxMessageSize;
    options.bReadAccess = readAccess ? platform::TRUE : platform::FALSE;
    return options;
}

/// A message of size bytes whose bytes say which message and which byte they are.
std::vector<unsigned char> MessageBytes(int index, DWORD size) {
    std::vector<unsigned char> bytes(size);
    // Message 0 counts 0, 1, 2 and message 2 counts 32, 33, 34. The value is cut to a byte, so it
    // wraps: message 16 starts at 256, which is 0 again, and looks like message 0.
    for (DWORD i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(index * 16 + i);
    return bytes;
}

// One row of the table: the writes are made in order, one read is checked closely, and the rest is
// only counted. Only the last write of a row may be expected to fail.
struct QueueCase {
    const char* name;
    DWORD maxMessages;          // of the queue; 0 is no limit
    std::vector<DWORD> writes;  // sizes of the messages written, in order
    DWORD lastWriteError;       // what the last write ends with
    DWORD bufferSize;           // of the first read
    DWORD readError;            // what the first read ends with
    DWORD readBytes;            // what it reads: the first message, whole
    int messagesLeft;           // what later reads still find
};

class MessageQueueCases : public ::testing::TestWithParam<QueueCase> {};

TEST_P(MessageQueueCases, ReaderGetsWhatWasWritten) {
    const QueueCase& c = GetParam();
    win32::Win32FileSystem files;
    win32::Win32MessageQueues queues(files);
    const auto readerOptions = Options(true, c.maxMessages);
    // The writer opens the queue with the default of no limit, so the limit a row sets has to come
    // from the end that created the queue.
    const auto writerOptions = Options(false);
    const HANDLE reader = queues.CreateMsgQueue(u"cases", &readerOptions);
    const HANDLE writer = queues.CreateMsgQueue(u"cases", &writerOptions);
    ASSERT_NE(reader, platform::NULL_HANDLE);
    ASSERT_NE(writer, platform::NULL_HANDLE);
    // Both ends belong to one queue but are handles of their own, each with its own access and its
    // own close.
    EXPECT_NE(reader, writer);

    for (std::size_t i = 0; i < c.writes.size(); ++i) {
        const auto bytes = MessageBytes(static_cast<int>(i), c.writes[i]);
        platform::SetLastError(0);
        // With a timeout of 0 a full queue answers at once with ERROR_TIMEOUT instead of waiting
        // for room.
        const BOOL written = queues.WriteMsgQueue(writer, bytes.data(), c.writes[i], 0);
        // An earlier write that fails stops the test, because the counts expected further down
        // would no longer mean anything.
        if (i + 1 < c.writes.size() || c.lastWriteError == NO_ERROR_EXPECTED) {
            ASSERT_TRUE(written) << "write " << i;
        } else {
            EXPECT_FALSE(written);
            EXPECT_EQ(platform::GetLastError(), c.lastWriteError);
        }
    }

    // Eight bytes more than the read is told about, all 0xEE. After a 64-byte message, buffer[64]
    // is the first spare byte and must still be untouched.
    std::vector<unsigned char> buffer(c.bufferSize + 8, 0xEE);
    // Presets that no case expects, so the 0 in flags and, after a failure, the 0 in read must
    // have been written by the call.
    DWORD read = 99;
    DWORD flags = 99;
    platform::SetLastError(0);
    const BOOL ok = queues.ReadMsgQueue(reader, buffer.data(), c.bufferSize, &read, 0, &flags);
    if (c.readError == NO_ERROR_EXPECTED) {
        ASSERT_TRUE(ok);
        EXPECT_EQ(read, c.readBytes);
        EXPECT_EQ(flags, 0U);
        const auto expected = MessageBytes(0, c.readBytes);
        EXPECT_EQ(std::vector<unsigned char>(buffer.begin(), buffer.begin() + read), expected);
        EXPECT_EQ(buffer[read], 0xEE) << "written beyond the message";
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(platform::GetLastError(), c.readError);
        EXPECT_EQ(read, 0U);
    }

    int left = 0;
    // 64 bytes is the largest message these queues take, so no message is lost here for want of
    // room, and the loop can only end with the timeout of an empty queue.
    std::vector<unsigned char> rest(64);
    while (queues.ReadMsgQueue(reader, rest.data(), 64, &read, 0, &flags)) ++left;
    EXPECT_EQ(platform::GetLastError(), ERROR_TIMEOUT_EXPECTED);
    EXPECT_EQ(left, c.messagesLeft);

    EXPECT_TRUE(queues.CloseMsgQueue(writer));
    EXPECT_TRUE(queues.CloseMsgQueue(reader));
}

// In FullQueueRefusesTheNextMessage the limit is 2: the messages of 4 and 5 bytes go in, the one
// of 6 times out, the first read returns 4 bytes and one message is left. In
// TooSmallBufferDropsTheMessage a 63-byte buffer meets a 64-byte message: the read fails and takes
// the message with it, so only the one of 8 bytes remains. A message of 65 bytes is refused at
// writing, which leaves the queue empty.
const QueueCase QUEUE_CASES[] = {
    {.name = "WholeMessageIsRead",
     .maxMessages = 0,
     .writes = {64},
     .lastWriteError = NO_ERROR_EXPECTED,
     .bufferSize = 64,
     .readError = NO_ERROR_EXPECTED,
     .readBytes = 64,
     .messagesLeft = 0},
    {.name = "ShortMessageInLargeBuffer",
     .maxMessages = 0,
     .writes = {10},
     .lastWriteError = NO_ERROR_EXPECTED,
     .bufferSize = 64,
     .readError = NO_ERROR_EXPECTED,
     .readBytes = 10,
     .messagesLeft = 0},
    {.name = "MessagesComeInOrder",
     .maxMessages = 0,
     .writes = {20, 30, 40},
     .lastWriteError = NO_ERROR_EXPECTED,
     .bufferSize = 64,
     .readError = NO_ERROR_EXPECTED,
     .readBytes = 20,
     .messagesLeft = 2},
    {.name = "TooSmallBufferDropsTheMessage",
     .maxMessages = 0,
     .writes = {64, 8},
     .lastWriteError = NO_ERROR_EXPECTED,
     .bufferSize = 63,
     .readError = ERROR_INSUFFICIENT_BUFFER_EXPECTED,
     .readBytes = 0,
     .messagesLeft = 1},
    {.name = "EmptyQueueTimesOut",
     .maxMessages = 0,
     .writes = {},
     .lastWriteError = NO_ERROR_EXPECTED,
     .bufferSize = 64,
     .readError = ERROR_TIMEOUT_EXPECTED,
     .readBytes = 0,
     .messagesLeft = 0},
    {.name = "MessageLargerThanTheQueueTakesIsRefused",
     .maxMessages = 0,
     .writes = {65},
     .lastWriteError = ERROR_INSUFFICIENT_BUFFER_EXPECTED,
     .bufferSize = 64,
     .readError = ERROR_TIMEOUT_EXPECTED,
     .readBytes = 0,
     .messagesLeft = 0},
    {.name = "FullQueueRefusesTheNextMessage",
     .maxMessages = 2,
     .writes = {4, 5, 6},
     .lastWriteError = ERROR_TIMEOUT_EXPECTED,
     .bufferSize = 64,
     .readError = NO_ERROR_EXPECTED,
     .readBytes = 4,
     .messagesLeft = 1},
    {.name = "NoLimitTakesMany",
     .maxMessages = 0,
     .writes = std::vector<DWORD>(100, 64),
     .lastWriteError = NO_ERROR_EXPECTED,
     .bufferSize = 64,
     .readError = NO_ERROR_EXPECTED,
     .readBytes = 64,
     .messagesLeft = 99},
};

INSTANTIATE_TEST_SUITE_P(Cases, MessageQueueCases, ::testing::ValuesIn(QUEUE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Win32MessageQueues, TheSameNameOpensTheSameQueueAndNoNameAQueueOfItsOwn) {
    win32::Win32FileSystem files;
    win32::Win32MessageQueues queues(files);
    const auto reading = Options(true);
    const auto writing = Options(false);
    const HANDLE named = queues.CreateMsgQueue(u"EVENT_MESSAGE_QUEUE_NAME", &reading);
    const HANDLE unnamed = queues.CreateMsgQueue(u"", &reading);
    const HANDLE otherName = queues.CreateMsgQueue(u"other", &writing);
    const HANDLE sameName = queues.CreateMsgQueue(u"EVENT_MESSAGE_QUEUE_NAME", &writing);
    const char text[] = "to the named queue";
    // Written before the text that is expected: if names were mixed up, the first read would bring
    // this one instead.
    ASSERT_TRUE(queues.WriteMsgQueue(otherName, "elsewhere", 9, 0));
    // sizeof counts the terminator too, so what arrives can be compared as a C string.
    ASSERT_TRUE(queues.WriteMsgQueue(sameName, text, sizeof text, 0));

    char buffer[64] = {};
    DWORD read = 0;
    DWORD flags = 0;
    ASSERT_TRUE(queues.ReadMsgQueue(named, buffer, sizeof buffer, &read, 0, &flags));
    EXPECT_STREQ(buffer, text);
    // A second read finds nothing, so the message for the other name didn't end up here either.
    EXPECT_FALSE(queues.ReadMsgQueue(named, buffer, sizeof buffer, &read, 0, &flags));
    EXPECT_FALSE(queues.ReadMsgQueue(unnamed, buffer, sizeof buffer, &read, 0, &flags));
    EXPECT_EQ(platform::GetLastError(), ERROR_TIMEOUT_EXPECTED);
}

TEST(Win32MessageQueues, WaitsSeeTheQueueAndTimeOut) {
    win32::Win32FileSystem files;
    win32::Win32MessageQueues queues(files);
    const auto reading = Options(true);
    const auto writing = Options(false);
    const HANDLE reader = queues.CreateMsgQueue(u"waits", &reading);
    const HANDLE writer = queues.CreateMsgQueue(u"waits", &writing);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(queues.WaitForSingleObject(reader, 100), platform::WAIT_TIMEOUT);
    // Ten milliseconds less than the timeout asked for, to allow for the coarse ticks of the
    // system's timer. The check after the read counts from the same start, hence 190 for two waits
    // of 100.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    DWORD read = 0;
    DWORD flags = 0;
    char buffer[64];
    EXPECT_FALSE(queues.ReadMsgQueue(reader, buffer, sizeof buffer, &read, 100, &flags));
    EXPECT_EQ(platform::GetLastError(), ERROR_TIMEOUT_EXPECTED);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));

    ASSERT_TRUE(queues.WriteMsgQueue(writer, "x", 1, 0));
    // Waiting only looks at the queue: two waits in a row succeed on a single message, and only
    // the read takes it out, after which the wait times out again.
    EXPECT_EQ(queues.WaitForSingleObject(reader, 0), platform::WAIT_OBJECT_0);
    EXPECT_EQ(queues.WaitForSingleObject(reader, PLATFORM_INFINITE), platform::WAIT_OBJECT_0);
    ASSERT_TRUE(queues.ReadMsgQueue(reader, buffer, sizeof buffer, &read, 0, &flags));
    EXPECT_EQ(queues.WaitForSingleObject(reader, 0), platform::WAIT_TIMEOUT);
}

TEST(Win32MessageQueues, AWriteFromAnotherThreadEndsAnInfiniteRead) {
    win32::Win32FileSystem files;
    win32::Win32MessageQueues queues(files);
    const auto reading = Options(true);
    const auto writing = Options(false);
    const HANDLE reader = queues.CreateMsgQueue(u"threads", &reading);
    const HANDLE writer = queues.CreateMsgQueue(u"threads", &writing);
    std::thread later([&] {
        // Gives the main thread time to be inside its read, so that the write has to wake it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        queues.WriteMsgQueue(writer, "late", 4, 0);
    });
    char buffer[64] = {};
    DWORD read = 0;
    DWORD flags = 0;
    EXPECT_TRUE(
        queues.ReadMsgQueue(reader, buffer, sizeof buffer, &read, PLATFORM_INFINITE, &flags));
    EXPECT_EQ(std::string(buffer, read), "late");
    // The thread uses queues and writer by reference, so it must have ended before they go out of
    // scope.
    later.join();
}

// use makes one forbidden call and returns true when that call failed. It is given all three
// handles so that a row can pick the one that doesn't fit.
struct HandleMisuse {
    const char* name;
    bool (*use)(win32::Win32MessageQueues& queues, HANDLE reader, HANDLE writer,
                HANDLE notifications);
};

// Must differ from every handle the queues give out in these tests.
const HANDLE UNKNOWN_HANDLE = static_cast<HANDLE>(0x7777);

class MessageQueueHandleMisuse : public ::testing::TestWithParam<HandleMisuse> {};

TEST_P(MessageQueueHandleMisuse, FailsWithInvalidHandle) {
    win32::Win32FileSystem files;
    win32::Win32MessageQueues queues(files);
    const auto reading = Options(true);
    const auto writing = Options(false);
    const HANDLE reader = queues.CreateMsgQueue(u"misuse", &reading);
    const HANDLE writer = queues.CreateMsgQueue(u"misuse", &writing);
    const HANDLE notifications =
        queues.RequestDeviceNotifications(&platform::BLOCK_DRIVER_GUID, reader, platform::FALSE);
    ASSERT_NE(notifications, platform::NULL_HANDLE);
    // Cleared only after the setup, so the error checked below comes from the misuse.
    platform::SetLastError(0);
    EXPECT_TRUE(GetParam().use(queues, reader, writer, notifications));
    EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_HANDLE_EXPECTED);
    // The misuse must not have ended the registration, not even in the row that closes the queue
    // it reports to.
    EXPECT_TRUE(queues.StopDeviceNotifications(notifications));
}

// The timeout of 0 keeps the tests from hanging: a handle that was accepted would give
// ERROR_TIMEOUT at once, which the check of the last error tells from ERROR_INVALID_HANDLE.
bool ReadFails(win32::Win32MessageQueues& queues, HANDLE handle) {
    char buffer[64];
    DWORD read = 0;
    DWORD flags = 0;
    return !queues.ReadMsgQueue(handle, buffer, sizeof buffer, &read, 0, &flags);
}

// The rows cover three kinds of mistake: a handle never given out, a live handle of another kind
// or direction, and one already closed. In ReadClosedQueue the close has to succeed first, or the
// row counts as failed without a read.
const HandleMisuse HANDLE_MISUSES[] = {
    {"ReadUnknown", [](auto& q, HANDLE, HANDLE, HANDLE) { return ReadFails(q, UNKNOWN_HANDLE); }},
    {"ReadWritingEnd", [](auto& q, HANDLE, HANDLE w, HANDLE) { return ReadFails(q, w); }},
    {"ReadNotifications", [](auto& q, HANDLE, HANDLE, HANDLE n) { return ReadFails(q, n); }},
    {"WaitUnknown",
     [](auto& q, HANDLE, HANDLE, HANDLE) {
         return q.WaitForSingleObject(UNKNOWN_HANDLE, 0) == platform::WAIT_FAILED;
     }},
    {"WriteReadingEnd",
     [](auto& q, HANDLE r, HANDLE, HANDLE) { return !q.WriteMsgQueue(r, "x", 1, 0); }},
    {"CloseUnknown",
     [](auto& q, HANDLE, HANDLE, HANDLE) { return !q.CloseMsgQueue(UNKNOWN_HANDLE); }},
    {"CloseNotificationsAsQueue",
     [](auto& q, HANDLE, HANDLE, HANDLE n) { return !q.CloseMsgQueue(n); }},
    {"StopNotificationsOfAQueue",
     [](auto& q, HANDLE r, HANDLE, HANDLE) { return !q.StopDeviceNotifications(r); }},
    {"ReadClosedQueue",
     [](auto& q, HANDLE r, HANDLE, HANDLE) { return q.CloseMsgQueue(r) && ReadFails(q, r); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, MessageQueueHandleMisuse, ::testing::ValuesIn(HANDLE_MISUSES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Win32MessageQueues, BadOptionsAndOtherDeviceClassesAreRefused) {
    win32::Win32FileSystem files;
    win32::Win32MessageQueues queues(files);
    auto options = Options(true);
    options.dwSize = 16;
    EXPECT_EQ(queues.CreateMsgQueue(u"bad", &options), platform::NULL_HANDLE);
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_PARAMETER);
    // A queue whose messages could hold no bytes at all is refused like a wrong structure size.
    options = Options(true, 0, 0);
    EXPECT_EQ(queues.CreateMsgQueue(u"bad", &options), platform::NULL_HANDLE);
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(queues.CreateMsgQueue(u"bad", nullptr), platform::NULL_HANDLE);

    options = Options(true);
    const HANDLE reader = queues.CreateMsgQueue(u"good", &options);
    platform::GUID other = platform::BLOCK_DRIVER_GUID;
    // Changing a single bit is enough for another device class, so the comparison must cover the
    // whole GUID and not just accept a similar one.
    other.Data1 ^= 1;
    EXPECT_EQ(queues.RequestDeviceNotifications(&other, reader, platform::FALSE),
              platform::NULL_HANDLE);
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_NOT_SUPPORTED);
    EXPECT_EQ(queues.RequestDeviceNotifications(&platform::BLOCK_DRIVER_GUID, UNKNOWN_HANDLE,
                                                platform::FALSE),
              platform::NULL_HANDLE);
    // An unknown queue handle counts as a bad parameter here, whereas the queue calls themselves
    // answer it with ERROR_INVALID_HANDLE.
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_PARAMETER);
}

/// What a thread that waits on a queue until it is stopped leaves behind.
struct StoppedWait {
    win32::Win32MessageQueues* queues = nullptr;
    HANDLE reader = platform::NULL_HANDLE;
    bool read = false;  // the wait by reading rather than by WaitForSingleObject
    // Set just before the blocking call, so the test can tell that the thread has got that far.
    std::atomic<bool> waiting{false};
    // Stays false when the wait is left by an exception, which together with unwound shows how the
    // thread ended.
    std::atomic<bool> returned{false};
    std::atomic<bool> unwound{false};
};

/// Marks the state when the thread unwinds.
struct UnwindMark {
    StoppedWait* state;
    ~UnwindMark() { state->unwound = true; }
};

// The mark comes first, so its destructor runs whichever of the two waits is interrupted. The last
// error and the result of the wait don't matter: with an empty queue and no timeout, only a stop
// can end it.
DWORD WaitUntilStopped(void* parameter) {
    auto* state = static_cast<StoppedWait*>(parameter);
    const UnwindMark mark{state};
    state->waiting = true;
    if (state->read) {
        char buffer[64];
        DWORD read = 0;
        DWORD flags = 0;
        state->queues->ReadMsgQueue(state->reader, buffer, sizeof buffer, &read, PLATFORM_INFINITE,
                                    &flags);
    } else {
        state->queues->WaitForSingleObject(state->reader, PLATFORM_INFINITE);
    }
    state->returned = true;
    return 0;
}

class MessageQueueStopRequest : public ::testing::TestWithParam<bool> {};

TEST_P(MessageQueueStopRequest, EndsAnInfiniteWaitByUnwinding) {
    win32::Win32FileSystem files;
    win32::Win32MessageQueues queues(files);
    win32::Win32Threads threads;
    const auto reading = Options(true);
    StoppedWait state;
    state.queues = &queues;
    state.reader = queues.CreateMsgQueue(u"stop", &reading);
    // True waits inside ReadMsgQueue, false inside WaitForSingleObject. Both have to give way to
    // the same request.
    state.read = GetParam();
    const HANDLE thread = threads.CreateThread(WaitUntilStopped, &state);
    ASSERT_NE(thread, platform::NULL_HANDLE);
    // The thread is still running after 100 ms, and waiting shows that it has reached its wait
    // rather than never having started.
    EXPECT_EQ(threads.WaitForSingleObject(thread, 100), platform::WAIT_TIMEOUT);
    EXPECT_TRUE(state.waiting);

    const auto asked = std::chrono::steady_clock::now();
    threads.InterruptThread(thread);
    EXPECT_EQ(threads.WaitForSingleObject(thread, 10000), platform::WAIT_OBJECT_0);
    // An upper bound on how long the request takes to get through: the infinite wait has to be
    // woken by it.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    EXPECT_TRUE(state.unwound);
    EXPECT_FALSE(state.returned);
    EXPECT_TRUE(threads.CloseHandle(thread));
}

INSTANTIATE_TEST_SUITE_P(Waits, MessageQueueStopRequest, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "ReadMsgQueue" : "WaitForSingleObject");
});

/// The platform's truth values, named before <windows.h> defines TRUE and FALSE as macros.
constexpr BOOL PLATFORM_TRUE = platform::TRUE;
// Also used where the fixture passes FALSE to the platform's calls, since platform::FALSE can no
// longer be written after the include.
constexpr BOOL PLATFORM_FALSE = platform::FALSE;
constexpr DWORD DEVICE_DIRECTORY = platform::FILE_ATTRIBUTE_DIRECTORY;

/// What the device's file system reads of a file, or nothing when it does not open.
std::optional<std::string> ReadDeviceFile(win32::Win32FileSystem& files, std::u16string_view path) {
    const HANDLE file = files.CreateFileW(path, platform::GENERIC_READ, platform::FILE_SHARE_READ,
                                          platform::OPEN_EXISTING, 0);
    if (file == platform::INVALID_HANDLE_VALUE) return std::nullopt;
    // At most 256 bytes are read and the string is then cut to what came, which is ample for the
    // short texts the tests write.
    std::string text(256, '\0');
    DWORD read = 0;
    files.ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &read);
    files.CloseHandle(file);
    text.resize(read);
    return text;
}

void ExpectDriveRecord(const platform::DEVDETAIL& record, platform::BOOL attached) {
    EXPECT_EQ(record.fAttached, attached);
    EXPECT_TRUE(record.guidDevClass == platform::BLOCK_DRIVER_GUID);
    EXPECT_EQ(record.dwReserved, 0U);
    // The length is in bytes and leaves out the terminator: "DSK2:" is 5 UTF-16 units of 2 bytes,
    // which makes 10.
    EXPECT_EQ(record.cbName, 10U);
    EXPECT_EQ(std::u16string_view(record.szName), u"DSK2:");
}

}  // namespace
}  // namespace upman::test

// The drive tests send real window messages.
#include "win32/windows_api.h"
// The device-change structures need <windows.h> before them.
#include <dbt.h>

namespace upman::test {
namespace {

/// A drive letter whose root the test fills, standing for a USB drive's volume. On Windows,
/// DefineDosDeviceW makes one for a temporary folder; Wine takes that letter without its file
/// system following it, and there the drive run-under-wine gives the prefix
/// (UPMAN_WINE_USB_DRIVE) is used and emptied at the end.
class TestDrive {
  public:
    TestDrive() {
        // The file that later tells whether the new letter really leads to this folder.
        std::ofstream(folder_.Path() / "probe") << "probe";
        const std::wstring target = folder_.Path().wstring();
        // One bit for each letter in use, with A at bit 0, so U is bit 20.
        const ::DWORD used = ::GetLogicalDrives();
        // Only the first free letter from U to Y is tried. Whether it works or not, the loop ends
        // there, and a letter that doesn't lead to the folder is taken back.
        for (wchar_t candidate = L'U'; candidate <= L'Y'; ++candidate) {
            if ((used & (1U << (candidate - L'A'))) != 0) continue;
            const wchar_t name[] = {candidate, L':', L'\0'};
            if (!::DefineDosDeviceW(0, name, target.c_str())) break;
            const std::wstring probe = std::wstring(name) + L"\\probe";
            // Success of DefineDosDeviceW doesn't prove that files can be reached through the
            // letter, so the probe is looked up through it.
            if (::GetFileAttributesW(probe.c_str()) != INVALID_FILE_ATTRIBUTES) {
                letter_ = candidate;
                defined_ = true;
                // The tests fill the folder directly, and the same files then appear below the
                // letter.
                root_ = folder_.Path();
            } else {
                ::DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, name,
                                   target.c_str());
            }
            break;
        }
        if (letter_ != 0) return;
        wchar_t given[8] = {};
        // Without the variable the letter stays 0, and the fixture's SetUp reports that there is
        // no drive to test with.
        if (::GetEnvironmentVariableW(L"UPMAN_WINE_USB_DRIVE", given, 8) == 0) return;
        // Only the first character counts, so both "U" and "U:" name the drive.
        letter_ = given[0];
        root_ = std::wstring{letter_, L':', L'\\'};
        // Clears away what an earlier run may have left, as the drive outlives the test.
        Empty();
    }
    ~TestDrive() {
        // The exact-match flag takes the definition back only if the target is the same string it
        // was made with. A drive that was merely given is emptied and stays.
        if (defined_) {
            const wchar_t name[] = {letter_, L':', L'\0'};
            ::DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, name,
                               folder_.Path().wstring().c_str());
        } else if (letter_ != 0) {
            Empty();
        }
    }
    // A copy would take back the same letter, or empty the same drive, a second time.
    TestDrive(const TestDrive&) = delete;
    TestDrive& operator=(const TestDrive&) = delete;

    /// The letter, or 0 when there is no drive to test with.
    [[nodiscard]] wchar_t Letter() const { return letter_; }
    [[nodiscard]] const std::filesystem::path& Root() const { return root_; }

  private:
    // Deletes everything in the root of the drive, so the letter given must be one that serves
    // these tests alone. A root that can't be opened is passed over.
    void Empty() const {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(root_, error)) {
            std::filesystem::remove_all(entry.path(), error);
        }
    }

    TempFolder folder_;
    // The temporary folder itself when the letter was defined here, otherwise the root of the
    // drive that was given.
    std::filesystem::path root_;
    wchar_t letter_ = 0;
    // Tells the destructor which way to clean up: take back the letter, or empty the drive.
    bool defined_ = false;
};

/// Sends what Windows broadcasts when a volume comes or goes.
LRESULT SendVolumeChange(HWND window, WPARAM event, wchar_t letter,
                         ::DWORD deviceType = DBT_DEVTYP_VOLUME) {
    DEV_BROADCAST_VOLUME volume{};
    volume.dbcv_size = sizeof volume;
    // A case may claim another device type while the rest stays laid out as a volume, so the
    // window has to look at the type before it uses the unit mask.
    volume.dbcv_devicetype = deviceType;
    // One bit for each drive, with A at bit 0: the letter U gives 1 << 20, or 0x100000. The letter
    // must be a capital for this to hold.
    volume.dbcv_unitmask = 1U << (letter - L'A');
    // SendMessageW returns only after the window has handled the message, so the structure on the
    // stack lives long enough and the result is the window's own answer.
    return ::SendMessageW(window, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(&volume));
}

/// The drive window of this process: another program under the same Wine server (a service
/// under test) may have one too.
HWND FindDriveWindow() {
    // The class name is kept in char16_t, which on Windows has the same size as wchar_t.
    const auto* className = reinterpret_cast<const wchar_t*>(win32::DRIVE_WINDOW_CLASS.data());
    // Passing the window found last makes the search go on behind it, so the loop visits the
    // windows of this class one after another.
    for (HWND window = ::FindWindowExW(nullptr, nullptr, className, nullptr); window != nullptr;
         window = ::FindWindowExW(nullptr, window, className, nullptr)) {
        ::DWORD process = 0;
        ::GetWindowThreadProcessId(window, &process);
        if (process == ::GetCurrentProcessId()) return window;
    }
    return nullptr;
}

/// A device whose "\hdd" folder holds a file of its own, the service's queue registered for
/// drive notifications, and a drive with an update configuration.
class DriveNotifications : public ::testing::Test {
  protected:
    void SetUp() override {
        // A failed assertion here skips the test's body, but TearDown still runs, which is why
        // that one checks the handle first.
        ASSERT_NE(drive_.Letter(), 0) << "no drive letter to test with";
        std::ofstream(drive_.Root() / "update.config") << "<UpdateConfig/>";
        std::filesystem::create_directories(deviceRoot_.Path() / "hdd");
        std::ofstream(deviceRoot_.Path() / "hdd" / "inside.txt") << "device";
        // A name that begins like "hdd": it catches a comparison that looks at the first letters
        // only and not at the end of the path component.
        std::filesystem::create_directories(deviceRoot_.Path() / "hddcopy");
        std::ofstream(deviceRoot_.Path() / "hddcopy" / "f") << "copy";
        reader_ = queues_.CreateMsgQueue(u"EVENT_MESSAGE_QUEUE_NAME", &options_);
        ASSERT_NE(reader_, platform::NULL_HANDLE);
        notifications_ = queues_.RequestDeviceNotifications(&platform::BLOCK_DRIVER_GUID, reader_,
                                                            PLATFORM_FALSE);
        ASSERT_NE(notifications_, platform::NULL_HANDLE);
        // Looked for only after the registration, which is what brings the window into being.
        window_ = FindDriveWindow();
        ASSERT_NE(window_, nullptr);
    }
    // The handle is null when SetUp failed before registering or when a test has already stopped
    // the notifications. Stopping them here also ends the window, and tests further down need a
    // start without one.
    void TearDown() override {
        if (notifications_ != platform::NULL_HANDLE) {
            EXPECT_TRUE(queues_.StopDeviceNotifications(notifications_));
        }
    }

    /// The next record of the queue; fAttached -1 when none came.
    platform::DEVDETAIL NextRecord(DWORD timeoutMs = 2000) {
        platform::DEVDETAIL record{};
        // Neither TRUE nor FALSE, so a read that fails can't be taken for a removal, as the 0 of
        // an empty record would be.
        record.fAttached = -1;
        DWORD read = 0;
        DWORD flags = 0;
        if (queues_.ReadMsgQueue(reader_, &record, sizeof record, &read, timeoutMs, &flags)) {
            EXPECT_EQ(read, sizeof record);
        }
        return record;
    }

    TestDrive drive_;
    TempFolder deviceRoot_;
    const platform::MSGQUEUEOPTIONS options_ = Options(true);
    win32::Win32FileSystem files_{deviceRoot_.Path().u16string()};
    // Declared after files_, from which it is built and whose "\hdd" it moves when a drive comes
    // or goes, so it is also destroyed before it.
    win32::Win32MessageQueues queues_{files_};
    HANDLE reader_ = platform::NULL_HANDLE;
    HANDLE notifications_ = platform::NULL_HANDLE;
    HWND window_ = nullptr;
};

TEST_F(DriveNotifications, ArrivalPutsHddOnTheVolumeAndRemovalTakesItBack) {
    EXPECT_EQ(SendVolumeChange(window_, DBT_DEVICEARRIVAL, drive_.Letter()), TRUE);
    ExpectDriveRecord(NextRecord(), PLATFORM_TRUE);
    // The root ends with a backslash, as in "U:\" for the letter U.
    EXPECT_EQ(files_.DriveRoot(),
              (std::u16string{static_cast<char16_t>(drive_.Letter()), u':', u'\\'}));
    EXPECT_EQ(ReadDeviceFile(files_, u"\\hdd\\update.config"), "<UpdateConfig/>");
    // In capitals, to show that case doesn't matter, and absent because the drive now covers the
    // device's own folder.
    EXPECT_EQ(ReadDeviceFile(files_, u"\\HDD\\inside.txt"), std::nullopt);
    EXPECT_EQ(ReadDeviceFile(files_, u"\\hddcopy\\f"), "copy") << "only \\hdd itself moves";
    EXPECT_NE(files_.GetFileAttributesW(u"\\hdd") & DEVICE_DIRECTORY, 0U);

    EXPECT_EQ(SendVolumeChange(window_, DBT_DEVICEREMOVECOMPLETE, drive_.Letter()), TRUE);
    ExpectDriveRecord(NextRecord(), PLATFORM_FALSE);
    EXPECT_EQ(files_.DriveRoot(), u"");
    EXPECT_EQ(ReadDeviceFile(files_, u"\\hdd\\update.config"), std::nullopt);
    // The device's own folder was only covered, not changed, and can be seen again once the drive
    // has gone.
    EXPECT_EQ(ReadDeviceFile(files_, u"\\hdd\\inside.txt"), "device");
}

// A change that must neither put a record in the queue nor move "\hdd".
struct IgnoredChange {
    const char* name;
    WPARAM event;
    ::DWORD deviceType;
    bool otherLetter;
};

class DriveNotificationsIgnore : public DriveNotifications,
                                 public ::testing::WithParamInterface<IgnoredChange> {};

TEST_P(DriveNotificationsIgnore, OtherDevicesAndMessages) {
    const IgnoredChange& c = GetParam();
    const wchar_t letter = c.otherLetter ? L'Q' : drive_.Letter();
    // This event carries no structure, so it is sent with a null parameter. The window must not
    // try to read one.
    if (c.event == DBT_DEVNODES_CHANGED) {
        ::SendMessageW(window_, WM_DEVICECHANGE, c.event, 0);
    } else {
        SendVolumeChange(window_, c.event, letter, c.deviceType);
    }
    // A shorter timeout than usual, because a case that passes waits it out in full.
    EXPECT_EQ(NextRecord(100).fAttached, -1);
    EXPECT_EQ(files_.DriveRoot(), u"");
}

// The rows differ in why they don't count: a device that is no volume, a question that comes
// before a removal, a notice without a device, and the removal of a volume that never arrived.
const IgnoredChange IGNORED_CHANGES[] = {
    {"PortArrival", DBT_DEVICEARRIVAL, DBT_DEVTYP_PORT, false},
    {"InterfaceArrival", DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE, false},
    {"QueryRemove", DBT_DEVICEQUERYREMOVE, DBT_DEVTYP_VOLUME, false},
    {"NodesChanged", DBT_DEVNODES_CHANGED, DBT_DEVTYP_VOLUME, false},
    {"RemovalBeforeArrival", DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_VOLUME, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, DriveNotificationsIgnore, ::testing::ValuesIn(IGNORED_CHANGES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriveNotifications, RemovalOfAnotherVolumeLeavesTheDrive) {
    SendVolumeChange(window_, DBT_DEVICEARRIVAL, drive_.Letter());
    ExpectDriveRecord(NextRecord(), PLATFORM_TRUE);
    // Q lies outside the range from U to Y in which TestDrive looks for a letter of its own.
    SendVolumeChange(window_, DBT_DEVICEREMOVECOMPLETE, L'Q');
    EXPECT_EQ(NextRecord(100).fAttached, -1);
    EXPECT_EQ(ReadDeviceFile(files_, u"\\hdd\\update.config"), "<UpdateConfig/>");
}

TEST_F(DriveNotifications, EveryRegisteredQueueHearsAndTheLastStopEndsTheWindow) {
    const HANDLE second = queues_.CreateMsgQueue(u"", &options_);
    const HANDLE secondNotifications =
        queues_.RequestDeviceNotifications(&platform::BLOCK_DRIVER_GUID, second, PLATFORM_FALSE);
    ASSERT_NE(secondNotifications, platform::NULL_HANDLE);
    // A second registration shares the window of the first instead of opening one of its own.
    EXPECT_EQ(FindDriveWindow(), window_);

    SendVolumeChange(window_, DBT_DEVICEARRIVAL, drive_.Letter());
    ExpectDriveRecord(NextRecord(), PLATFORM_TRUE);
    platform::DEVDETAIL record{};
    DWORD read = 0;
    DWORD flags = 0;
    ASSERT_TRUE(queues_.ReadMsgQueue(second, &record, sizeof record, &read, 2000, &flags));
    ExpectDriveRecord(record, PLATFORM_TRUE);

    // A queue that asks for every drive hears of the one already inserted at once.
    const HANDLE third = queues_.CreateMsgQueue(u"", &options_);
    const HANDLE thirdNotifications =
        queues_.RequestDeviceNotifications(&platform::BLOCK_DRIVER_GUID, third, PLATFORM_TRUE);
    // A timeout of 0: the record must already lie in the queue when the registration returns.
    ASSERT_TRUE(queues_.ReadMsgQueue(third, &record, sizeof record, &read, 0, &flags));
    ExpectDriveRecord(record, PLATFORM_TRUE);

    EXPECT_TRUE(queues_.StopDeviceNotifications(secondNotifications));
    EXPECT_TRUE(queues_.StopDeviceNotifications(thirdNotifications));
    // One registration is left, so the window has to stay. The removal that follows reaches that
    // queue and no longer the second one.
    EXPECT_EQ(FindDriveWindow(), window_);
    SendVolumeChange(window_, DBT_DEVICEREMOVECOMPLETE, drive_.Letter());
    ExpectDriveRecord(NextRecord(), PLATFORM_FALSE);
    EXPECT_FALSE(queues_.ReadMsgQueue(second, &record, sizeof record, &read, 100, &flags));

    EXPECT_TRUE(queues_.StopDeviceNotifications(notifications_));
    // Keeps TearDown from stopping the same registration a second time.
    notifications_ = platform::NULL_HANDLE;
    EXPECT_EQ(FindDriveWindow(), nullptr);
    // Asks about the old handle directly, as a search that finds nothing doesn't by itself show
    // that this window was destroyed.
    EXPECT_FALSE(::IsWindow(window_));
}

/// Runs upman-send-drive.exe (beside this program) with the arguments; its exit status, or -1.
int RunSendDrive(const std::wstring& arguments) {
    wchar_t self[MAX_PATH];
    const ::DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::filesystem::path program =
        std::filesystem::path(std::wstring(self, length)).parent_path() / UPMAN_SEND_DRIVE_PROGRAM;
    // Kept in a string that can be changed, because CreateProcessW may write into the command
    // line. The quotes hold a path with spaces together as the first argument.
    std::wstring line = L"\"" + program.wstring() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &startup, &process)) {
        return -1;
    }
    ::DWORD status = static_cast<::DWORD>(-1);
    // If the program can't be waited for or takes longer than 30 seconds, status keeps its preset,
    // which comes back as -1, a result no case expects.
    if (::WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0) {
        ::GetExitCodeProcess(process.hProcess, &status);
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return static_cast<int>(status);
}

/// Which service a case addresses with --device.
enum class Addressed {
    Any,                // no --device
    ThisDevice,         // the folder the fixture's queues run on, as given
    ThisDeviceAsTyped,  // the same folder in capitals, with '/' for '\\' and at its end
    OtherDevice,        // a folder no service runs on
    NoFolder,           // --device without a folder
};

// The tests tell four exit statuses apart: 0 when the window took the message, 1 when no matching
// service was found, 2 for arguments that make no sense, and 3 when the service ended while taking
// it.
struct SendDriveCase {
    const char* name;
    const wchar_t* event;  // the first argument
    const wchar_t* drive;  // the second, with * for the test drive's letter (in lower case)
    int status;
    BOOL attached;  // of the record that arrives; -1 for none
    // Left out by rows that name no device, which then address whichever service is found.
    Addressed device = Addressed::Any;
};

class SendDriveProgram : public DriveNotifications,
                         public ::testing::WithParamInterface<SendDriveCase> {};

TEST_P(SendDriveProgram, AnnouncesTheVolumeToTheWindow) {
    const SendDriveCase& c = GetParam();
    if (c.attached == PLATFORM_FALSE) {
        // A removal is heard only for the drive that arrived.
        SendVolumeChange(window_, DBT_DEVICEARRIVAL, drive_.Letter());
        ExpectDriveRecord(NextRecord(), PLATFORM_TRUE);
    }
    std::wstring arguments;
    const std::wstring root = deviceRoot_.Path().wstring();
    switch (c.device) {
        case Addressed::Any:
            break;
        case Addressed::ThisDevice:
            arguments = L"--device \"" + root + L"\" ";
            break;
        case Addressed::ThisDeviceAsTyped: {
            std::wstring typed = root;
            // For example "C:\Temp\dev" becomes "C:/TEMP/DEV", and the slash added below makes it
            // end in "/". Windows takes all of these for the same folder, so the program must too.
            for (wchar_t& unit : typed)
                unit = unit == L'\\' ? L'/' : static_cast<wchar_t>(std::towupper(unit));
            arguments = L"--device \"" + typed + L"/\" ";
            break;
        }
        case Addressed::OtherDevice:
            // Shares its whole beginning with the real root, so a comparison of the first part
            // alone would take it for this device.
            arguments = L"--device \"" + root + L"-other\" ";
            break;
        case Addressed::NoFolder:
            // The event's word then stands where the folder belongs, and the case expects status
            // 2.
            arguments = L"--device ";
            break;
    }
    arguments += c.event;
    // Without a drive there is no second argument at all, rather than an empty one.
    if (*c.drive != L'\0') arguments += L' ';
    for (const wchar_t* unit = c.drive; *unit != L'\0'; ++unit) {
        // With the letter U, "*:" becomes "u:", so a small letter has to be accepted like a
        // capital.
        arguments += *unit == L'*' ? static_cast<wchar_t>(std::towlower(drive_.Letter())) : *unit;
    }
    EXPECT_EQ(RunSendDrive(arguments), c.status);
    // Rows that expect no record never had a drive arrive, so besides the empty queue the drive
    // root must still be empty.
    if (c.attached == -1) {
        EXPECT_EQ(NextRecord(100).fAttached, -1);
        EXPECT_EQ(files_.DriveRoot(), u"");
        return;
    }
    ExpectDriveRecord(NextRecord(), c.attached);
    EXPECT_EQ(ReadDeviceFile(files_, u"\\hdd\\update.config"),
              c.attached != PLATFORM_FALSE ? std::optional<std::string>("<UpdateConfig/>")
                                           : std::nullopt);
}

// The removal rows begin with an arrival that the test sends itself. The failing rows also check
// that nothing reached the window: "1:" isn't a letter, "**" gives two of them, and the sibling
// folder belongs to no service.
const SendDriveCase SEND_DRIVE_CASES[] = {
    {"Arrival", L"arrive", L"*", 0, PLATFORM_TRUE},
    {"ArrivalWithColon", L"arrive", L"*:", 0, PLATFORM_TRUE},
    {"ArrivalOfTheRoot", L"arrive", L"*:\\", 0, PLATFORM_TRUE},
    {"Removal", L"remove", L"*:", 0, PLATFORM_FALSE},
    {"UnknownEvent", L"insert", L"*", 2, -1},
    {"NotALetter", L"arrive", L"1:", 2, -1},
    {"TwoLetters", L"arrive", L"**", 2, -1},
    {"NoLetter", L"arrive", L"", 2, -1},
    {"ArrivalAtThisDevice", L"arrive", L"*", 0, PLATFORM_TRUE, Addressed::ThisDevice},
    {"ArrivalAtThisDeviceAsTyped", L"arrive", L"*", 0, PLATFORM_TRUE, Addressed::ThisDeviceAsTyped},
    {"RemovalAtThisDevice", L"remove", L"*", 0, PLATFORM_FALSE, Addressed::ThisDevice},
    {"ArrivalAtAnotherDevice", L"arrive", L"*", 1, -1, Addressed::OtherDevice},
    {"DeviceWithoutFolder", L"arrive", L"*", 2, -1, Addressed::NoFolder},
};

INSTANTIATE_TEST_SUITE_P(Cases, SendDriveProgram, ::testing::ValuesIn(SEND_DRIVE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SendDriveProgramWithoutWindow, WaitsAWhileAndFails) {
    // Looks at the windows of all programs, not just this one: any window of this class would
    // receive the message and spoil the expected failure.
    ASSERT_EQ(
        ::FindWindowW(reinterpret_cast<const wchar_t*>(win32::DRIVE_WINDOW_CLASS.data()), nullptr),
        nullptr)
        << "another program of this Wine server watches for drives";
    // Status 1 and not -1: the program has to give up by itself within the 30 seconds RunSendDrive
    // allows. The drive U needn't exist for this.
    EXPECT_EQ(RunSendDrive(L"arrive U"), 1);
}

// A service that reboots at a removal ends while it takes the message and never answers: that
// is told apart from no service at all.
TEST(SendDriveProgramToAServiceThatEnds, SaysTheServiceTookItAndEnded) {
    const auto* className = reinterpret_cast<const wchar_t*>(win32::DRIVE_WINDOW_CLASS.data());
    ASSERT_EQ(::FindWindowW(className, nullptr), nullptr)
        << "another program of this Wine server watches for drives";
    wchar_t self[MAX_PATH];
    const ::DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::filesystem::path program =
        std::filesystem::path(std::wstring(self, length)).parent_path() / UPMAN_CHILD_PROGRAM;
    // The argument tells the child program to open a drive window of its own and to end while it
    // takes a message.
    std::wstring line = L"\"" + program.wstring() + L"\" drive-window-ends";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 nullptr, &startup, &process));
    // Looks for the child's window every 50 ms, at most 200 times, so for about ten seconds.
    // Sending before the window exists would test the case of no service instead.
    for (int i = 0; i < 200 && ::FindWindowW(className, nullptr) == nullptr; ++i) ::Sleep(50);
    EXPECT_NE(::FindWindowW(className, nullptr), nullptr);
    // A message taken but never answered gives 3, where no window at all gives 1.
    EXPECT_EQ(RunSendDrive(L"remove U"), 3);
    ::DWORD status = 0;
    // A child that doesn't end is stopped with code 1, so it can't linger with its window open and
    // the check of its status below fails.
    if (::WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0) {
        ::TerminateProcess(process.hProcess, 1);
    }
    ::GetExitCodeProcess(process.hProcess, &status);
    // The child's own exit code, which shows that it ended by itself while taking the message.
    EXPECT_EQ(status, 75U);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
}

}  // namespace
}  // namespace upman::test
