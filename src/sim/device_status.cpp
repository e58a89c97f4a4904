// upman-device status: whether the device runs, its boots, what its screen shows, its newest
// frame and its last debug lines, as text or as one JSON object.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <iostream>
#include <sstream>
#include <string>

#include "formats/device_layout.h"
#include "host/host_services.h"
#include "host/screen_files.h"
#include "host/state_file.h"
#include "sim/device_command.h"
#include "tools/drive_check.h"
#include "tools/pc_files.h"

namespace fs = std::filesystem;

namespace upman::sim {

namespace {

/// The last `count` lines of a file, without their line ends; only its tail is read.
std::vector<std::string> LastLines(const fs::path& file, std::size_t count) {
    constexpr off_t TAIL_BYTES = 64 * 1024;
    const host::OwnedFd fd = host::OpenStateFile(file);
    if (!fd) return {};
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) return {};
    // A file of 100000 bytes is read from offset 34464, which leaves exactly the last 65536; one
    // of 65536 bytes or less is read from 0.
    const off_t from = info.st_size > TAIL_BYTES ? info.st_size - TAIL_BYTES : 0;
    std::string tail(static_cast<std::size_t>(info.st_size - from), '\0');
    std::size_t have = 0;
    // One pread may return less than was asked for, so the loop goes on from what it has. Each
    // offset is counted from the fixed start, so the descriptor's own position plays no part.
    while (have < tail.size()) {
        const ssize_t got = ::pread(fd.Get(), tail.data() + have, tail.size() - have,
                                    from + static_cast<off_t>(have));
        if (got < 0 && errno == EINTR) continue;
        // Zero means the file ended earlier than fstat said, for instance because it was cut
        // meanwhile. As after a read error, the bytes gathered so far are still used.
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
    }
    // Drops the unread rest of the buffer, whose zero bytes would otherwise show up as part of the
    // last line.
    tail.resize(have);
    std::istringstream in(tail);
    std::string line;
    if (from > 0) std::getline(in, line);  // a line cut by the tail's start
    std::deque<std::string> lines;
    while (std::getline(in, line)) {
        while (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        // Keeps a sliding window: with a count of 10, the eleventh line pushes out the first.
        // Memory stays bounded by the tail, and a count of 0 gives an empty result.
        if (lines.size() > count) lines.pop_front();
    }
    return {lines.begin(), lines.end()};
}

/// What the device is doing, from its supervisor and the state files it and the service write.
DeviceState StateOf(const fs::path& state, bool supervised) {
    // Comes before any file is looked at: state files can outlast the run that wrote them, so
    // without a supervisor they say nothing about the present.
    if (!supervised) return DeviceState::OFF;
    std::string power;
    std::istringstream(StateFileText(state / POWER_STATE_FILE)) >> power;
    // Tested before the halt mark, so a device that is rebooting while the mark still exists is
    // reported as rebooting. Empty power text leaves the word empty and falls through to the mark.
    if (power == "rebooting") return DeviceState::REBOOTING;
    std::error_code error;
    // The error_code form does not throw; a mark that cannot be looked up counts as absent, and
    // the device reads as running.
    if (fs::exists(state / host::HALT_MARK_FILE, error)) return DeviceState::HALTED;
    return DeviceState::RUNNING;
}

/// The state as a person reads it: the word, and for a halted device what that means.
std::string StateText(DeviceState state) {
    std::string text = StateWord(state);
    if (state == DeviceState::HALTED) {
        text +=
            " on an error (the service showed an error text and ignores drives until the "
            "device is switched off and on)";
    }
    return text;
}

/// Whether the screen files were written in the device's current boot: `boot` writes the boots
/// file at each boot line, before the service starts.
bool ScreenIsCurrent(const fs::path& state, DeviceState deviceState) {
    if (deviceState == DeviceState::OFF) return false;
    std::error_code error;
    const auto drawn = fs::last_write_time(state / "screen.json", error);
    if (error) return false;
    const auto booted = fs::last_write_time(state / "boots", error);
    // A boots file without a readable time gives nothing to compare with, so the screen counts as
    // current. Equal times count as current too, because a screen drawn right after the boot line
    // can carry the same timestamp.
    return error || drawn >= booted;
}

/// A path as a JSON string, or null.
void WritePath(formats::JsonWriter& json, const std::optional<fs::path>& path) {
    if (path) {
        json.String(path->string());
    } else {
        json.Null();
    }
}

}  // namespace

// These words go into both the JSON and the text output, so changing one changes what scripts
// read. RUNNING leaves the switch and shares the final return, which gives the function a result
// on every path.
const char* StateWord(DeviceState state) {
    switch (state) {
        case DeviceState::OFF:
            return "off";
        case DeviceState::REBOOTING:
            return "rebooting";
        case DeviceState::HALTED:
            return "halted";
        case DeviceState::RUNNING:
            break;
    }
    return "running";
}

// Gathers everything into one snapshot, and the order matters: the supervisor is needed for the
// state, the state for judging the screen, and the boot count and state for judging the drive. The
// files are read one after another without a lock here, so a device that is running may change
// between two reads.
DeviceStatus ReadDeviceStatus(const fs::path& root) {
    RequireDevice(root);
    DeviceStatus status;
    const fs::path state = root / layout::STATE_FOLDER;
    status.device = fs::absolute(root);
    status.supervisor = RunningSupervisor(root);
    std::istringstream(StateFileText(state / "boots")) >> status.boots;
    status.screen = StateFileText(state / "screen.json");
    // Trims the end so that the text can be nested in another JSON document, and so that a file of
    // only spaces and newlines counts as no screen.
    while (!status.screen.empty() &&
           (status.screen.back() == '\n' || status.screen.back() == ' ')) {
        status.screen.pop_back();
    }
    const auto newest = host::FrameArchive(state / "frames").Newest();
    // The archive's answer is checked against the disk, so a frame that is no longer there is
    // reported as none.
    if (newest && fs::exists(*newest)) status.newestFrame = newest;
    status.state = StateOf(state, status.supervisor.has_value());
    status.screenIsCurrent = !status.screen.empty() && ScreenIsCurrent(state, status.state);
    status.drive = host::InsertedDriveOf(root);
    if (status.drive && status.state != DeviceState::OFF) {
        std::string word;
        // Starts at -1, which no boot count matches, so a file without a number cannot pass for a
        // sighting.
        long heardIn = -1;
        std::istringstream(StateFileText(state / DRIVE_HEARD_FILE)) >> word >> heardIn;
        // The drive counts as seen only if it was heard in this very boot: "boot 7" matches when
        // boots is 7, while "boot 6" is left from the boot before.
        status.driveSeen = word == "boot" && heardIn == status.boots;
    }
    status.trustedCertificates = tools::SimulatedDeviceTrust(root).size();
    return status;
}

// No value means there is no drive or it could not be checked; an empty list means the check
// succeeded and found nothing to apply. The JSON output keeps the two apart, the text output does
// not.
std::optional<std::vector<std::string>> PendingOfDrive(const DeviceStatus& status) {
    if (!status.drive) return std::nullopt;
    try {
        return tools::CheckDrive(*status.drive, status.device).pending;
    } catch (const std::exception&) {
        // A drive without a readable update.config brings nothing the service would apply.
        return std::nullopt;
    }
}

// Writes members only: the caller must have opened the object and closes it afterwards, so it can
// add members of its own, as Status does with the debug lines. The pending list is passed in,
// which keeps the drive check out of the writing.
void WriteDeviceStatusMembers(formats::JsonWriter& json, const DeviceStatus& status,
                              const std::optional<std::vector<std::string>>& pending) {
    json.Key("device").String(status.device.string());
    json.Key("running").Bool(status.supervisor.has_value());
    json.Key("supervisorPid").Optional(status.supervisor);
    json.Key("state").String(StateWord(status.state));
    json.Key("boots").Number(status.boots);
    // screen.json is a JSON text of its own, nested as the device wrote it.
    json.Key("screen");
    // Raw text that is empty would leave the key without a value and break the document, hence the
    // null.
    if (status.screen.empty()) {
        json.Null();
    } else {
        json.Raw(status.screen);
    }
    // Also true for a device that is off, since ScreenIsCurrent then answers false; without any
    // screen text it is false.
    json.Key("screenFromEarlierBoot").Bool(!status.screen.empty() && !status.screenIsCurrent);
    json.Key("newestFrame");
    WritePath(json, status.newestFrame);
    json.Key("drive");
    WritePath(json, status.drive);
    json.Key("driveSeen");
    // With null for no drive, false is left to mean one thing: a drive is in, but the service has
    // not heard of it in this boot.
    if (status.drive) {
        json.Bool(status.driveSeen);
    } else {
        json.Null();
    }
    json.Key("requiresSignedDrives").Bool(status.trustedCertificates > 0);
    json.Key("trustedCertificates").Number(status.trustedCertificates);
    // The key is left out entirely when the list has no value, so readers must not expect it in
    // every answer.
    if (pending) {
        json.Key("pending").BeginArray();
        for (const std::string& kind : *pending) json.String(kind);
        json.EndArray();
    }
}

int Status(const fs::path& root, bool json) {
    const DeviceStatus status = ReadDeviceStatus(root);
    const auto pending = PendingOfDrive(status);
    const std::vector<std::string> debug =
        LastLines(root / layout::STATE_FOLDER / layout::DEBUG_LOG_FILE, 10);
    if (json) {
        formats::JsonWriter document(formats::JsonControls::NUMBERED);
        document.BeginObject(formats::JsonLayout::LINES);
        WriteDeviceStatusMembers(document, status, pending);
        document.Key("debug").BeginArray(formats::JsonLayout::LINES);
        for (const std::string& line : debug) document.String(line);
        document.EndArray();
        document.EndObject();
        std::cout << document.TextLine();
        return 0;
    }
    const auto& supervisor = status.supervisor;
    const std::string& screen = status.screen;
    std::string pendingText = "nothing";
    // The default word stays for a missing list as well as an empty one. Otherwise it is cleared
    // first, because the loop tells by the empty text that no space is needed before the first
    // kind.
    if (pending && !pending->empty()) {
        pendingText.clear();
        for (const std::string& kind : *pending)
            pendingText += (pendingText.empty() ? "" : " ") + kind;
    }
    std::cout << "device:       " << status.device.string() << "\n"
              << "running:      "
              << (supervisor ? "yes (upman-device boot, pid " + std::to_string(*supervisor) + ")"
                             : std::string("no"))
              << "\n"
              << "state:        " << StateText(status.state) << "\n"
              << "boots:        " << status.boots << "\n"
              << "drive:        "
              << (status.drive ? status.drive->string() + " (pending: " + pendingText + ")" +
                                     (status.driveSeen ? ""
                                                       : "\n              not seen by the "
                                                         "service: it went in while the device "
                                                         "was off or starting; remove it and "
                                                         "insert it again")
                               : std::string("none"))
              << "\n"
              << "signed drives: "
              << (status.trustedCertificates > 0
                      ? "required (" + std::to_string(status.trustedCertificates) +
                            " trusted certificate(s))"
                      : std::string("not required (no trusted certificate)"))
              << "\n"
              << "newest frame: "
              << (status.newestFrame ? status.newestFrame->string() : std::string("none")) << "\n"
              << (screen.empty()           ? "screen: nothing drawn yet\n"
                  : status.screenIsCurrent ? "screen:\n"
                                           : "screen (left from an earlier boot; not what the "
                                             "device shows now):\n");
    // screen.json holds one key per line.
    std::istringstream keys(screen);
    for (std::string line; std::getline(keys, line);) {
        // Only braces at the very start of a line are skipped, which are those of the outer
        // object; an indented closing brace is printed.
        if (line == "{" || line == "}") continue;
        if (!line.empty() && line.back() == ',') line.pop_back();
        // The file's own indent is replaced by two spaces, and the comma is already gone: a line `
        // "key": 1,` is printed as `  "key": 1`.
        std::cout << "  " << line.substr(line.find_first_not_of(' ')) << "\n";
    }
    std::cout << "last debug lines:" << (debug.empty() ? " none\n" : "\n");
    for (const std::string& line : debug) std::cout << "  " << line << "\n";
    return 0;
}

}  // namespace upman::sim
