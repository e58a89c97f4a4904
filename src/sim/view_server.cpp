// The server of `upman-device view`. It serves the page (built into the program), the device's
// screen, frames and state, and a stream of Server-Sent Events that tells the page of every
// repaint, new frame, state change and debug line; and it carries out the page's controls
// through the same functions the upman-device commands use.
//
// Every request must come with the token printed at start (a query parameter, the cookie the
// page's first load sets, or a header) and name this server in its Host header, so that neither
// another local user's page nor a foreign site (DNS rebinding) can use it; requests that change
// the device must carry the token in a header, which a page of another origin cannot set.
#include "sim/view_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "formats/device_layout.h"
#include "formats/device_settings.h"
#include "formats/json_writer.h"
#include "host/device_root.h"
#include "host/spawn_attributes.h"
#include "host/state_file.h"
#include "sim/view_page.h"

extern char** environ;

namespace fs = std::filesystem;

namespace upman::sim {

namespace {

constexpr char TOKEN_HEADER[] = "X-Upman-Token";
constexpr char TOKEN_COOKIE[] = "upman_view";
/// How often the event stream looks at the device's files: a repaint reaches the page well
/// within 100 ms.
constexpr auto WATCH_INTERVAL = std::chrono::milliseconds(25);
/// How often the state is read (supervisor, boots, pending kinds).
constexpr auto STATUS_INTERVAL = std::chrono::milliseconds(150);
/// The largest piece of the debug log one event carries.
constexpr std::size_t DEBUG_CHUNK = std::size_t{64} * 1024;
/// Files the server hands out are the device's screens and their descriptions; nothing larger.
constexpr off_t MAX_FILE = off_t{16} * 1024 * 1024;

/// The device's state folder and its frames, below the device's root.
const fs::path STATE = layout::STATE_FOLDER;
const fs::path FRAMES = STATE / "frames";

/// The event stream: a long answer, on a thread of its own.
constexpr char EVENTS_PATH[] = "/api/events";

/// Frame files: a number of four digits or more and the picture or its description.
const std::regex FRAME_NAME(R"(([0-9]{4,})\.(png|json))");

bool SameSecret(std::string_view given, std::string_view secret) {
    if (given.size() != secret.size()) return false;
    unsigned char differ = 0;
    for (std::size_t i = 0; i < secret.size(); ++i) {
        differ |= static_cast<unsigned char>(given[i] ^ secret[i]);
    }
    return differ == 0;
}

/// The value of one cookie of a Cookie header ("a=1; b=2").
std::string CookieValue(const std::string& header, std::string_view name) {
    std::size_t at = 0;
    while (at < header.size()) {
        const std::size_t end = std::min(header.find(';', at), header.size());
        std::string_view pair(header.data() + at, end - at);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
            pair[name.size()] == '=') {
            return std::string(pair.substr(name.size() + 1));
        }
        at = end + 1;
    }
    return {};
}

/// A file of the device's state folder (`relative` to its root), read only when it is a regular
/// file reached without a link: the folder is the device's, and its programs may have planted
/// links or FIFOs anywhere in it, `.device/frames` itself included.
std::optional<std::string> ReadDeviceFile(const fs::path& root, const fs::path& relative) {
    try {
        const host::OwnedFd fd = host::OpenBelow(root, relative, host::FileKind::Regular);
        struct stat info {};
        if (!fd || ::fstat(fd.Get(), &info) != 0 || info.st_size > MAX_FILE) return std::nullopt;
        std::string contents;
        char buffer[65536];
        for (ssize_t got; (got = ::read(fd.Get(), buffer, sizeof buffer)) != 0;) {
            if (got < 0) {
                if (errno == EINTR) continue;
                return std::nullopt;
            }
            contents.append(buffer, static_cast<std::size_t>(got));
            if (contents.size() > static_cast<std::size_t>(MAX_FILE)) return std::nullopt;
        }
        return contents;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

/// What changes when a file is replaced or written: its inode, size and modification time; "-"
/// when there is none or it is reached through a link.
std::string FileStamp(const fs::path& root, const fs::path& relative, host::FileKind kind) {
    try {
        const host::OwnedFd fd = host::OpenBelow(root, relative, kind);
        struct stat info {};
        if (!fd || ::fstat(fd.Get(), &info) != 0) return "-";
        return std::to_string(info.st_ino) + "." + std::to_string(info.st_size) + "." +
               std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
    } catch (const std::exception&) {
        return "-";
    }
}

long long ModifiedMs(int folder, const char* name) {
    struct stat info {};
    if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    return static_cast<long long>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
}

/// One Server-Sent Event; every line of the data gets its own "data:" field.
std::string Event(std::string_view name, std::string_view data) {
    std::string out = "event: " + std::string(name) + "\n";
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = data.find('\n', at);
        out += "data: " + std::string(data.substr(at, end - at)) + "\n";
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return out + "\n";
}

/// How many bytes at the end of text begin a UTF-8 character that is not complete yet.
std::size_t IncompleteUtf8Tail(std::string_view text) {
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
        const auto byte = static_cast<unsigned char>(text[text.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        if (byte < 0x80) return 0;
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        return length > back ? back : 0;
    }
    return 0;
}

/// An address as a URL and a Host header name it: an IPv6 address in brackets.
std::string UrlHost(const std::string& address) {
    return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

/// The body's length a request declares; a length that is no number counts as too long.
std::uint64_t DeclaredLength(const httplib::Request& request) {
    if (!request.has_header("Content-Length")) return 0;
    const std::string text = request.get_header_value("Content-Length");
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return length;
}

/// A writer for what the view serves: control characters as \u00xx, as `status` prints them.
formats::JsonWriter Document() {
    return formats::JsonWriter(formats::JsonControls::NUMBERED);
}

std::string Answer(bool ok, const std::string& message) {
    formats::JsonWriter json = Document();
    json.BeginObject().Key("ok").Bool(ok).Key("message").String(message).EndObject();
    return json.TextLine();
}

/// A child process's output, read until it ends or the time runs out (then it is killed).
struct ChildRun {
    int exitCode = -1;
    std::string out;
    std::string err;
    bool timedOut = false;
};

ChildRun RunChild(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
    ChildRun run;
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        throw std::runtime_error("cannot make a pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (failed != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        run.err = "cannot start " + arguments[0] + ": " + std::strerror(failed);
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd waits[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    for (int open = 2; open > 0;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        const int ready = ::poll(waits, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (waits[i].fd < 0 || waits[i].revents == 0) continue;
            char buffer[8192];
            const ssize_t got = ::read(waits[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(waits[i].fd);
                waits[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& wait : waits) {
        if (wait.fd >= 0) ::close(wait.fd);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    return run;
}

}  // namespace

std::string NewViewToken() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("cannot draw a random token: ") +
                                     std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char byte : bytes) {
        token += DIGITS[byte >> 4];
        token += DIGITS[byte & 0x0F];
    }
    return token;
}

std::optional<std::string> BindWarning(const std::string& bind, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (::getaddrinfo(bind.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
    bool beyond = false;
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        if (at->ai_family == AF_INET) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
            beyond = beyond || (ntohl(address->sin_addr.s_addr) >> 24) != 127;
        } else if (at->ai_family == AF_INET6) {
            const auto* address = reinterpret_cast<const sockaddr_in6*>(at->ai_addr);
            beyond = beyond || !IN6_IS_ADDR_LOOPBACK(&address->sin6_addr);
        }
    }
    ::freeaddrinfo(found);
    if (!beyond) return std::nullopt;
    const bool everywhere = bind == "0.0.0.0" || bind == "::";
    return "[view] warning: listening on " + UrlHost(bind) + ":" + std::to_string(port) +
           (everywhere ? ", every address of this computer" : "") +
           ": anyone who can reach it and learns the address with its token controls this "
           "device (--bind 127.0.0.1 keeps the page to this computer)";
}

struct ViewServer::Impl {
    ViewOptions options;
    std::string token;
    fs::path root;
    fs::path programs;
    ConnectionLimits limits;
    GuardedHttpServer server;
    int port = 0;
    std::atomic<bool> stopping{false};

    /// The supervisor this server started, and the thread that waits for its end.
    std::mutex childLock;
    pid_t child = 0;
    std::thread reaper;

    /// The pending kinds take a reading of the drive's configuration: they are read again only
    /// when the drive, the boot or the installed console changes.
    std::mutex pendingLock;
    std::string pendingKey;
    std::optional<std::vector<std::string>> pending;

    /// The state as one thread reads it for every event stream: reading it (the pending kinds
    /// above all) can take longer than a repaint, and must never hold up the screen's events.
    std::mutex statusLock;
    std::condition_variable statusWake;
    std::string status;
    std::thread statusReader;

    Impl(const ViewOptions& viewOptions, std::string secret,
         const ConnectionLimits& connectionLimits)
        : options(viewOptions),
          token(std::move(secret)),
          root(fs::absolute(viewOptions.boot.root)),
          programs(ProgramDirectory()),
          limits(connectionLimits),
          server(connectionLimits, EVENTS_PATH) {}

    bool HostAllowed(const std::string& host) const {
        const std::string suffix = ":" + std::to_string(port);
        for (const std::string& name :
             {std::string("127.0.0.1"), std::string("localhost"), UrlHost(options.bind)}) {
            if (host == name + suffix) return true;
        }
        return false;
    }

    bool TokenGiven(const httplib::Request& request) const {
        if (SameSecret(request.get_header_value(TOKEN_HEADER), token)) return true;
        if (request.method == "POST") return false;
        if (SameSecret(CookieValue(request.get_header_value("Cookie"), TOKEN_COOKIE), token)) {
            return true;
        }
        return request.has_param("token") && SameSecret(request.get_param_value("token"), token);
    }

    std::string StatusJson() {
        const DeviceStatus device = ReadDeviceStatus(root);
        std::optional<std::vector<std::string>> kinds;
        if (device.drive) {
            const std::string key =
                device.drive->string() + "|" + std::to_string(device.boots) + "|" +
                FileStamp(root, "Nand Flash/console.exe", host::FileKind::Regular);
            const std::lock_guard lock(pendingLock);
            if (key != pendingKey) {
                pending = PendingOfDrive(device);
                pendingKey = key;
            }
            kinds = pending;
        }
        formats::JsonWriter json = Document();
        json.BeginObject(formats::JsonLayout::LINES);
        WriteDeviceStatusMembers(json, device, kinds);
        json.EndObject();
        return json.TextLine();
    }

    void ReadStatusUntilStopped() {
        std::unique_lock lock(statusLock);
        while (!stopping) {
            lock.unlock();
            std::string now;
            try {
                now = StatusJson();
            } catch (const std::exception& error) {
                formats::JsonWriter json = Document();
                json.BeginObject().Key("problem").String(error.what()).EndObject();
                now = json.TextLine();
            }
            lock.lock();
            status = std::move(now);
            statusWake.wait_for(lock, STATUS_INTERVAL, [this] { return stopping.load(); });
        }
    }

    std::string LatestStatus() {
        const std::lock_guard lock(statusLock);
        return status;
    }

    void StopStatusReader() {
        {
            const std::lock_guard lock(statusLock);
            stopping = true;
        }
        statusWake.notify_all();
        if (statusReader.joinable()) statusReader.join();
    }

    /// The frames after number `after`, oldest first, each with its description when the
    /// device wrote one (as a JSON text for the page to read) and its file's time, and the
    /// number of the oldest frame still kept.
    std::string FramesJson(long after) const {
        std::vector<std::pair<long, std::string>> frames;
        // The device keeps only its newest frames: the page drops those older than this.
        std::optional<long> oldest;
        host::OwnedFd folder;
        try {
            folder = host::OpenBelow(root, FRAMES, host::FileKind::Folder);
        } catch (const std::exception&) {
            // A link or a file where the folder should be: no frames.
        }
        DIR* listing = folder ? ::fdopendir(::dup(folder.Get())) : nullptr;
        while (listing != nullptr) {
            const dirent* entry = ::readdir(listing);
            if (entry == nullptr) break;
            const std::string name = entry->d_name;
            std::smatch match;
            if (!std::regex_match(name, match, FRAME_NAME) || match[2] != "png") continue;
            // A name of more digits than a number holds is no frame of the device's.
            long number = 0;
            const std::string digits = match[1];
            if (std::from_chars(digits.data(), digits.data() + digits.size(), number).ec !=
                std::errc()) {
                continue;
            }
            oldest = std::min(number, oldest.value_or(number));
            if (number > after) frames.emplace_back(number, name);
        }
        if (listing != nullptr) ::closedir(listing);
        std::sort(frames.begin(), frames.end());
        formats::JsonWriter json = Document();
        json.BeginObject().Key("oldest").Optional(oldest);
        json.Key("frames").BeginArray(formats::JsonLayout::LINES_ALWAYS);
        for (const auto& [number, file] : frames) {
            const std::string description = file.substr(0, file.size() - 4) + ".json";
            const auto text = ReadDeviceFile(root, FRAMES / description);
            json.BeginObject();
            json.Key("frame").Number(number);
            json.Key("file").String(file);
            json.Key("modified").Number(ModifiedMs(folder.Get(), file.c_str()));
            json.Key("description").Optional(text);
            json.EndObject();
        }
        json.EndArray().EndObject();
        return json.TextLine();
    }

    /// The example drives the build made beside this program (bin/../examples/NAME/).
    std::string DrivesJson() const {
        std::vector<fs::path> drives;
        std::error_code error;
        for (const auto& entry :
             fs::directory_iterator(programs.parent_path() / "examples", error)) {
            if (fs::is_regular_file(entry.path() / "update.config", error)) {
                drives.push_back(entry.path());
            }
        }
        std::sort(drives.begin(), drives.end());
        formats::JsonWriter json = Document();
        json.BeginObject().Key("drives").BeginArray();
        for (const fs::path& drive : drives) {
            json.BeginObject();
            json.Key("name").String(drive.filename().string());
            json.Key("path").String(drive.string());
            json.EndObject();
        }
        json.EndArray().EndObject();
        return json.TextLine();
    }

    /// `upman-tool drive check --json` of a folder, run beside this program.
    std::string CheckJson(const std::string& drive) const {
        const ChildRun run = RunChild({(programs / "upman-tool").string(), "drive", "check",
                                       "--json", "--device", root.string(), "--", drive},
                                      std::chrono::seconds(20));
        std::string error = run.err;
        if (run.timedOut) error += "the check did not end within 20 s";
        while (!error.empty() && error.back() == '\n') error.pop_back();
        const bool reported = run.exitCode == 0 || run.exitCode == 1;
        formats::JsonWriter json = Document();
        json.BeginObject().Key("exit").Number(run.exitCode).Key("report");
        if (reported) {
            json.String(run.out);
        } else {
            json.Null();
        }
        json.Key("error").String(error).EndObject();
        return json.TextLine();
    }

    /// Inserts as `upman-device insert` does. The service of a device that is still starting
    /// listens only a while after each boot: a thread of the server's own tells it of the drive
    /// as soon as it does (or takes the drive out again when it never does), so that no worker
    /// waits meanwhile; the page sees the outcome in the state (driveSeen).
    std::string Insert(const std::string& drive) {
        const DriveChange change = InsertDrive(root, drive);
        if (change.deviceOff || change.listeners > 0) return change.line;
        // An earlier announcer has lost its drive (one is in only after a removal): it ends
        // within a look.
        StopAnnouncer(false);
        const std::lock_guard lock(announceLock);
        announcer = std::thread([this, wait = ListenWait(root)] {
            try {
                (void)AnnounceUntilHeard(root, wait, &stopping);
            } catch (const std::exception&) {
                // The device went away meanwhile: nothing left to tell.
            }
        });
        return change.line +
               "; its service does not listen yet and hears of the drive as soon "
               "as it does";
    }

    std::mutex announceLock;
    std::thread announcer;

    /// Joins the announcer; `stopping` tells it to give up when the server stops.
    void StopAnnouncer(bool serverStops) {
        std::thread waiting;
        {
            const std::lock_guard lock(announceLock);
            waiting = std::move(announcer);
        }
        if (serverStops) stopping = true;
        if (waiting.joinable()) waiting.join();
    }

    void StreamEvents(const httplib::Request& request, httplib::Response& response) {
        struct Watch {
            std::string screen;
            std::string frames;
            std::string status;
            std::uintmax_t debugOffset = 0;
            std::chrono::steady_clock::time_point pingDue{};
            bool first = true;
        };
        if (!GuardedHttpServer::OnLongAnswerThread()) {
            response.status = 503;
            response.set_header("Retry-After", "10");
            response.set_content(std::to_string(limits.longAnswers) +
                                     " pages watch this device already; close one of them and "
                                     "load this page again\n",
                                 "text/plain");
            return;
        }
        auto watch = std::make_shared<Watch>();
        if (request.has_param("debugFrom")) {
            try {
                watch->debugOffset = std::stoull(request.get_param_value("debugFrom"));
            } catch (const std::exception&) {
                watch->debugOffset = 0;
            }
        }
        response.set_header("Cache-Control", "no-store");
        response.set_chunked_content_provider(
            "text/event-stream", [this, watch](std::size_t, httplib::DataSink& sink) {
                if (stopping || !sink.is_writable()) return false;
                if (!watch->first) std::this_thread::sleep_for(WATCH_INTERVAL);
                watch->first = false;
                std::string out;
                const auto now = std::chrono::steady_clock::now();
                std::string latest = LatestStatus();
                if (!latest.empty() && latest != watch->status) {
                    out += Event("status", latest);
                    watch->status = std::move(latest);
                }
                const std::string screen =
                    FileStamp(root, STATE / "screen.png", host::FileKind::Regular) + "|" +
                    FileStamp(root, STATE / "screen.json", host::FileKind::Regular);
                if (screen != watch->screen) {
                    watch->screen = screen;
                    const auto text = ReadDeviceFile(root, STATE / "screen.json");
                    formats::JsonWriter json = Document();
                    json.BeginObject().Key("stamp").String(screen);
                    json.Key("screen").Optional(text).EndObject();
                    out += Event("screen", json.Text());
                }
                const std::string frames = FileStamp(root, FRAMES, host::FileKind::Folder);
                if (frames != watch->frames) {
                    watch->frames = frames;
                    out += Event("frames", Document().String(frames).Text());
                }
                out += DebugEvent(*watch);
                if (out.empty() && now >= watch->pingDue) out = ": still here\n\n";
                if (out.empty()) return true;
                watch->pingDue = now + std::chrono::seconds(10);
                return sink.write(out.data(), out.size());
            });
    }

    /// The debug log from the offset the page has.
    template <typename Watch>
    std::string DebugEvent(Watch& watch) const {
        host::OwnedFd fd;
        try {
            fd = host::OpenBelow(root, STATE / layout::DEBUG_LOG_FILE, host::FileKind::Regular);
        } catch (const std::exception&) {
            return {};
        }
        struct stat info {};
        if (!fd || ::fstat(fd.Get(), &info) != 0) return {};
        const auto size = static_cast<std::uintmax_t>(info.st_size);
        std::string out;
        if (size < watch.debugOffset) {
            // The log was started anew: the page starts from its beginning too.
            watch.debugOffset = 0;
            out += Event("debugreset", Document().BeginObject().EndObject().Text());
        }
        if (size == watch.debugOffset) return out;
        std::string text(std::min<std::uintmax_t>(size - watch.debugOffset, DEBUG_CHUNK), '\0');
        const ssize_t got =
            ::pread(fd.Get(), text.data(), text.size(), static_cast<off_t>(watch.debugOffset));
        if (got <= 0) return out;
        text.resize(static_cast<std::size_t>(got));
        // Some of the service's lines have no line end, so everything there is goes out, but
        // never half a character: the page reads the pieces as UTF-8.
        text.resize(text.size() - IncompleteUtf8Tail(text));
        if (text.empty()) return out;
        const std::uintmax_t from = watch.debugOffset;
        watch.debugOffset += text.size();
        formats::JsonWriter json = Document();
        json.BeginObject();
        json.Key("from").Number(from).Key("to").Number(watch.debugOffset);
        json.Key("text").String(text).EndObject();
        return out + Event("debug", json.Text());
    }

    void Routes() {
        using httplib::Request;
        using httplib::Response;
        server.set_pre_routing_handler([this](const Request& request, Response& response) {
            // A request refused before its body is read ends its connection: what the client
            // still sends would be taken for the next request.
            const bool sends =
                request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
            const bool hasBody = request.has_header("Transfer-Encoding") ||
                                 DeclaredLength(request) > 0 ||
                                 (sends && !request.has_header("Content-Length"));
            if (!HostAllowed(request.get_header_value("Host"))) {
                if (hasBody) GuardedHttpServer::NoteCloseAfterAnswer();
                response.status = 421;
                response.set_content("this server answers only to its own address\n", "text/plain");
                return httplib::Server::HandlerResponse::Handled;
            }
            if (!TokenGiven(request)) {
                if (hasBody) GuardedHttpServer::NoteCloseAfterAnswer();
                response.status = 403;
                response.set_content("open the address upman-device printed (with its token)\n",
                                     "text/plain");
                return httplib::Server::HandlerResponse::Handled;
            }
            GuardedHttpServer::NoteAuthenticated();
            response.set_header("Cache-Control", "no-store");
            response.set_header("X-Content-Type-Options", "nosniff");
            // The page's requests carry a few form fields: a larger body is refused by the
            // length it declares, before any of it is read; a body without a declared length
            // lasts until the client closes, and is never waited on.
            if (request.has_header("Transfer-Encoding") ||
                (sends && !request.has_header("Content-Length"))) {
                GuardedHttpServer::NoteCloseAfterAnswer();
                response.status = 411;
                response.set_content("send the request with a Content-Length\n", "text/plain");
                return httplib::Server::HandlerResponse::Handled;
            }
            if (DeclaredLength(request) > limits.maxBody) {
                GuardedHttpServer::NoteCloseAfterAnswer();
                response.status = 413;
                response.set_content("a request's body may hold " + std::to_string(limits.maxBody) +
                                         " bytes at most\n",
                                     "text/plain");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server.Get("/", [this](const Request&, Response& response) {
            // The cookie lets the page's images and event stream carry the token.
            response.set_header("Set-Cookie", std::string(TOKEN_COOKIE) + "=" + token +
                                                  "; Path=/; HttpOnly; SameSite=Strict");
            response.set_header("Content-Security-Policy",
                                "default-src 'self'; img-src 'self'; frame-ancestors 'none'");
            response.set_content(std::string(*PageFile("index.html")), "text/html; charset=utf-8");
        });
        server.Get("/view.js", [](const Request&, Response& response) {
            response.set_content(std::string(*PageFile("view.js")),
                                 "text/javascript; charset=utf-8");
        });
        server.Get("/view.css", [](const Request&, Response& response) {
            response.set_content(std::string(*PageFile("view.css")), "text/css; charset=utf-8");
        });
        server.Get("/api/status", [this](const Request&, Response& response) {
            response.set_content(StatusJson(), "application/json");
        });
        server.Get("/api/frames", [this](const Request& request, Response& response) {
            long after = -1;
            try {
                if (request.has_param("after")) after = std::stol(request.get_param_value("after"));
            } catch (const std::exception&) {
                response.status = 400;
                response.set_content(Answer(false, "after wants a frame number"),
                                     "application/json");
                return;
            }
            response.set_content(FramesJson(after), "application/json");
        });
        server.Get("/api/drives", [this](const Request&, Response& response) {
            response.set_content(DrivesJson(), "application/json");
        });
        server.Get(EVENTS_PATH, [this](const Request& request, Response& response) {
            StreamEvents(request, response);
        });
        server.Get("/device/screen.png", [this](const Request&, Response& response) {
            Serve(STATE / "screen.png", response);
        });
        server.Get(R"(/device/frames/([0-9]{4,}\.(png|json)))",
                   [this](const Request& request, Response& response) {
                       Serve(FRAMES / request.matches[1].str(), response);
                   });

        server.Post("/api/insert", [this](const Request& request, Response& response) {
            Act(response, [&] { return Insert(RequiredParam(request, "drive")); });
        });
        server.Post("/api/remove", [this](const Request&, Response& response) {
            Act(response, [&] { return RemoveDrive(root).line; });
        });
        server.Post("/api/on", [this](const Request&, Response& response) {
            Act(response, [&] { return SwitchOn(); });
        });
        server.Post("/api/off", [this](const Request&, Response& response) {
            Act(response, [&] { return SwitchOff(); });
        });
        server.Post("/api/power-cut", [this](const Request& request, Response& response) {
            Act(response, [&] {
                const std::string after = RequiredParam(request, "after");
                WriteSetting(root, std::string(formats::setting::POWER_CUT_AFTER_WRITES.key),
                             after);
                return std::string(formats::setting::POWER_CUT_AFTER_WRITES.key) + " = " + after +
                       (after == "0" ? ": the power stays on"
                                     : ": the count starts when the device is switched on; the "
                                       "power goes at that change");
            });
        });
        server.Post("/api/check", [this](const Request& request, Response& response) {
            try {
                response.set_content(CheckJson(RequiredParam(request, "drive")),
                                     "application/json");
            } catch (const UsageError& error) {
                response.status = 400;
                response.set_content(Answer(false, error.what()), "application/json");
            }
        });
    }

    static std::string RequiredParam(const httplib::Request& request, const char* name) {
        if (!request.has_param(name) || request.get_param_value(name).empty()) {
            throw UsageError(std::string("the request names no ") + name);
        }
        return request.get_param_value(name);
    }

    /// Carries out a control; a mistake the user can fix answers 400 with its one line.
    template <typename Action>
    static void Act(httplib::Response& response, Action action) {
        try {
            response.set_content(Answer(true, action()), "application/json");
        } catch (const UsageError& error) {
            response.status = 400;
            response.set_content(Answer(false, error.what()), "application/json");
        } catch (const std::exception& error) {
            response.status = 500;
            response.set_content(Answer(false, error.what()), "application/json");
        }
    }

    void Serve(const fs::path& file, httplib::Response& response) const {
        const auto contents = ReadDeviceFile(root, file);
        if (!contents) {
            response.status = 404;
            response.set_content("no such file\n", "text/plain");
            return;
        }
        response.set_content(*contents,
                             file.extension() == ".png" ? "image/png" : "application/json");
    }

    /// Waits until the device's supervisor is there (wanted) or gone, within the limit.
    bool AwaitSupervisor(bool wanted, std::chrono::milliseconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (RunningSupervisor(root).has_value() != wanted) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    std::string SwitchOn() {
        if (const auto running = RunningSupervisor(root)) {
            return "the device runs already (upman-device boot, pid " + std::to_string(*running) +
                   ")";
        }
        // The thread that waited for a supervisor started before takes the lock as it ends:
        // it is joined without holding it.
        std::thread previous;
        {
            const std::lock_guard lock(childLock);
            previous = std::move(reaper);
        }
        if (previous.joinable()) previous.join();
        const std::lock_guard lock(childLock);
        std::vector<std::string> arguments = {(programs / "upman-device").string()};
        for (const std::string& argument : BootArguments(options.boot)) {
            arguments.push_back(argument);
        }
        std::vector<char*> argv;
        argv.reserve(arguments.size() + 1);
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        // The supervisor starts with the stop signals as a shell would give them to it.
        const host::SpawnAttributes attributes{SIGINT, SIGTERM, SIGPIPE};
        pid_t pid = 0;
        const int failed =
            ::posix_spawn(&pid, argv[0], nullptr, attributes.Get(), argv.data(), environ);
        if (failed != 0) {
            throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(failed));
        }
        child = pid;
        auto ended = std::make_shared<std::atomic<int>>(-1);
        reaper = std::thread([this, pid, ended] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            ended->store(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            const std::lock_guard lock(childLock);
            if (child == pid) child = 0;
        });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (RunningSupervisor(root) != pid) {
            if (ended->load() >= 0) {
                return "upman-device boot ended at once with code " +
                       std::to_string(ended->load()) + " (its output says why)";
            }
            if (std::chrono::steady_clock::now() > end) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "switched on (upman-device boot, pid " + std::to_string(pid) + ")";
    }

    std::string SwitchOff() {
        const auto running = RunningSupervisor(root);
        if (!running) return "the device is off already";
        ::kill(*running, SIGTERM);
        if (!AwaitSupervisor(false, std::chrono::seconds(5))) {
            return "asked upman-device boot (pid " + std::to_string(*running) +
                   ") to switch the device off; it has not gone within 5 s";
        }
        return "switched off";
    }

    /// Switches off a device this server switched on, so that nothing it started outlives it.
    void StopChild() {
        pid_t pid = 0;
        {
            const std::lock_guard lock(childLock);
            pid = child;
        }
        if (pid != 0) ::kill(pid, SIGTERM);
        // The reaper clears the child and takes the lock: it is joined without holding it.
        std::thread waiting;
        {
            const std::lock_guard lock(childLock);
            waiting = std::move(reaper);
        }
        if (waiting.joinable()) waiting.join();
    }
};

ViewServer::ViewServer(const ViewOptions& options, std::string token,
                       const ConnectionLimits& limits)
    : impl_(std::make_unique<Impl>(options, std::move(token), limits)) {
    RequireDevice(impl_->root);
    impl_->server.set_payload_max_length(limits.maxBody);
    impl_->Routes();
    impl_->statusReader = std::thread([impl = impl_.get()] { impl->ReadStatusUntilStopped(); });
}

ViewServer::~ViewServer() {
    Stop();
    impl_->StopChild();
}

void ViewServer::Bind() {
    const ViewOptions& options = impl_->options;
    // An address that names nothing leaves no system error behind; say what is wrong with it.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (const int failed = ::getaddrinfo(options.bind.c_str(), nullptr, &hints, &found)) {
        throw UsageError("--bind wants an address of this computer, not '" + options.bind + "' (" +
                         ::gai_strerror(failed) + ")");
    }
    ::freeaddrinfo(found);
    errno = 0;
    if (options.port == 0) {
        impl_->port = impl_->server.bind_to_any_port(options.bind);
    } else if (impl_->server.bind_to_port(options.bind, options.port)) {
        impl_->port = options.port;
    }
    if (impl_->port <= 0) {
        const int error = errno;
        throw UsageError("cannot listen on " + options.bind + ":" + std::to_string(options.port) +
                         " (" +
                         (error != 0 ? std::string(std::strerror(error))
                                     : std::string("not an address of this computer")) +
                         ")");
    }
}

int ViewServer::Port() const {
    return impl_->port;
}

std::string ViewServer::Address() const {
    const std::string& bind = impl_->options.bind;
    const std::string host = bind == "0.0.0.0" || bind == "::" ? "127.0.0.1" : UrlHost(bind);
    return "http://" + host + ":" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}

void ViewServer::Run() {
    impl_->server.listen_after_bind();
    impl_->server.Shutdown();
}

void ViewServer::Stop() {
    impl_->StopStatusReader();
    impl_->StopAnnouncer(true);
    impl_->server.stop();
}

std::string ViewServer::SwitchOn() {
    return impl_->SwitchOn();
}

std::string ViewServer::SwitchOff() {
    return impl_->SwitchOff();
}

}  // namespace upman::sim
