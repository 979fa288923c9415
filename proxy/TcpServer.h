// A multi-threaded TCP server with a pool of connection threads that take
// turns at listening: one of them (the leader) polls every listening
// endpoint; when it has accepted a connection it makes another thread the
// leader and runs the per-connection handler itself, so that a new
// connection is served by the thread that accepted it, without a hand-over
// and its wake-up. A thread whose connection has ended waits to lead again
// (up to MaxIdleThreads wait; more end after a few seconds without a
// connection), so that a new connection seldom pays for starting a thread. Switching off closes the listeners, disconnects every
// accepted connection and waits up to 5000 ms for their handlers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/SocketHelpers.h"
#include "common/TObject.h"

namespace tarnwix {

// One accepted socket. The server owns it and closes the socket after the
// handler's thread has ended; until then Disconnect only shuts it down, so the
// descriptor can never be reused under a thread that still holds it.
class TAcceptedConnection {
public:
    explicit TAcceptedConnection(int fd) : m_fd(fd) {}
    TAcceptedConnection(const TAcceptedConnection&) = delete;
    TAcceptedConnection& operator=(const TAcceptedConnection&) = delete;
    ~TAcceptedConnection();

    int Handle() const { return m_fd; }
    bool IsConnected() const { return !m_disconnected.load(); }
    // Shuts the socket down both ways; safe from any thread, any number of times.
    void Disconnect();

private:
    int m_fd;
    std::atomic<bool> m_disconnected{false};
};

class TTcpServer : public TObject {
public:
    using Handler = std::function<void(TAcceptedConnection&)>;

    TTcpServer();
    ~TTcpServer() override;
    std::string ClassName() const override { return "TTcpServer"; }

    // Listening endpoints by port, on all local addresses. Changed only while
    // the server is stopped.
    std::vector<int>& Bindings() { return m_bindings; }
    const std::vector<int>& Bindings() const { return m_bindings; }

    void SetHandler(Handler handler) { m_handler = std::move(handler); }

    // Opens every endpoint (SO_REUSEADDR, a deep accept queue) and calls a
    // thread to lead; throws std::system_error when a listener cannot be opened, and
    // then stays stopped. Switching off waits for the connection threads.
    virtual void SetActive(bool active);
    bool Active() const { return m_active.load(); }

    // Accepted connections whose threads have not yet ended.
    int ActiveConnections() const;

    // The most connections served at once; a connection accepted beyond them
    // is closed at once with an error line (at most one line a second), so
    // that idle clients cannot exhaust the process's threads or descriptors.
    static constexpr int kDefaultMaxConnections = 1024;
    void SetMaxConnections(int count) { m_maxConnections = count; }

protected:
    // Stops and waits for every connection thread, however long it takes: a
    // derived server calls it in its destructor, before the members that its
    // handler uses are gone.
    void StopAndJoinAll();

private:
    struct Connection {
        std::unique_ptr<TAcceptedConnection> conn;
        bool finished = false;
    };
    static constexpr int MaxIdleThreads = 16;

    // The leader's turn: polls the listeners until one connection is
    // accepted (its descriptor) or the server stops listening (-1).
    int Lead();
    // Accepts one connection from a readable listener; -1 when none waits,
    // -2 when the process is out of descriptors (the caller backs off).
    int AcceptOne(int listener);
    // A newly accepted connection, registered for the leader that accepted
    // it, once another thread is called to lead (this one no longer leads,
    // and the lock is released); nullptr when it was refused (the bound, or
    // no thread to lead after it), and then this thread leads on.
    Connection* Admit(int fd, std::unique_lock<std::mutex>& lock);
    // A connection closed unserved; the error line at most once a second.
    void Refuse(int fd, const std::string& why);
    // The handler, then the socket shut down (the caller marks it finished).
    void RunConnection(Connection* c);
    // A pool thread: leads when no other thread does, serves what it
    // accepted, and ends when it has waited a few seconds while
    // MaxIdleThreads others waited too, or when the server goes.
    void ServeConnections();
    bool LeaderWanted() const { return m_listening && !m_leading; }
    // A thread to lead next, called with the lock held: true when an idle
    // one is to be woken (after the unlock); otherwise one is started, and
    // std::system_error thrown when the system has none to give.
    bool CallLeader();
    void ReapFinished();
    void CloseListeners();

    std::vector<int> m_bindings;
    Handler m_handler;
    std::atomic<int> m_maxConnections{kDefaultMaxConnections};
    // The leader's own (one thread at a time): when it last logged a refusal,
    // how many were refused since, whether running out of descriptors was
    // logged, and where its next look at the listeners begins.
    std::chrono::steady_clock::time_point m_lastRefusalLine{};
    int m_refusedSinceLine = 0;
    bool m_outOfDescriptorsLogged = false;
    std::size_t m_nextListener = 0;
    std::atomic<bool> m_active{false};
    // Opened and closed by SetActive while no thread leads.
    std::vector<int> m_listenFds;
    int m_wakeFd = -1;  // eventfd that ends the leader's poll

    // m_connectionsLock guards m_connections, each Connection's finished flag
    // and the pool (m_listening, m_leading, m_idleThreads, m_closing,
    // m_threads, m_endedThreads); it is the innermost lock: nothing else is
    // taken while it is held.
    mutable std::mutex m_connectionsLock;
    std::condition_variable m_connectionEnded;
    std::list<Connection> m_connections;
    std::condition_variable m_work;          // a leader is wanted, or closing
    std::condition_variable m_leaderLeft;    // the leader has stopped polling
    bool m_listening = false;                // the listeners are open: a leader is wanted
    bool m_leading = false;                  // a thread polls the listeners
    int m_idleThreads = 0;                   // threads waiting on m_work
    int m_liveConnections = 0;               // accepted and not yet finished
    bool m_closing = false;                  // the server is being destroyed
    std::list<std::thread> m_threads;        // every connection thread not yet joined
    std::vector<std::thread::id> m_endedThreads;  // threads that have left for good
};

}  // namespace tarnwix
