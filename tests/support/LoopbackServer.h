// A small scripted TCP server on 127.0.0.1 and a free port, for tests that
// need a peer no real program plays (an entry server that redirects, a proxy
// that misbehaves). Every accepted connection runs the script on a thread of
// its own; Stop (or the destructor) ends every connection and joins them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwix::test {

class LoopbackServer {
public:
    using Script = std::function<void(int client)>;

    explicit LoopbackServer(Script script) : m_script(std::move(script)) {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_listener, 128);
        socklen_t length = sizeof address;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { AcceptLoop(); });
    }

    ~LoopbackServer() { Stop(); }

    int Port() const { return m_port; }
    int Accepted() const { return m_accepted.load(); }

    void Stop() {
        if (m_stopped.exchange(true)) return;
        shutdown(m_listener, SHUT_RDWR);
        m_acceptor.join();
        close(m_listener);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            for (int client : m_clients) shutdown(client, SHUT_RDWR);
        }
        for (std::thread& worker : m_workers) worker.join();
        for (int client : m_clients) close(client);
    }

    // Reads until the end of an HTTP head ("\r\n\r\n"), the peer's close or
    // timeoutMs of silence; returns what came.
    static std::string ReadHead(int fd, int timeoutMs = 10000) {
        std::string data;
        while (data.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0) break;
            char buffer[4096];
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            data.append(buffer, static_cast<size_t>(n));
        }
        return data;
    }

    static bool SendAll(int fd, const std::string& data) {
        size_t sent = 0;
        while (sent < data.size()) {
            ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Waits until the peer closes (or Stop ends the connection).
    static void WaitClosed(int fd) {
        char buffer[4096];
        while (recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    }

private:
    void AcceptLoop() {
        for (;;) {
            int client = accept(m_listener, nullptr, nullptr);
            if (client < 0) return;
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stopped) {
                close(client);
                return;
            }
            ++m_accepted;
            m_clients.push_back(client);
            m_workers.emplace_back([this, client] {
                m_script(client);
                shutdown(client, SHUT_RDWR);
            });
        }
    }

    Script m_script;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopped{false};
    std::atomic<int> m_accepted{0};
    std::mutex m_lock;  // guards m_clients and m_workers against Stop
    std::vector<int> m_clients;
    std::vector<std::thread> m_workers;
    std::thread m_acceptor;
};

}  // namespace tarnwix::test
