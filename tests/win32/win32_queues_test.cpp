// The message queues of the Win32 backend, run under Wine: what a reader gets of what was
// written, the limits of a queue, waits that time out or are stopped, and the drive
// notifications that the hidden window turns WM_DEVICECHANGE into.
#include "win32/win32_queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/services.h"
#include "platform/text.h"
#include "win32/win32_files.h"
#include "win32/win32_services.h"

namespace upman::test {
namespace {

using platform::BOOL;
using platform::DWORD;
using platform::HANDLE;

constexpr DWORD NO_ERROR_EXPECTED = platform::ERROR_SUCCESS;
constexpr DWORD ERROR_TIMEOUT_EXPECTED = platform::ERROR_TIMEOUT;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER_EXPECTED = platform::ERROR_INSUFFICIENT_BUFFER;
constexpr DWORD ERROR_INVALID_HANDLE_EXPECTED = platform::ERROR_INVALID_HANDLE;
constexpr DWORD PLATFORM_INFINITE = platform::INFINITE;

platform::MSGQUEUEOPTIONS Options(bool readAccess, DWORD maxMessages = 0,
                                  DWORD maxMessageSize = 64) {
    platform::MSGQUEUEOPTIONS options;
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
    for (DWORD i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(index * 16 + i);
    return bytes;
}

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
    const auto writerOptions = Options(false);
    const HANDLE reader = queues.CreateMsgQueue(u"cases", &readerOptions);
    const HANDLE writer = queues.CreateMsgQueue(u"cases", &writerOptions);
    ASSERT_NE(reader, platform::NULL_HANDLE);
    ASSERT_NE(writer, platform::NULL_HANDLE);
    EXPECT_NE(reader, writer);

    for (std::size_t i = 0; i < c.writes.size(); ++i) {
        const auto bytes = MessageBytes(static_cast<int>(i), c.writes[i]);
        platform::SetLastError(0);
        const BOOL written = queues.WriteMsgQueue(writer, bytes.data(), c.writes[i], 0);
        if (i + 1 < c.writes.size() || c.lastWriteError == NO_ERROR_EXPECTED) {
            ASSERT_TRUE(written) << "write " << i;
        } else {
            EXPECT_FALSE(written);
            EXPECT_EQ(platform::GetLastError(), c.lastWriteError);
        }
    }

    std::vector<unsigned char> buffer(c.bufferSize + 8, 0xEE);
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
    std::vector<unsigned char> rest(64);
    while (queues.ReadMsgQueue(reader, rest.data(), 64, &read, 0, &flags)) ++left;
    EXPECT_EQ(platform::GetLastError(), ERROR_TIMEOUT_EXPECTED);
    EXPECT_EQ(left, c.messagesLeft);

    EXPECT_TRUE(queues.CloseMsgQueue(writer));
    EXPECT_TRUE(queues.CloseMsgQueue(reader));
}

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
    ASSERT_TRUE(queues.WriteMsgQueue(otherName, "elsewhere", 9, 0));
    ASSERT_TRUE(queues.WriteMsgQueue(sameName, text, sizeof text, 0));

    char buffer[64] = {};
    DWORD read = 0;
    DWORD flags = 0;
    ASSERT_TRUE(queues.ReadMsgQueue(named, buffer, sizeof buffer, &read, 0, &flags));
    EXPECT_STREQ(buffer, text);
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
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    DWORD read = 0;
    DWORD flags = 0;
    char buffer[64];
    EXPECT_FALSE(queues.ReadMsgQueue(reader, buffer, sizeof buffer, &read, 100, &flags));
    EXPECT_EQ(platform::GetLastError(), ERROR_TIMEOUT_EXPECTED);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));

    ASSERT_TRUE(queues.WriteMsgQueue(writer, "x", 1, 0));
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
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        queues.WriteMsgQueue(writer, "late", 4, 0);
    });
    char buffer[64] = {};
    DWORD read = 0;
    DWORD flags = 0;
    EXPECT_TRUE(
        queues.ReadMsgQueue(reader, buffer, sizeof buffer, &read, PLATFORM_INFINITE, &flags));
    EXPECT_EQ(std::string(buffer, read), "late");
    later.join();
}

struct HandleMisuse {
    const char* name;
    bool (*use)(win32::Win32MessageQueues& queues, HANDLE reader, HANDLE writer,
                HANDLE notifications);
};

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
    platform::SetLastError(0);
    EXPECT_TRUE(GetParam().use(queues, reader, writer, notifications));
    EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_HANDLE_EXPECTED);
    EXPECT_TRUE(queues.StopDeviceNotifications(notifications));
}

bool ReadFails(win32::Win32MessageQueues& queues, HANDLE handle) {
    char buffer[64];
    DWORD read = 0;
    DWORD flags = 0;
    return !queues.ReadMsgQueue(handle, buffer, sizeof buffer, &read, 0, &flags);
}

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
    options = Options(true, 0, 0);
    EXPECT_EQ(queues.CreateMsgQueue(u"bad", &options), platform::NULL_HANDLE);
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(queues.CreateMsgQueue(u"bad", nullptr), platform::NULL_HANDLE);

    options = Options(true);
    const HANDLE reader = queues.CreateMsgQueue(u"good", &options);
    platform::GUID other = platform::BLOCK_DRIVER_GUID;
    other.Data1 ^= 1;
    EXPECT_EQ(queues.RequestDeviceNotifications(&other, reader, platform::FALSE),
              platform::NULL_HANDLE);
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_NOT_SUPPORTED);
    EXPECT_EQ(queues.RequestDeviceNotifications(&platform::BLOCK_DRIVER_GUID, UNKNOWN_HANDLE,
                                                platform::FALSE),
              platform::NULL_HANDLE);
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_PARAMETER);
}

/// What a thread that waits on a queue until it is stopped leaves behind.
struct StoppedWait {
    win32::Win32MessageQueues* queues = nullptr;
    HANDLE reader = platform::NULL_HANDLE;
    bool read = false;  // the wait by reading rather than by WaitForSingleObject
    std::atomic<bool> waiting{false};
    std::atomic<bool> returned{false};
    std::atomic<bool> unwound{false};
};

/// Marks the state when the thread unwinds.
struct UnwindMark {
    StoppedWait* state;
    ~UnwindMark() { state->unwound = true; }
};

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
    state.read = GetParam();
    const HANDLE thread = threads.CreateThread(WaitUntilStopped, &state);
    ASSERT_NE(thread, platform::NULL_HANDLE);
    EXPECT_EQ(threads.WaitForSingleObject(thread, 100), platform::WAIT_TIMEOUT);
    EXPECT_TRUE(state.waiting);

    const auto asked = std::chrono::steady_clock::now();
    threads.InterruptThread(thread);
    EXPECT_EQ(threads.WaitForSingleObject(thread, 10000), platform::WAIT_OBJECT_0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    EXPECT_TRUE(state.unwound);
    EXPECT_FALSE(state.returned);
    EXPECT_TRUE(threads.CloseHandle(thread));
}

INSTANTIATE_TEST_SUITE_P(Waits, MessageQueueStopRequest, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "ReadMsgQueue" : "WaitForSingleObject");
});

}  // namespace
}  // namespace upman::test
