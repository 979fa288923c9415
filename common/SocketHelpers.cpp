#include "common/SocketHelpers.h"

#include <sys/resource.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/ErrorLog.h"

namespace tarnwix {

int WaitReadable(std::vector<int>& sockets, int timeoutMs) {
    std::vector<pollfd> polls;
    polls.reserve(sockets.size());
    for (const int s : sockets) {
        // poll() silently skips negative descriptors; a select on a closed
        // socket fails, and callers rely on that to see a closed connection.
        if (s < 0) {
            SetLastSocketError(code::WsaNotSocket);
            return -1;
        }
        polls.push_back(pollfd{s, POLLIN, 0});
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    int ready = 0;
    for (;;) {
        int wait = timeoutMs;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        ready = ::poll(polls.data(), polls.size(), wait);
        if (ready >= 0 || errno != EINTR) break;
    }
    if (ready < 0) {
        SaveSocketErrno();
        return -1;
    }
    std::vector<int> readable;
    for (const pollfd& p : polls) {
        if (p.revents & POLLNVAL) {
            SetLastSocketError(code::WsaNotSocket);
            return -1;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) readable.push_back(p.fd);
    }
    sockets = std::move(readable);
    return static_cast<int>(sockets.size());
}

namespace {

// Fills an all-zero IPv4 address with getsockname or getpeername; a failing
// query (or an end that is not IPv4) leaves it zero.
sockaddr_in AddressOf(int socket, int (*query)(int, sockaddr*, socklen_t*)) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (query(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET) {
        address = sockaddr_in{};
    }
    return address;
}

}  // namespace

sockaddr_in LocalAddressOf(int socket) { return AddressOf(socket, ::getsockname); }

sockaddr_in PeerAddressOf(int socket) { return AddressOf(socket, ::getpeername); }

std::string DottedAddress(std::uint32_t networkOrder) {
    in_addr address{};
    address.s_addr = networkOrder;
    char buffer[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, buffer, sizeof buffer);
    return buffer;
}

std::uint32_t LookupHostAddress(const std::string& host) {
    if (host.empty() || host.find('\0') != std::string::npos) {
        SetLastSocketError(code::WsaHostNotFound);
        return NoAddress;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    const int result = ::getaddrinfo(host.c_str(), nullptr, &hints, &answer);
    if (result != 0 || !answer) {
        SetLastSocketError(result != 0 ? SocketErrorFromLookup(result) : code::WsaNoData);
        if (answer) ::freeaddrinfo(answer);
        return NoAddress;
    }
    const std::uint32_t address = reinterpret_cast<const sockaddr_in*>(answer->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(answer);
    if (address == NoAddress) SetLastSocketError(code::WsaNoData);
    return address;
}

int OpenListenSocket(int port, int backlog, bool loopbackOnly) {
    if (port < 0 || port > 65535) return -EINVAL;
    // Non-blocking: the proxy server's leading thread accepts once poll says
    // a connection waits, and a client that has left meanwhile must not
    // leave it blocked in accept.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -errno;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        const int error = errno;
        ::close(fd);
        return -error;
    }
    return fd;
}

void RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void SetCloseOnExec(int fd) {
    // FD_CLOEXEC is the only descriptor flag there is: nothing to keep.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

bool IsPortFree(int port) {
    const int fd = OpenListenSocket(port, 1);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    const int error = -fd;
    const std::int32_t number = SocketErrorFromErrno(error);
    SetLastSocketError(number);
    // No socket at all (out of descriptors or memory) says nothing about the port.
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) RaiseCodeError(nullptr, number, "");
    return false;
}

std::size_t UnsentBytes(int socket) {
    int unsent = 0;
    if (ioctl(socket, SIOCOUTQNSD, &unsent) != 0 || unsent < 0) return 0;
    return static_cast<std::size_t>(unsent);
}

namespace {
// The kernel's view of a TCP socket; false when it cannot be read.
bool ReadTcpInfo(int socket, tcp_info& info) {
    socklen_t length = sizeof info;
    return socket >= 0 && getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) == 0;
}
}  // namespace

bool ConnectPending(int socket) {
    tcp_info info{};
    return ReadTcpInfo(socket, info) && info.tcpi_state == TCP_SYN_SENT;
}

std::chrono::microseconds SmoothedRoundTrip(int socket) {
    tcp_info info{};
    return std::chrono::microseconds(ReadTcpInfo(socket, info) ? info.tcpi_rtt : 0);
}

void KeepUnsentShallow(int socket) {
    const int bytes = kChannelUnsentBytes;
    // Kernels without the option simply keep their own queue.
    setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

}  // namespace tarnwix
