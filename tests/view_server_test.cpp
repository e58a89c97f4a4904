// The server of `upman-device view` over a small device folder, spoken to in raw HTTP so that
// the requests can carry what a browser never sends: no token, a foreign Host, paths that try
// to leave the device's folder.
#include "sim/view_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/temp_device.h"

namespace upman {
namespace {

namespace fs = std::filesystem;

constexpr char TOKEN[] = "00112233445566778899aabbccddeeff";

/// Sends one request and reads the answer until the server closes or `until` shows up in it.
std::string Exchange(int port, const std::string& request, const std::string& until = {},
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "no connection";
    }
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
        server = std::make_unique<sim::ViewServer>(options, TOKEN);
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

}  // namespace
}  // namespace upman
