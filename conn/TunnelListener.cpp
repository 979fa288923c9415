/*
 * Runs a loopback listener that gives each accepted connection its own handler thread. Activate
 * opens the socket and starts AcceptLoop on another thread; Deactivate takes it all down in order:
 * stop flag, acceptor, clients, handler threads. Activate and Deactivate use m_listener without a
 * lock, so their calls must not overlap.
 */
#include "conn/TunnelListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/ErrorCodes.h"

namespace tarnwix {

void TTunnelClient::Disconnect() {
    // The handler's thread and Deactivate may both get here; the exchange lets only the first shut
    // the socket down.
    if (!m_disconnected.exchange(true)) ::shutdown(m_socket, SHUT_RDWR);
}

TTunnelListener::TTunnelListener(Handler onConnect) : m_onConnect(std::move(onConnect)) {}

TTunnelListener::~TTunnelListener() { Deactivate(); }

int TTunnelListener::Activate() {
    if (m_listener != -1) return 0;
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return SaveSocketErrno();
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still 0 at bind, so the system picks one; getsockname then writes it into
    // address for m_port.
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 5) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        int error = SaveSocketErrno();
        ::close(s);
        return error;
    }
    m_listener = s;
    m_port = ntohs(address.sin_port);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = false;
    }
    m_acceptor = std::thread([this, s] { AcceptLoop(s); });
    return 0;
}

void TTunnelListener::AcceptLoop(int listener) {
    for (;;) {
        int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // the listening socket was shut down by Deactivate
        }
        std::lock_guard<std::mutex> guard(m_lock);
        // A connection accepted just as Deactivate begins is dropped here, before it gets a
        // thread.
        if (m_stopping) {
            ::close(socket);
            return;
        }
        Connection connection{std::make_unique<TTunnelClient>(socket), {}};
        // Points to the heap object, so it stays valid when m_connections grows and moves its
        // elements.
        TTunnelClient* client = connection.client.get();
        connection.thread = std::thread([this, client] {
            try {
                m_onConnect(*client);
            } catch (...) {
                // The handler reports its own failures; one that escapes ends
                // only this connection.
            }
            client->Disconnect();
        });
        m_connections.push_back(std::move(connection));
    }
}

// Must not be called from a handler, whose own thread is joined here.
void TTunnelListener::Deactivate() {
    if (m_listener == -1) return;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
    }
    // Wakes the accepting thread, which then ends.
    ::shutdown(m_listener, SHUT_RDWR);
    m_acceptor.join();
    ::close(m_listener);
    m_listener = -1;
    m_port = 0;
    // The acceptor has ended: m_connections no longer changes.
    for (Connection& connection : m_connections) connection.client->Disconnect();
    // A second pass, so that all handlers wind down at once rather than one after another.
    for (Connection& connection : m_connections) {
        connection.thread.join();
        ::close(connection.client->Socket());
    }
    m_connections.clear();
}

}  // namespace tarnwix
