// A multi-threaded TCP server: one listening thread polls every listening
// endpoint and starts one thread per accepted connection, which runs the
// per-connection handler. Switching off closes the listeners, disconnects
// every accepted connection and waits up to 5000 ms for their threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

    // Opens every endpoint (SO_REUSEADDR, backlog 5) and starts the listening
    // thread; throws std::system_error when a listener cannot be opened, and
    // then stays stopped. Switching off waits for the connection threads.
    virtual void SetActive(bool active);
    bool Active() const { return m_active.load(); }

    // Accepted connections whose threads have not yet ended.
    int ActiveConnections() const;

protected:
    // Stops and waits for every connection thread, however long it takes: a
    // derived server calls it in its destructor, before the members that its
    // handler uses are gone.
    void StopAndJoinAll();

private:
    struct Connection {
        std::unique_ptr<TAcceptedConnection> conn;
        std::thread thread;
        bool finished = false;
    };

    void Listen();
    void StartConnection(int fd);
    void RunConnection(Connection* c);
    void ReapFinished();
    void CloseListeners();

    std::vector<int> m_bindings;
    Handler m_handler;
    std::atomic<bool> m_active{false};
    std::vector<int> m_listenFds;
    int m_wakeFd = -1;  // eventfd that ends the listening thread's poll
    std::thread m_listener;

    // m_connectionsLock guards m_connections and each Connection's finished
    // flag; it is the innermost lock: nothing else is taken while it is held.
    mutable std::mutex m_connectionsLock;
    std::condition_variable m_connectionEnded;
    std::list<Connection> m_connections;
};

}  // namespace tarnwix
