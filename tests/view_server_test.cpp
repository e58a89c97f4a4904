// The server of `upman-device view` over a small device folder, spoken to in raw HTTP so that
// the requests can carry what a browser never sends: no token, a foreign Host, paths that try
// to leave the device's folder.
#include "sim/view_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_device.h"

namespace upman {
namespace {

namespace fs = std::filesystem;

constexpr char TOKEN[] = "00112233445566778899aabbccddeeff";

/// A connection of the test's own to the server, for clients that keep it open.
int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// Reads from fd until the server closes it or the time runs out; what came, and whether it
/// closed.
std::pair<std::string, bool> ReadUntilClosed(int fd, std::chrono::milliseconds limit) {
    std::string answer;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {answer, false};
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return {answer, true};
        answer.append(buffer, static_cast<std::size_t>(got));
    }
}

/// Sends one request and reads the answer until the server closes or `until` shows up in it.
std::string Exchange(int port, const std::string& request, const std::string& until = {},
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const int fd = Connect(port);
    if (fd < 0) return "no connection";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (until.empty() || answer.find(until) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return answer;
}

int StatusCode(const std::string& answer) {
    // "HTTP/1.1 200 OK"
    if (answer.size() < 12 || answer.compare(0, 5, "HTTP/") != 0) return 0;
    return std::stoi(answer.substr(9, 3));
}

std::string Body(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

void Write(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

class ViewServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root.StateDir() / "frames");
        Write(root.StateDir() / "frames" / "0001.png", "picture one");
        Write(root.StateDir() / "frames" / "0001.json",
              R"({"frame": 1, "time": 1700000000000, "boot": 1, "title": "T", "message": "M"})");
        Write(root.StateDir() / "frames" / "0002.png", "picture two");
        Write(root.StateDir() / "frames" / "notes.png", "not a frame");
        Write(root.StateDir() / "settings.ini", "screen.width = 800\n");
        Write(root.StateDir() / "screen.png", "screen one");
        Write(root.StateDir() / "screen.json", "{\"title\": \"first\"}\n");
        Write(root.Path() / "secret.txt", "beside the device's state");
        fs::create_symlink(root.Path() / "secret.txt", root.StateDir() / "frames" / "0003.png");

        sim::ViewOptions options;
        options.boot.root = root.Path();
        server = std::make_unique<sim::ViewServer>(options, TOKEN, Limits());
        server->Bind();
        port = server->Port();
        serving = std::thread([this] { server->Run(); });
    }
    void TearDown() override {
        server->Stop();
        serving.join();
    }

    /// A request with the Host header given (none when empty) and extra header lines.
    std::string Request(const std::string& method, const std::string& target,
                        const std::string& host, const std::string& headers = {},
                        const std::string& body = {}) {
        std::string request = method + " " + target + " HTTP/1.1\r\n";
        if (!host.empty()) request += "Host: " + host + "\r\n";
        request += headers;
        if (method == "POST") {
            request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n";
        }
        request += "Connection: close\r\n\r\n" + body;
        return Exchange(port, request);
    }
    std::string Own() const { return "127.0.0.1:" + std::to_string(port); }
    /// An authenticated request's head lines.
    std::string Authenticated() const {
        return "Host: " + Own() + "\r\nX-Upman-Token: " + std::string(TOKEN) + "\r\n";
    }

    virtual sim::ConnectionLimits Limits() const { return {}; }

    test::TempDeviceRoot root;
    std::unique_ptr<sim::ViewServer> server;
    int port = 0;
    std::thread serving;
};

struct AccessCase {
    const char* name;
    const char* method;
    /// "{token}" stands for the right token.
    const char* target;
    /// "{own}" is 127.0.0.1:PORT, "{port}" the port alone; empty: no Host header.
    const char* host;
    const char* headers;
    int status;
};

std::string Fill(std::string text, const std::string& own, int port) {
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{token}", TOKEN},
                                      {"{own}", own},
                                      {"{port}", std::to_string(port)}}) {
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;) {
            text.replace(at, mark.size(), value);
        }
    }
    return text;
}

const AccessCase ACCESS_CASES[] = {
    {"PageWithToken", "GET", "/?token={token}", "{own}", "", 200},
    {"PageWithoutToken", "GET", "/", "{own}", "", 403},
    {"PageWithWrongToken", "GET", "/?token=00112233445566778899aabbccddeefe", "{own}", "", 403},
    {"TokenAsCookie", "GET", "/api/status", "{own}", "Cookie: a=b; upman_view={token}\r\n", 200},
    {"TokenAsHeader", "GET", "/api/status", "{own}", "X-Upman-Token: {token}\r\n", 200},
    {"LocalhostByName", "GET", "/?token={token}", "localhost:{port}", "", 200},
    {"ForeignHost", "GET", "/?token={token}", "attacker.example:{port}", "", 421},
    {"OwnAddressOtherPort", "GET", "/?token={token}", "127.0.0.1:1", "", 421},
    {"HostWithoutPort", "GET", "/?token={token}", "localhost", "", 421},
    {"NoHost", "GET", "/?token={token}", "", "", 421},
    {"ForeignHostNoToken", "GET", "/api/status", "attacker.example:{port}", "", 421},
    {"FrameByName", "GET", "/device/frames/0001.png?token={token}", "{own}", "", 200},
    {"FrameDescription", "GET", "/device/frames/0001.json?token={token}", "{own}", "", 200},
    {"FrameWithoutToken", "GET", "/device/frames/0001.png", "{own}", "", 403},
    {"DotDot", "GET", "/device/frames/../settings.ini?token={token}", "{own}", "", 404},
    {"EncodedDotDot", "GET", "/device/frames/%2e%2e/settings.ini?token={token}", "{own}", "", 404},
    {"EncodedSlash", "GET", "/device/frames/..%2f..%2fsecret.txt?token={token}", "{own}", "", 404},
    {"AbsolutePath", "GET", "/device/frames//etc/passwd?token={token}", "{own}", "", 404},
    {"AbsoluteTarget", "GET", "/etc/passwd?token={token}", "{own}", "", 404},
    {"ShortFrameNumber", "GET", "/device/frames/001.png?token={token}", "{own}", "", 404},
    {"OtherExtension", "GET", "/device/frames/0001.ini?token={token}", "{own}", "", 404},
    {"LinkOutOfTheFolder", "GET", "/device/frames/0003.png?token={token}", "{own}", "", 404},
    {"MissingFrame", "GET", "/device/frames/0009.png?token={token}", "{own}", "", 404},
    {"ChangeWithHeader", "POST", "/api/power-cut", "{own}", "X-Upman-Token: {token}\r\n", 200},
    {"ChangeWithTokenInQuery", "POST", "/api/power-cut?token={token}", "{own}", "", 403},
    {"ChangeWithCookie", "POST", "/api/power-cut", "{own}", "Cookie: upman_view={token}\r\n", 403},
    {"ChangeFromForeignHost", "POST", "/api/power-cut", "attacker.example:{port}",
     "X-Upman-Token: {token}\r\n", 421},
};

class ViewAccessTest : public ViewServerTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(ViewAccessTest, AnswersOnlyTheRightRequests) {
    const AccessCase& c = GetParam();
    const std::string answer =
        Request(c.method, Fill(c.target, Own(), port), Fill(c.host, Own(), port),
                Fill(c.headers, Own(), port), std::string(c.method) == "POST" ? "after=5" : "");
    EXPECT_EQ(StatusCode(answer), c.status) << answer;
    // Whatever is refused changes nothing; what is accepted arms the cut.
    std::ifstream settings(root.StateDir() / "settings.ini");
    const std::string written{std::istreambuf_iterator<char>(settings), {}};
    const bool armed = written.find("power.cut_after_writes = 5") != std::string::npos;
    EXPECT_EQ(armed, std::string(c.method) == "POST" && c.status == 200) << written;
}

INSTANTIATE_TEST_SUITE_P(Requests, ViewAccessTest, ::testing::ValuesIn(ACCESS_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ViewServerTest, ServesTheFrameItNames) {
    const std::string answer = Request("GET", "/device/frames/0002.png", Own(),
                                       "X-Upman-Token: " + std::string(TOKEN) + "\r\n");
    EXPECT_EQ(Body(answer), "picture two");
    EXPECT_NE(answer.find("Content-Type: image/png"), std::string::npos) << answer;
}

TEST_F(ViewServerTest, PageSetsTheTokenCookie) {
    const std::string answer = Request("GET", "/?token=" + std::string(TOKEN), Own());
    EXPECT_NE(answer.find("Set-Cookie: upman_view=" + std::string(TOKEN) + ";"), std::string::npos)
        << answer;
    EXPECT_NE(Body(answer).find("<script src=\"/view.js\""), std::string::npos);
}

TEST_F(ViewServerTest, FramesIndexCarriesDescriptionsWhereThereAreAny) {
    const std::string body = Body(Request("GET", "/api/frames?after=0", Own(),
                                          "X-Upman-Token: " + std::string(TOKEN) + "\r\n"));
    // Frame 1 with its description as a text for the page to read, frame 2 without; the link
    // and the file that is no frame are numbered too, or not at all.
    EXPECT_NE(body.find(R"({"frame": 1, "file": "0001.png")"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("description": "{\"frame\": 1, \"time\": 1700000000000)"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find(R"({"frame": 2, "file": "0002.png")"), std::string::npos) << body;
    const auto second = body.find(R"("frame": 2)");
    EXPECT_NE(body.find(R"("description": null)", second), std::string::npos) << body;
    EXPECT_EQ(body.find("notes"), std::string::npos) << body;
    EXPECT_EQ(body.rfind(R"({"oldest": 1, "frames": [)", 0), 0U) << body;

    const std::string later = Body(Request("GET", "/api/frames?after=1", Own(),
                                           "X-Upman-Token: " + std::string(TOKEN) + "\r\n"));
    EXPECT_EQ(later.find(R"("frame": 1,)"), std::string::npos) << later;
    EXPECT_NE(later.find(R"("frame": 2,)"), std::string::npos) << later;

    // Once the device has dropped frame 1, the page hears that 2 is the oldest it keeps.
    fs::remove(root.StateDir() / "frames" / "0001.png");
    const std::string pruned = Body(Request("GET", "/api/frames?after=2", Own(),
                                            "X-Upman-Token: " + std::string(TOKEN) + "\r\n"));
    EXPECT_EQ(pruned.rfind(R"({"oldest": 2, "frames": [)", 0), 0U) << pruned;
}

TEST_F(ViewServerTest, StatusSaysWhetherTheConsoleRequiresSignedDrives) {
    const auto status = [this] {
        return Body(
            Request("GET", "/api/status", Own(), "X-Upman-Token: " + std::string(TOKEN) + "\r\n"));
    };
    const std::string before = status();
    EXPECT_NE(before.find("\"requiresSignedDrives\": false"), std::string::npos) << before;
    EXPECT_NE(before.find("\"trustedCertificates\": 0"), std::string::npos) << before;
    // Found as the service finds it, ignoring case.
    fs::create_directories(root.Path() / "Windows" / "updatetrust");
    Write(root.Path() / "Windows" / "updatetrust" / "maker.pem", "-----BEGIN CERTIFICATE-----");
    const std::string after = status();
    EXPECT_NE(after.find("\"requiresSignedDrives\": true"), std::string::npos) << after;
    EXPECT_NE(after.find("\"trustedCertificates\": 1"), std::string::npos) << after;
}

// A file named with more digits than a frame number holds is no frame: the list passes over it
// instead of failing.
TEST_F(ViewServerTest, FramesIndexPassesOverNamesBeyondANumber) {
    std::ofstream(root.StateDir() / "frames" / "99999999999999999999.png") << "x";
    const std::string answer = Request("GET", "/api/frames?after=0", Own(),
                                       "X-Upman-Token: " + std::string(TOKEN) + "\r\n");
    EXPECT_EQ(StatusCode(answer), 200) << answer;
    EXPECT_NE(Body(answer).find(R"({"frame": 2, "file": "0002.png")"), std::string::npos) << answer;
    EXPECT_EQ(Body(answer).find("99999999999999999999"), std::string::npos) << answer;
}

// The drive the page names is the check's folder whatever it is called: a name that reads as
// an option is not taken for one.
TEST_F(ViewServerTest, CheckTakesTheDriveForAFolderWhateverItsName) {
    const std::string answer =
        Request("POST", "/api/check", Own(), "X-Upman-Token: " + std::string(TOKEN) + "\r\n",
                "drive=--help");
    EXPECT_EQ(StatusCode(answer), 200) << answer;
    EXPECT_NE(Body(answer).find("--help is not a folder"), std::string::npos) << answer;
    EXPECT_EQ(Body(answer).find("usage"), std::string::npos) << answer;
}

TEST_F(ViewServerTest, RefusesToInsertWhatIsNoFolder) {
    const std::string answer =
        Request("POST", "/api/insert", Own(), "X-Upman-Token: " + std::string(TOKEN) + "\r\n",
                "drive=" + (root.Path() / "secret.txt").string());
    EXPECT_EQ(StatusCode(answer), 400) << answer;
    EXPECT_NE(Body(answer).find("is not a folder"), std::string::npos) << answer;
    EXPECT_FALSE(fs::exists(fs::symlink_status(root.Path() / "hdd")));
}

/// The event stream: what a page that connects sees at once, and a repaint while it watches.
TEST_F(ViewServerTest, EventStreamTellsOfRepaintsAndDebugLinesFromTheOffsetGiven) {
    // The last line has no end (as some of the service's lines) and stops inside a character.
    Write(root.StateDir() / "debug.log", "first line\nsecond line\nhalf a line \xC3");
    const std::string request = "GET /api/events?debugFrom=11 HTTP/1.1\r\nHost: " + Own() +
                                "\r\nX-Upman-Token: " + TOKEN + "\r\nConnection: close\r\n\r\n";
    std::string seen;
    std::atomic<std::chrono::steady_clock::time_point> repainted{};
    std::thread repaint([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Write(root.StateDir() / "screen.json.new", "{\"title\": \"second\"}\n");
        fs::rename(root.StateDir() / "screen.json.new", root.StateDir() / "screen.json");
        repainted = std::chrono::steady_clock::now();
    });
    seen = Exchange(port, request, "second\\\"", std::chrono::seconds(5));
    const auto arrived = std::chrono::steady_clock::now();
    repaint.join();
    // The page is told of a repaint within 100 ms.
    EXPECT_LT(arrived - repainted.load(), std::chrono::milliseconds(100));
    // The debug log from byte 11, up to the character that is not whole yet.
    EXPECT_NE(seen.find(R"("from": 11, "to": 35, "text": "second line\u000ahalf a line ")"),
              std::string::npos)
        << seen;
    EXPECT_EQ(seen.find("first line"), std::string::npos) << seen;
    const auto first = seen.find("event: screen");
    ASSERT_NE(first, std::string::npos) << seen;
    EXPECT_NE(seen.find("first", first), std::string::npos) << seen;
    EXPECT_NE(seen.find("event: screen", first + 1), std::string::npos) << seen;
    EXPECT_NE(seen.find("second\\\""), std::string::npos) << seen;
}

/// Clients that try to keep the server busy, as an attacker on the same computer would (the
/// unauthenticated ones) or a person with many pages open. While they hold their connections,
/// the page's own requests are answered at once.
struct StarvationCase {
    const char* name;
    int connections;
    /// Sent on each connection at once; "{auth}" stands for an authenticated request's Host and
    /// token lines.
    const char* opening;
    /// Sent again on each connection every 200 ms while the page asks (nothing when empty).
    const char* trickle;
};

const StarvationCase STARVATION_CASES[] = {
    {"SlowHeaderLines", 40, "GET /api/status HTTP/1.1\r\n", "X-Slow: 1\r\n"},
    {"SilentConnections", 40, "", ""},
    {"HalfRequestLines", 40, "GET /api/sta", ""},
    {"OpenEventStreams", 40, "GET /api/events HTTP/1.1\r\n{auth}\r\n", ""},
    {"SlowBodies", 40,
     "POST /api/power-cut HTTP/1.1\r\n{auth}Content-Type: application/x-www-form-urlencoded\r\n"
     "Content-Length: 1000\r\n\r\nafter=",
     "1"},
    {"HugeDeclaredBodies", 40,
     "POST /api/power-cut HTTP/1.1\r\n{auth}Content-Type: application/x-www-form-urlencoded\r\n"
     "Content-Length: 314572800\r\n\r\nafter=",
     "1"},
};

class ViewStarvationTest : public ViewServerTest,
                           public ::testing::WithParamInterface<StarvationCase> {};

TEST_P(ViewStarvationTest, ThePagesOwnRequestsAreAnsweredAtOnce) {
    const StarvationCase& c = GetParam();
    std::string opening = c.opening;
    for (std::size_t at; (at = opening.find("{auth}")) != std::string::npos;) {
        opening.replace(at, 6, Authenticated());
    }
    std::vector<int> hostile;
    for (int i = 0; i < c.connections; ++i) {
        const int fd = Connect(port);
        ASSERT_GE(fd, 0);
        (void)::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL);
        hostile.push_back(fd);
    }
    std::atomic<bool> done{false};
    std::thread trickler([&] {
        while (!done && *c.trickle != '\0') {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            for (const int fd : hostile) {
                (void)::send(fd, c.trickle, std::strlen(c.trickle), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        const std::string answer = Exchange(
            port, "GET /api/status HTTP/1.1\r\n" + Authenticated() + "Connection: close\r\n\r\n",
            "}\n", std::chrono::seconds(2));
        EXPECT_EQ(StatusCode(answer), 200) << "round " << round << ": " << answer;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1))
            << "round " << round;
    }
    done = true;
    trickler.join();
    for (const int fd : hostile) ::close(fd);
    // No slow body armed the power cut.
    std::ifstream settings(root.StateDir() / "settings.ini");
    const std::string written{std::istreambuf_iterator<char>(settings), {}};
    EXPECT_EQ(written.find("power.cut_after_writes"), std::string::npos) << written;
}

INSTANTIATE_TEST_SUITE_P(Clients, ViewStarvationTest, ::testing::ValuesIn(STARVATION_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Event streams have room of their own: one more than it holds is refused with a reason at
// once, instead of waiting for a stream to end.
TEST_F(ViewServerTest, RefusesAnEventStreamBeyondItsRoom) {
    const std::size_t room = sim::ConnectionLimits{}.longAnswers;
    std::vector<int> streams;
    const std::string request =
        "GET /api/events HTTP/1.1\r\n" + Authenticated() + "Connection: close\r\n\r\n";
    for (std::size_t i = 0; i < room; ++i) {
        const int fd = Connect(port);
        ASSERT_GE(fd, 0);
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        streams.push_back(fd);
    }
    // Each of them has started (its first event is there).
    for (const int fd : streams) {
        pollfd wait{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&wait, 1, 2000), 1);
    }
    const auto start = std::chrono::steady_clock::now();
    const std::string refused = Exchange(port, request, {}, std::chrono::seconds(2));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(StatusCode(refused), 503) << refused;
    EXPECT_NE(Body(refused).find(std::to_string(room) + " pages watch this device already"),
              std::string::npos)
        << refused;
    // Once a page goes, its room is free again.
    ::close(streams.back());
    streams.pop_back();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string again = Exchange(port, request, "event: status", std::chrono::seconds(2));
    EXPECT_EQ(StatusCode(again), 200) << again;
    for (const int fd : streams) ::close(fd);
}

// A body larger than the server takes is refused by the length the request declares, at once:
// the client is not waited on to send it.
TEST_F(ViewServerTest, RefusesABodyByItsDeclaredLength) {
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    const std::string head = "POST /api/power-cut HTTP/1.1\r\n" + Authenticated() +
                             "Content-Type: application/x-www-form-urlencoded\r\n"
                             "Content-Length: 314572800\r\n\r\nafter=5";
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    const auto start = std::chrono::steady_clock::now();
    const auto [answer, closed] = ReadUntilClosed(fd, std::chrono::seconds(2));
    ::close(fd);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(StatusCode(answer), 413) << answer;
    EXPECT_NE(Body(answer).find("65536 bytes at most"), std::string::npos) << answer;
    EXPECT_TRUE(closed);
    std::ifstream settings(root.StateDir() / "settings.ini");
    const std::string written{std::istreambuf_iterator<char>(settings), {}};
    EXPECT_EQ(written.find("power.cut_after_writes"), std::string::npos) << written;
}

/// A server with a short time for a request's head.
class ViewDeadlineTest : public ViewServerTest {
  protected:
    sim::ConnectionLimits Limits() const override {
        sim::ConnectionLimits limits;
        limits.headTime = std::chrono::milliseconds(300);
        return limits;
    }
};

// A connection that sends its head a line at a time, or nothing, is closed once the time for
// a head has passed, however steadily it sends.
TEST_F(ViewDeadlineTest, ClosesAConnectionWhoseHeadDoesNotArriveInTime) {
    for (const bool silent : {false, true}) {
        const int fd = Connect(port);
        ASSERT_GE(fd, 0);
        std::atomic<bool> done{false};
        std::thread trickler([&] {
            if (silent) return;
            (void)::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
            while (!done) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                (void)::send(fd, "X: 1\r\n", 6, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        });
        const auto start = std::chrono::steady_clock::now();
        const auto [answer, closed] = ReadUntilClosed(fd, std::chrono::seconds(3));
        const auto took = std::chrono::steady_clock::now() - start;
        done = true;
        trickler.join();
        ::close(fd);
        EXPECT_TRUE(closed) << (silent ? "silent" : "trickling");
        EXPECT_LT(took, std::chrono::milliseconds(1500)) << (silent ? "silent" : "trickling");
        if (!silent) {
            EXPECT_EQ(StatusCode(answer), 408) << answer;
        }
    }
}

/// A server that keeps few connections without the token.
class ViewCapTest : public ViewServerTest {
  protected:
    sim::ConnectionLimits Limits() const override {
        sim::ConnectionLimits limits;
        limits.unauthenticated = 4;
        return limits;
    }
};

// Connections that have not shown the token are kept up to a number: one more closes the one
// that has waited longest, with a reason, and leaves the newer ones be.
TEST_F(ViewCapTest, ClosesTheOldestConnectionBeyondTheCap) {
    std::vector<int> waiting;
    for (int i = 0; i < 6; ++i) {
        const int fd = Connect(port);
        ASSERT_GE(fd, 0);
        waiting.push_back(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    for (int i = 0; i < 6; ++i) {
        const auto [answer, closed] = ReadUntilClosed(
            waiting[static_cast<std::size_t>(i)],
            i < 2 ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(200));
        EXPECT_EQ(closed, i < 2) << "connection " << i;
        if (i < 2) {
            EXPECT_EQ(StatusCode(answer), 503) << answer;
        }
    }
    for (const int fd : waiting) ::close(fd);
    // A request with the token still comes through.
    const std::string answer = Exchange(
        port, "GET /api/status HTTP/1.1\r\n" + Authenticated() + "Connection: close\r\n\r\n");
    EXPECT_EQ(StatusCode(answer), 200) << answer;
}

// `.device/frames` replaced by a link (the device's programs can write its folder) is not
// followed: neither its pictures nor its list reach the page.
TEST_F(ViewServerTest, DoesNotFollowAFramesFolderReplacedByALink) {
    const fs::path outside = root.Path() / "outside";
    fs::create_directories(outside);
    Write(outside / "0005.png", "a host file");
    fs::remove_all(root.StateDir() / "frames");
    fs::create_symlink(outside, root.StateDir() / "frames");
    const std::string picture = Request("GET", "/device/frames/0005.png", Own(),
                                        "X-Upman-Token: " + std::string(TOKEN) + "\r\n");
    EXPECT_EQ(StatusCode(picture), 404) << picture;
    EXPECT_EQ(Body(picture).find("a host file"), std::string::npos) << picture;
    const std::string list = Body(Request("GET", "/api/frames?after=0", Own(),
                                          "X-Upman-Token: " + std::string(TOKEN) + "\r\n"));
    EXPECT_EQ(list.rfind(R"({"oldest": null, "frames": [)", 0), 0U) << list;
}

// The event stream reads the debug log without following a link planted in its place and
// without waiting on a FIFO there: the screen's events still flow.
TEST_F(ViewServerTest, EventStreamPassesOverADebugLogThatIsNoFile) {
    Write(root.Path() / "canary.txt", "host secret\n");
    for (const bool fifo : {true, false}) {
        const fs::path log = root.StateDir() / "debug.log";
        fs::remove(log);
        if (fifo) {
            ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
        } else {
            fs::create_symlink(root.Path() / "canary.txt", log);
        }
        const std::string seen = Exchange(
            port, "GET /api/events HTTP/1.1\r\n" + Authenticated() + "Connection: close\r\n\r\n",
            "event: screen", std::chrono::seconds(2));
        EXPECT_NE(seen.find("event: screen"), std::string::npos) << (fifo ? "fifo" : "link");
        EXPECT_EQ(seen.find("host secret"), std::string::npos) << seen;
    }
}

struct BindCase {
    const char* bind;
    /// What the warning names; nothing when none is wanted.
    const char* named;
};

const BindCase BIND_CASES[] = {
    {"127.0.0.1", nullptr},
    {"127.0.0.2", nullptr},
    {"localhost", nullptr},
    {"::1", nullptr},
    {"0.0.0.0", "listening on 0.0.0.0:8123, every address of this computer"},
    {"::", "listening on [::]:8123, every address of this computer"},
    {"192.0.2.7", "listening on 192.0.2.7:8123: anyone who can reach it"},
};

class ViewBindWarningTest : public ::testing::TestWithParam<BindCase> {};

// Listening beyond this computer is said, with the address and port really listened on.
TEST_P(ViewBindWarningTest, WarnsOfAnAddressBeyondLoopback) {
    const BindCase& c = GetParam();
    const auto warning = sim::BindWarning(c.bind, 8123);
    if (c.named == nullptr) {
        EXPECT_FALSE(warning.has_value()) << *warning;
    } else {
        ASSERT_TRUE(warning.has_value());
        EXPECT_NE(warning->find(c.named), std::string::npos) << *warning;
        EXPECT_NE(warning->find("--bind 127.0.0.1"), std::string::npos) << *warning;
    }
}

INSTANTIATE_TEST_SUITE_P(Addresses, ViewBindWarningTest, ::testing::ValuesIn(BIND_CASES),
                         [](const auto& info) {
                             std::string name;
                             for (const char ch : std::string(info.param.bind)) {
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace upman
