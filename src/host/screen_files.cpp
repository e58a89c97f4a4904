// The screen's picture (PNG) and state (JSON) files, each replaced atomically.
#include "host/screen_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "formats/json_writer.h"
#include "host/owned_fd.h"
#include "host/state_file.h"
#include "platform/text.h"

namespace upman::host {

namespace {

std::filesystem::path TemporaryFor(const std::filesystem::path& file) {
    // The process id keeps two processes that draw on one device from sharing a temporary; the
    // count does the same for two threads of one process.
    static std::atomic<unsigned long> count{0};
    return file.string() + "." + std::to_string(::getpid()) + "." +
           std::to_string(count.fetch_add(1, std::memory_order_relaxed)) + ".tmp";
}

bool ReplaceWith(const std::filesystem::path& temporary, const std::filesystem::path& file) {
    std::error_code error;
    std::filesystem::rename(temporary, file, error);
    if (!error) return true;
    std::filesystem::remove(temporary, error);
    return false;
}

/// The state file's keys, in an object the caller opened.
void WriteStateMembers(formats::JsonWriter& json, const ShownTexts* shown) {
    const ShownTexts none;
    const ShownTexts& texts = shown != nullptr ? *shown : none;
    // The texts go through UTF-8 first, so an unpaired surrogate is U+FFFD in the state files,
    // as their readers have always had it.
    const auto text = [&json](const std::optional<std::u16string>& value) {
        if (value) {
            json.String(platform::ToUtf8(*value));
        } else {
            json.Null();
        }
    };
    const auto size = [&json](bool present, int value) {
        if (present) {
            json.Number(value);
        } else {
            json.Null();
        }
    };
    json.Key("visible").Bool(shown != nullptr);
    json.Key("title");
    text(texts.title);
    json.Key("titleSize");
    size(texts.title.has_value(), texts.titleSize);
    json.Key("message");
    text(texts.message);
    json.Key("messageSize");
    size(texts.message.has_value(), texts.messageSize);
    json.Key("messageIsError");
    if (texts.message) {
        json.Bool(texts.messageIsError);
    } else {
        json.Null();
    }
    json.Key("progress");
    text(texts.progress);
}

}  // namespace

std::string ScreenStateJson(const ShownTexts* shown) {
    formats::JsonWriter json(formats::JsonControls::NUMBERED);
    json.BeginObject(formats::JsonLayout::LINES);
    WriteStateMembers(json, shown);
    json.EndObject();
    return json.TextLine();
}

std::string FrameStateJson(const ShownTexts* shown, const FrameStamp& stamp) {
    formats::JsonWriter json(formats::JsonControls::NUMBERED);
    json.BeginObject(formats::JsonLayout::LINES);
    WriteStateMembers(json, shown);
    json.Key("frame").Number(stamp.frame);
    json.Key("time").Number(stamp.time);
    json.Key("boot").Optional(stamp.boot);
    json.EndObject();
    return json.TextLine();
}

bool WriteFileAtomically(const std::filesystem::path& file, std::string_view contents) {
    const std::filesystem::path temporary = TemporaryFor(file);
    std::FILE* out = std::fopen(temporary.c_str(), "wb");
    if (out == nullptr) return false;
    const bool written = std::fwrite(contents.data(), 1, contents.size(), out) == contents.size();
    if (std::fclose(out) != 0 || !written) {
        std::error_code error;
        std::filesystem::remove(temporary, error);
        return false;
    }
    return ReplaceWith(temporary, file);
}

bool WriteEncodedPngAtomically(const std::filesystem::path& file, std::string_view png,
                               FrameArchive* frames, const FrameDescriber& describe) {
    if (png.empty()) return false;
    const std::filesystem::path temporary = TemporaryFor(file);
    std::FILE* out = std::fopen(temporary.c_str(), "wb");
    if (out == nullptr) return false;
    const bool written = std::fwrite(png.data(), 1, png.size(), out) == png.size();
    if (std::fclose(out) != 0 || !written) {
        std::error_code error;
        std::filesystem::remove(temporary, error);
        return false;
    }
    // A frame that cannot be kept does not keep the screen from being written.
    if (frames != nullptr) frames->Add(temporary, describe);
    return ReplaceWith(temporary, file);
}

FrameArchive::FrameArchive(std::filesystem::path folder, long keep)
    : folder_(std::move(folder)), keep_(keep) {}

std::filesystem::path FrameArchive::FrameFile(long n) const {
    char name[32];
    std::snprintf(name, sizeof name, "%04ld.png", n);
    return folder_ / name;
}

std::filesystem::path FrameArchive::DescriptionFile(long n) const {
    return std::filesystem::path(FrameFile(n)).replace_extension(".json");
}

namespace {

/// The number in an open counter file; 0 when it is empty or not a number.
long ReadCounter(int fd) {
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    if (got <= 0) return 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end == text || value < 0 ? 0 : value;
}

}  // namespace

namespace {

/// Writes a file of an open folder under a new name and renames it into place; never through
/// a link (the folder is the device's, and its programs may plant one).
bool WriteInFolderAtomically(int folder, const std::string& name, std::string_view contents) {
    const std::string temporary = TemporaryFor(name).string();
    const OwnedFd out(::openat(folder, temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) return false;
    std::size_t done = 0;
    while (done < contents.size()) {
        const ssize_t wrote = ::write(out.Get(), contents.data() + done, contents.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        done += static_cast<std::size_t>(wrote);
    }
    if (done != contents.size() ||
        ::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
        ::unlinkat(folder, temporary.c_str(), 0);
        return false;
    }
    return true;
}

}  // namespace

bool FrameArchive::Add(const std::filesystem::path& picture, const FrameDescriber& describe) {
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    // Every name below is taken in the folder as opened here, without following a link to it
    // or in it: a frames folder replaced by a link out of the device is left alone.
    OwnedFd folder;
    try {
        folder = OpenStateFolder(folder_);
    } catch (const std::exception&) {
        return false;
    }
    if (!folder) return false;
    const OwnedFd fd(::openat(folder.Get(), "next",
                              O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    struct stat info {};
    if (!fd || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    // The service and the device's other programs draw on the same screen: one number each.
    if (::flock(fd.Get(), LOCK_EX) != 0) return false;
    const long n = ReadCounter(fd.Get());
    const std::string next = std::to_string(n + 1) + "\n";
    const bool counted =
        ::ftruncate(fd.Get(), 0) == 0 &&
        ::pwrite(fd.Get(), next.data(), next.size(), 0) == static_cast<ssize_t>(next.size());
    bool linked = false;
    if (counted) {
        const std::string frame = FrameFile(n).filename().string();
        ::unlinkat(folder.Get(), frame.c_str(), 0);
        // The description goes in before the picture, so a picture never lacks one.
        const bool described =
            !describe || WriteInFolderAtomically(
                             folder.Get(), DescriptionFile(n).filename().string(), describe(n));
        linked =
            described && ::linkat(AT_FDCWD, picture.c_str(), folder.Get(), frame.c_str(), 0) == 0;
        if (n >= keep_) {
            // The picture first: a description without its picture is never shown.
            ::unlinkat(folder.Get(), FrameFile(n - keep_).filename().c_str(), 0);
            ::unlinkat(folder.Get(), DescriptionFile(n - keep_).filename().c_str(), 0);
        }
    }
    return linked;
}

std::optional<std::filesystem::path> FrameArchive::Newest() const {
    OwnedFd fd;
    try {
        fd = OpenStateFile(folder_ / "next");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!fd) return std::nullopt;
    const long n = ReadCounter(fd.Get());
    if (n == 0) return std::nullopt;
    return FrameFile(n - 1);
}

}  // namespace upman::host
