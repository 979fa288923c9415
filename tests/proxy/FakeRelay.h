// A relay that answers as a test tells it to: for the cases no real relay
// produces on demand (a late open result, a refusal code, a bind notice). It
// accepts one channel connection at a time on a loopback port, answers the
// login with success, and hands every open request and data frame to the
// test's callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tarnwix::test {

struct OpenRequest {
    int node = 0;
    int kind = 0;
    std::string address;  // as it travels: 4 bytes or a host name
    int port = 0;
};

class FakeRelay {
public:
    FakeRelay();
    ~FakeRelay();

    int Port() const { return m_port; }

    // Called on the relay's reader thread.
    std::function<void(const OpenRequest&)> onOpen;
    std::function<void(int node, const std::string& data)> onData;
    std::function<void(int node)> onClose;
    std::function<void()> onLogout;

    // Frames to the client.
    void SendOpenResult(int node, std::int32_t code, const std::string& address = std::string("\x0A\x00\x00\x02", 4),
                        int port = 4000);
    void SendData(int node, const std::string& data);
    void SendClose(int node);
    void SendPacketPayload(const std::string& payload);

    // The bytes of every data frame a node sent, in order.
    std::string Received(int node);
    bool LoggedOut() const { return m_loggedOut.load(); }

private:
    void Serve();
    bool ReadExact(int fd, std::string& out, std::size_t n);

    int m_listenFd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_loggedOut{false};
    std::mutex m_writeLock;  // guards m_clientFd writes and m_received
    int m_clientFd = -1;
    std::string m_received[64];
    std::thread m_thread;
};

}  // namespace tarnwix::test
