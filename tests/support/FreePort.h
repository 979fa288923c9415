// A loopback port for a server that a test is about to start.
//
// A port the system hands out for bind(0) comes from the range it also uses
// for the local end of outgoing connections, so between "free" and the
// server's own bind another test's connect may take it. Ports below that
// range are only ever taken by an explicit bind, so a random one that binds
// now is far less likely to be gone a moment later.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace tarnwix::test {

inline bool CanBindLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

inline int FreePort() {
    int ephemeralLow = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
    const int high = ephemeralLow > 12000 ? ephemeralLow : 32768;
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> pick(10000, high - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = pick(random);
        if (CanBindLoopback(port)) return port;
    }
    // Every pick was taken: fall back to whatever the system hands out.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace tarnwix::test
