// A host that never answers a SYN, on loopback: a listening socket with a
// backlog of 0 whose one queued connection is never accepted. With its accept
// queue full the system drops every further SYN, so a connect to it waits as
// one to a silent host on the network does, until the system's connect
// time-out (minutes).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace tarnwix::test {

class SilentHost {
public:
    // address and port to bind; port 0 lets the system pick one.
    explicit SilentHost(const std::string& address = "127.0.0.1", int port = 0) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        socklen_t length = sizeof a;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listener, 0) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return;
        // The one connection the queue holds; the queue is full once it is up.
        m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(m_filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
        pollfd p{m_filler, POLLOUT, 0};
        if (::poll(&p, 1, 5000) == 1 && !(p.revents & (POLLERR | POLLHUP))) m_port = ntohs(a.sin_port);
    }
    ~SilentHost() {
        if (m_filler >= 0) ::close(m_filler);
        if (m_listener >= 0) ::close(m_listener);
    }
    SilentHost(const SilentHost&) = delete;
    SilentHost& operator=(const SilentHost&) = delete;

    // 0 when it could not be set up.
    int Port() const { return m_port; }

    // Whether some socket of this machine waits for its SYN to be answered
    // here (a connect to it has begun).
    bool SomeoneWaits() const {
        char port[8];
        std::snprintf(port, sizeof port, ":%04X", static_cast<unsigned>(m_port));
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);  // the heading
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "02" && remote.size() > 5 && remote.compare(remote.size() - 5, 5, port) == 0) return true;
        }
        return false;
    }

private:
    int m_listener = -1;
    int m_filler = -1;
    int m_port = 0;
};

}  // namespace tarnwix::test
