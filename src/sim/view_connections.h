// The connections of `upman-device view`, kept so that no client can starve the others: one
// thread reads every request (its head and its small body) within a time limit, a small pool
// answers the requests, and
// the long answers (the page's event stream) run on threads of their own, a few at most.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace upman::sim {

struct ConnectionLimits {
    /// A request's head (request line and headers) must arrive whole within this time of the
    /// connection's start or of the answer before; a connection that dawdles is closed.
    std::chrono::milliseconds headTime{5000};
    /// The most a request's body, and each write of an answer, may take.
    std::chrono::milliseconds bodyTime{5000};
    /// The largest head taken.
    std::size_t maxHead = 16 * 1024;
    /// The largest body taken: the page's requests carry a few form fields. A larger one is
    /// refused by the length it declares, before any of it is read.
    std::size_t maxBody = 64 * 1024;
    /// Connections waiting for a head that have not shown the token yet: when one more comes,
    /// the one that has waited longest is closed.
    std::size_t unauthenticated = 16;
    /// Connections waiting for a head in all (a page's idle keep-alive connections among them).
    std::size_t waiting = 64;
    /// The threads that answer requests.
    std::size_t workers = 4;
    /// Long answers running at once; one more is answered on the pool, where its handler
    /// refuses it (LongAnswerRefused).
    std::size_t longAnswers = 8;
};

/// An httplib server whose connections this class keeps instead of httplib's pool.
class GuardedHttpServer : public httplib::Server {
  public:
    /// Requests for `longPath` (GET) are long answers.
    GuardedHttpServer(ConnectionLimits limits, std::string longPath);
    ~GuardedHttpServer() override;
    GuardedHttpServer(const GuardedHttpServer&) = delete;
    GuardedHttpServer& operator=(const GuardedHttpServer&) = delete;

    /// Called by a handler: the request being answered on this thread carried the token, so its
    /// connection no longer counts among the unauthenticated ones.
    static void NoteAuthenticated();
    /// Called by a handler: the connection ends after this answer (a body left unread).
    static void NoteCloseAfterAnswer();
    /// Whether the request being answered on this thread is a long answer that has a thread
    /// of its own; false when the long answers' room was full.
    static bool OnLongAnswerThread();

    /// Closes every connection and joins every thread; called once listening has ended.
    void Shutdown();

  private:
    bool process_and_close_socket(socket_t sock) override;
    /// Answers one request read from `stream`; false when the connection is done for.
    bool AnswerOne(httplib::Stream& stream, bool& connectionClosed, bool closing);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace upman::sim
