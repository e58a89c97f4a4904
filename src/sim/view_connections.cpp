// The view's connections. httplib gives each connection a worker of its pool for as long as it
// lasts, so a few clients that send a header line a second, or pages that keep their event
// streams open, held every worker and the page's own requests waited. Here httplib's accept loop
// only hands the socket over: one thread reads the requests of all waiting connections (poll, a
// time limit on each, a cap on those that have not shown the token), a small pool answers whole
// requests through httplib's request handling, and event streams run on threads of their own.
// So no worker ever waits for a client to send.
#include "sim/view_connections.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace upman::sim {

namespace {

using Clock = std::chrono::steady_clock;

/// One client connection between requests or while one is answered.
struct Connection {
    int fd = -1;
    /// Bytes read and not yet taken by a request (a head, and what came after it).
    std::string buffer;
    /// When the connection began waiting for its next head, and until when it may.
    Clock::time_point since;
    Clock::time_point deadline;
    /// Some request on it carried the token.
    bool authenticated = false;
};

/// What the thread answering a request learns from the handlers.
struct AnswerNotes {
    bool authenticated = false;
    bool closeAfter = false;
    bool longAnswerThread = false;
};
thread_local AnswerNotes* currentNotes = nullptr;

/// The end of a request's head: the blank line.
std::size_t HeadEnd(const std::string& buffer) {
    const std::size_t crlf = buffer.find("\r\n\r\n");
    if (crlf != std::string::npos) return crlf + 4;
    const std::size_t lf = buffer.find("\n\n");
    return lf == std::string::npos ? std::string::npos : lf + 2;
}

/// Where the request that starts the buffer ends, once it is all there: its head, and the
/// body its Content-Length declares when that is one the server takes. A request whose body is
/// refused (too long, chunked, a length that is no number) ends with its head: its answer is a
/// refusal, and its connection is closed after it.
std::optional<std::size_t> RequestEnd(const std::string& buffer, std::size_t maxBody) {
    const std::size_t head = HeadEnd(buffer);
    if (head == std::string::npos) return std::nullopt;
    std::string lower = buffer.substr(0, head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::size_t field = lower.find("\ncontent-length:");
    if (field == std::string::npos) return head;
    std::size_t at = field + 16;
    while (at < head && (lower[at] == ' ' || lower[at] == '\t')) ++at;
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(lower.data() + at, lower.data() + head, length);
    if (error != std::errc() || length > maxBody) return head;
    if (end < lower.data() + head && *end != '\r' && *end != '\n' && *end != ' ') return head;
    if (buffer.size() < head + length) return std::nullopt;
    return head + length;
}

/// The path of a head's request line, without its query.
std::string RequestPath(const std::string& buffer, std::string* method) {
    const std::size_t lineEnd = buffer.find('\n');
    const std::string line = buffer.substr(0, lineEnd);
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) return {};
    *method = line.substr(0, space);
    const std::size_t end = line.find_first_of(" ?", space + 1);
    return line.substr(space + 1, end == std::string::npos ? end : end - space - 1);
}

/// Sends a short answer of the server's own (a refusal) before the connection is closed, without
/// waiting on the client. What the client sent and was not read yet is dropped: closing a socket
/// with unread data resets the connection, which can take the answer with it.
void SendRefusal(int fd, int status, const char* reason, const std::string& text) {
    const std::string answer =
        "HTTP/1.1 " + std::to_string(status) + " " + reason +
        "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
        "\r\nConnection: close\r\n\r\n" + text;
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    char drop[16384];
    for (int i = 0; i < 16 && ::recv(fd, drop, sizeof drop, MSG_DONTWAIT) > 0; ++i) {
    }
}

/// Closes a connection after its last answer: what the client still sends is read (briefly)
/// and dropped first, since closing a socket with unread data resets the connection and can
/// take the answer with it.
void CloseAfterAnswer(int fd) {
    ::shutdown(fd, SHUT_WR);
    const auto end = Clock::now() + std::chrono::milliseconds(100);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) break;
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(left)) <= 0) break;
        char drop[16384];
        if (::recv(fd, drop, sizeof drop, MSG_DONTWAIT) <= 0) break;
    }
    ::close(fd);
}

/// httplib reads a request and writes its answer through this: the head already read comes
/// first, then the socket, each wait bounded by a deadline and by the server stopping.
class GuardedStream final : public httplib::Stream {
  public:
    GuardedStream(Connection& connection, std::chrono::milliseconds limit,
                  const std::atomic<bool>& stopping)
        : connection_(connection),
          limit_(limit),
          readDeadline_(Clock::now() + limit),
          stopping_(stopping) {}

    bool is_readable() const override {
        return !connection_.buffer.empty() || Wait(POLLIN, readDeadline_);
    }
    /// Writable, and the client has not gone: a page that closed its event stream is noticed at
    /// the stream's next look, not at its next write.
    bool is_writable() const override {
        pollfd gone{connection_.fd, POLLRDHUP, 0};
        if (::poll(&gone, 1, 0) > 0 && (gone.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            return false;
        }
        return Wait(POLLOUT, Clock::now() + limit_);
    }

    ssize_t read(char* ptr, size_t size) override {
        if (!connection_.buffer.empty()) {
            const std::size_t n = std::min(size, connection_.buffer.size());
            std::copy_n(connection_.buffer.data(), n, ptr);
            connection_.buffer.erase(0, n);
            return static_cast<ssize_t>(n);
        }
        for (;;) {
            if (!Wait(POLLIN, readDeadline_)) return -1;
            const ssize_t got = ::recv(connection_.fd, ptr, size, MSG_DONTWAIT);
            if (got >= 0) return got;
            if (errno != EAGAIN && errno != EINTR) return -1;
        }
    }

    ssize_t write(const char* ptr, size_t size) override {
        const auto deadline = Clock::now() + limit_;
        for (;;) {
            if (!Wait(POLLOUT, deadline)) return -1;
            const ssize_t sent = ::send(connection_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent >= 0) return sent;
            if (errno != EAGAIN && errno != EINTR) return -1;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        Address(::getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        Address(::getsockname, ip, port);
    }
    socket_t socket() const override { return connection_.fd; }

  private:
    /// Waits until the socket is ready for `events`, in short slices so that a server that
    /// stops is not kept waiting; false at the deadline, on stopping and on a broken socket.
    bool Wait(short events, Clock::time_point deadline) const {
        for (;;) {
            if (stopping_) return false;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0) return false;
            pollfd wait{connection_.fd, events, 0};
            const int ready = ::poll(&wait, 1, static_cast<int>(std::min<long long>(left, 100)));
            if (ready < 0 && errno != EINTR) return false;
            if (ready > 0) return (wait.revents & (POLLERR | POLLNVAL)) == 0;
        }
    }

    template <typename Query>
    void Address(Query query, std::string& ip, int& port) const {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        ip.clear();
        port = 0;
        if (query(connection_.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
        char text[NI_MAXHOST];
        char service[NI_MAXSERV];
        if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, text, sizeof text, service,
                          sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            ip = text;
            port = std::atoi(service);
        }
    }

    Connection& connection_;
    std::chrono::milliseconds limit_;
    Clock::time_point readDeadline_;
    const std::atomic<bool>& stopping_;
};

}  // namespace

struct GuardedHttpServer::Impl {
    GuardedHttpServer& owner;
    const ConnectionLimits limits;
    const std::string longPath;
    std::atomic<bool> stopping{false};

    /// Connections for the head reader: new ones and those back from an answer.
    std::mutex incomingLock;
    std::vector<Connection> incoming;
    int wake = -1;
    std::thread reader;

    /// Whole heads for the pool.
    std::mutex readyLock;
    std::condition_variable readyWake;
    std::deque<Connection> ready;
    std::vector<std::thread> workers;

    /// The long answers' threads; `finished` ones are joined by the next one that starts.
    std::mutex longLock;
    struct LongAnswer {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::list<LongAnswer> longAnswers;
    std::size_t longRunning = 0;

    Impl(GuardedHttpServer& server, ConnectionLimits connectionLimits, std::string path)
        : owner(server), limits(connectionLimits), longPath(std::move(path)) {
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) throw std::runtime_error("cannot make the view's wake-up event");
        reader = std::thread([this] { ReadHeads(); });
        for (std::size_t i = 0; i < limits.workers; ++i) {
            workers.emplace_back([this] { AnswerReady(); });
        }
    }

    void Wake() const {
        const std::uint64_t one = 1;
        (void)::write(wake, &one, sizeof one);
    }

    /// Hands a connection to the head reader, with a fresh time limit for its next head.
    void Wait(Connection connection) {
        connection.since = Clock::now();
        connection.deadline = connection.since + limits.headTime;
        {
            const std::lock_guard lock(incomingLock);
            if (stopping) {
                ::close(connection.fd);
                return;
            }
            incoming.push_back(std::move(connection));
        }
        Wake();
    }

    /// Closes the connection that has waited longest among those `counted`.
    template <typename Counted>
    static void DropOldest(std::vector<Connection>& waiting, Counted counted) {
        auto oldest = waiting.end();
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
            if (counted(*it) && (oldest == waiting.end() || it->since < oldest->since)) {
                oldest = it;
            }
        }
        if (oldest == waiting.end()) return;
        SendRefusal(oldest->fd, 503, "Service Unavailable",
                    "too many connections wait for a request; this one waited longest\n");
        ::close(oldest->fd);
        waiting.erase(oldest);
    }

    void ReadHeads() {
        std::vector<Connection> waiting;
        std::vector<pollfd> polls;
        while (!stopping) {
            {
                const std::lock_guard lock(incomingLock);
                for (Connection& connection : incoming) waiting.push_back(std::move(connection));
                incoming.clear();
            }
            const auto unauthenticated = [](const Connection& c) { return !c.authenticated; };
            while (static_cast<std::size_t>(std::count_if(
                       waiting.begin(), waiting.end(), unauthenticated)) > limits.unauthenticated) {
                DropOldest(waiting, unauthenticated);
            }
            while (waiting.size() > limits.waiting) {
                DropOldest(waiting, [](const Connection&) { return true; });
            }
            // A request that came with the one before (pipelined) needs no more reading.
            for (auto it = waiting.begin(); it != waiting.end();) {
                if (RequestEnd(it->buffer, limits.maxBody)) {
                    Dispatch(std::move(*it));
                    it = waiting.erase(it);
                } else {
                    ++it;
                }
            }
            auto next = Clock::now() + std::chrono::seconds(1);
            polls.assign(1, pollfd{wake, POLLIN, 0});
            for (const Connection& connection : waiting) {
                polls.push_back(pollfd{connection.fd, POLLIN, 0});
                next = std::min(next, connection.deadline);
            }
            const auto left = std::max<long long>(
                0,
                std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() +
                    1);
            if (::poll(polls.data(), polls.size(), static_cast<int>(left)) < 0 && errno != EINTR) {
                break;
            }
            if (polls[0].revents != 0) {
                std::uint64_t count = 0;
                (void)::read(wake, &count, sizeof count);
            }
            const auto now = Clock::now();
            std::vector<Connection> still;
            for (std::size_t i = 0; i < waiting.size(); ++i) {
                Connection& connection = waiting[i];
                if (polls[i + 1].revents != 0 && !Take(connection)) {
                    ::close(connection.fd);
                    continue;
                }
                if (RequestEnd(connection.buffer, limits.maxBody)) {
                    Dispatch(std::move(connection));
                } else if (HeadEnd(connection.buffer) == std::string::npos &&
                           connection.buffer.size() > limits.maxHead) {
                    SendRefusal(connection.fd, 431, "Request Header Fields Too Large",
                                "the request's head is larger than this server takes\n");
                    ::close(connection.fd);
                } else if (now >= connection.deadline) {
                    if (!connection.buffer.empty()) {
                        SendRefusal(connection.fd, 408, "Request Timeout",
                                    "the request did not arrive in time\n");
                    }
                    ::close(connection.fd);
                } else {
                    still.push_back(std::move(connection));
                }
            }
            waiting = std::move(still);
        }
        for (const Connection& connection : waiting) ::close(connection.fd);
    }

    /// Reads what the client sent; false when it closed or failed.
    bool Take(Connection& connection) const {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                connection.buffer.append(buffer, static_cast<std::size_t>(got));
                if (connection.buffer.size() > limits.maxHead + limits.maxBody) return true;
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
            return false;
        }
    }

    /// A whole head: a long answer gets a thread of its own while there is room, everything
    /// else (and a long answer beyond the room, to be refused) goes to the pool.
    void Dispatch(Connection connection) {
        std::string method;
        const std::string path = RequestPath(connection.buffer, &method);
        if (method == "GET" && path == longPath) {
            const std::lock_guard lock(longLock);
            if (longRunning < limits.longAnswers && !stopping) {
                ++longRunning;
                for (auto it = longAnswers.begin(); it != longAnswers.end();) {
                    if (it->finished->load()) {
                        it->thread.join();
                        it = longAnswers.erase(it);
                    } else {
                        ++it;
                    }
                }
                auto finished = std::make_shared<std::atomic<bool>>(false);
                longAnswers.push_back(
                    {std::thread([this, finished, c = std::move(connection)]() mutable {
                         Answer(std::move(c), true);
                         {
                             const std::lock_guard lock(longLock);
                             --longRunning;
                         }
                         finished->store(true);
                     }),
                     finished});
                return;
            }
        }
        {
            const std::lock_guard lock(readyLock);
            ready.push_back(std::move(connection));
        }
        readyWake.notify_one();
    }

    void AnswerReady() {
        for (;;) {
            Connection connection;
            {
                std::unique_lock lock(readyLock);
                readyWake.wait(lock, [this] { return stopping || !ready.empty(); });
                if (ready.empty()) return;
                connection = std::move(ready.front());
                ready.pop_front();
            }
            Answer(std::move(connection), false);
        }
    }

    /// Answers the request whose head is in the connection's buffer, then gives the connection
    /// back to the head reader or closes it.
    void Answer(Connection connection, bool longAnswerThread) {
        AnswerNotes notes;
        notes.authenticated = connection.authenticated;
        notes.longAnswerThread = longAnswerThread;
        currentNotes = &notes;
        bool closed = false;
        bool ok = false;
        {
            GuardedStream stream(connection, limits.bodyTime, stopping);
            ok = owner.AnswerOne(stream, closed, stopping);
        }
        currentNotes = nullptr;
        connection.authenticated = notes.authenticated;
        if (!ok || closed || notes.closeAfter || stopping) {
            CloseAfterAnswer(connection.fd);
            return;
        }
        Wait(std::move(connection));
    }

    void Shutdown() {
        {
            const std::lock_guard lock(incomingLock);
            stopping = true;
        }
        Wake();
        readyWake.notify_all();
        if (reader.joinable()) reader.join();
        for (std::thread& worker : workers) {
            if (worker.joinable()) worker.join();
        }
        workers.clear();
        std::list<LongAnswer> remaining;
        {
            const std::lock_guard lock(longLock);
            remaining = std::move(longAnswers);
        }
        for (LongAnswer& answer : remaining) answer.thread.join();
        for (const Connection& connection : ready) ::close(connection.fd);
        ready.clear();
        for (const Connection& connection : incoming) ::close(connection.fd);
        incoming.clear();
    }

    ~Impl() {
        Shutdown();
        ::close(wake);
    }
};

GuardedHttpServer::GuardedHttpServer(ConnectionLimits limits, std::string longPath) {
    // httplib's accept loop only hands each socket over (process_and_close_socket below).
    struct HandOver final : httplib::TaskQueue {
        void enqueue(std::function<void()> fn) override { fn(); }
        void shutdown() override {}
    };
    new_task_queue = [] { return new HandOver; };
    impl_ = std::make_unique<Impl>(*this, limits, std::move(longPath));
}

GuardedHttpServer::~GuardedHttpServer() = default;

void GuardedHttpServer::NoteAuthenticated() {
    if (currentNotes != nullptr) currentNotes->authenticated = true;
}

void GuardedHttpServer::NoteCloseAfterAnswer() {
    if (currentNotes != nullptr) currentNotes->closeAfter = true;
}

bool GuardedHttpServer::OnLongAnswerThread() {
    return currentNotes != nullptr && currentNotes->longAnswerThread;
}

void GuardedHttpServer::Shutdown() {
    impl_->Shutdown();
}

bool GuardedHttpServer::process_and_close_socket(socket_t sock) {
    const int flags = ::fcntl(sock, F_GETFL);
    if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) {
        ::close(sock);
        return false;
    }
    Connection connection;
    connection.fd = sock;
    impl_->Wait(std::move(connection));
    return true;
}

bool GuardedHttpServer::AnswerOne(httplib::Stream& stream, bool& connectionClosed, bool closing) {
    return process_request(stream, closing, connectionClosed, nullptr);
}

}  // namespace upman::sim
