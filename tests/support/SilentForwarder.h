// Test helper: a TCP forwarder between a client and one target port on
// 127.0.0.1 that can make the connections it carries go dead without a word,
// as a path does when the network under it changes: Silence() keeps those
// connections open but throws away whatever either side sends from then on
// (no FIN, no RST, no byte delivered). Connections accepted afterwards are
// forwarded as usual, so a client that reconnects finds the target again.
// Cut() ends the connections so far with a FIN on both sides instead. Hold()
// and Release() make an outage that TCP carries through: nothing passes while
// it lasts, and everything sent meanwhile arrives afterwards.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwix::test {

class SilentForwarder {
public:
    // Listens on address (a loopback address; any port) and forwards to
    // 127.0.0.1:targetPort.
    SilentForwarder(int targetPort, const std::string& address = "127.0.0.1") : m_targetPort(targetPort) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::listen(m_listener, 16) != 0)
            return;
        socklen_t length = sizeof local;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&local), &length);
        m_port = ntohs(local.sin_port);
        m_acceptor = std::thread([this] { AcceptLoop(); });
    }
    ~SilentForwarder() {
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_acceptor.joinable()) m_acceptor.join();
        ::close(m_listener);
        std::lock_guard lock(m_lock);
        for (auto& link : m_links) {
            ::shutdown(link->client, SHUT_RDWR);
            ::shutdown(link->target, SHUT_RDWR);
        }
        for (auto& link : m_links) {
            link->thread.join();
            ::close(link->client);
            ::close(link->target);
        }
    }
    SilentForwarder(const SilentForwarder&) = delete;
    SilentForwarder& operator=(const SilentForwarder&) = delete;

    // 0 when it could not listen.
    int Port() const { return m_port; }
    int Accepted() const { return m_accepted; }
    // Every connection accepted so far goes dead silently.
    void Silence() {
        std::lock_guard lock(m_lock);
        for (auto& link : m_links) link->silent = true;
    }

    // Nothing passes on any connection until Release; what either side sends
    // meanwhile waits (in the sockets' buffers) and passes then.
    void Hold() { m_held = true; }
    void Release() { m_held = false; }

    // Every connection accepted so far ends both ways at once, as a path that
    // breaks with a FIN: neither side says goodbye to the other.
    void Cut() {
        std::lock_guard lock(m_lock);
        for (auto& link : m_links) {
            ::shutdown(link->client, SHUT_RDWR);
            ::shutdown(link->target, SHUT_RDWR);
        }
    }

private:
    struct Link {
        int client = -1;
        int target = -1;
        std::atomic<bool> silent{false};
        std::thread thread;
    };

    void AcceptLoop() {
        for (;;) {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (m_stop) return;
                continue;
            }
            const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(m_targetPort));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof address);
            std::lock_guard lock(m_lock);
            // Counted before anything is carried: a client that has its
            // answer through this link finds the link counted.
            ++m_accepted;
            auto link = std::make_unique<Link>();
            link->client = client;
            link->target = target;
            Link* raw = link.get();
            link->thread = std::thread([this, raw] { Carry(*raw); });
            m_links.push_back(std::move(link));
        }
    }

    // Both ways until either side ends; silent: read and drop.
    void Carry(Link& link) {
        char buffer[16384];
        for (;;) {
            if (m_held && !m_stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            pollfd fds[2] = {{link.client, POLLIN, 0}, {link.target, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) return;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].revents == 0) continue;
                const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    // A silent link says nothing of an end either.
                    if (!link.silent) ::shutdown(fds[1 - i].fd, SHUT_RDWR);
                    return;
                }
                if (link.silent) continue;
                for (ssize_t sent = 0; sent < got;) {
                    const ssize_t n = ::send(fds[1 - i].fd, buffer + sent, static_cast<std::size_t>(got - sent),
                                             MSG_NOSIGNAL);
                    if (n <= 0) return;
                    sent += n;
                }
            }
        }
    }

    const int m_targetPort;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_held{false};
    std::atomic<int> m_accepted{0};
    std::mutex m_lock;  // m_links
    std::vector<std::unique_ptr<Link>> m_links;
    std::thread m_acceptor;
};

}  // namespace tarnwix::test
