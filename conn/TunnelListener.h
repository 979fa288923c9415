// The relay connection's listener on the loopback address: the HTTP client is
// told to use it as its proxy, so its CONNECT request (and any authentication
// round) arrives here and a handler relays it to the real proxy. One binding,
// 127.0.0.1 and a port the system picks at each activation; one thread per
// accepted connection; deactivation disconnects every client and waits for
// every handler to finish.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwix {

// One accepted connection, as its handler sees it.
class TTunnelClient {
public:
    explicit TTunnelClient(int socket) : m_socket(socket) {}
    int Socket() const { return m_socket; }
    bool Connected() const { return !m_disconnected.load(); }
    // Ends the connection both ways; the peer sees it closed at once. The
    // socket itself is closed when the listener is deactivated, so that its
    // number cannot be reused while another thread still names it.
    void Disconnect();

private:
    const int m_socket;
    std::atomic<bool> m_disconnected{false};
};

class TTunnelListener {
public:
    using Handler = std::function<void(TTunnelClient& client)>;

    explicit TTunnelListener(Handler onConnect);
    ~TTunnelListener();
    TTunnelListener(const TTunnelListener&) = delete;
    TTunnelListener& operator=(const TTunnelListener&) = delete;

    // Binds 127.0.0.1 and a free port and starts accepting. Returns 0, or the
    // socket error number when no listening socket could be made.
    int Activate();
    // The port of the active binding (0 when inactive).
    int Port() const { return m_port.load(); }
    // Stops accepting, disconnects every client that is still connected and
    // waits until their handlers have returned. Harmless when inactive.
    void Deactivate();

private:
    struct Connection {
        std::unique_ptr<TTunnelClient> client;
        std::thread thread;
    };
    void AcceptLoop(int listener);

    Handler m_onConnect;
    std::atomic<int> m_port{0};
    int m_listener = -1;
    std::thread m_acceptor;
    // Guards m_connections and m_stopping between the accepting thread and
    // Deactivate. No other lock is taken while it is held.
    std::mutex m_lock;
    bool m_stopping = false;
    std::vector<Connection> m_connections;
};

}  // namespace tarnwix
