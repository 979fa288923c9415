/*
 * Lets the channel's pump treat a UDP socket as a connection, turning client datagrams into node
 * messages and back. Open binds the socket; ReceiveText then learns the client's port from its
 * datagrams, and SendText needs that port to send anything back. Both directions hand the target
 * to the shared publisher.
 */
#include "proxy/TSocksUdpConn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/SocketHelpers.h"
#include "proxy/ClientDatagram.h"
#include "proxy/SocksMessages.h"
#include "proxy/TargetPublisher.h"

namespace tarnwix {

namespace {
// More than the largest possible UDP payload, so recvfrom never cuts a datagram short.
constexpr std::size_t kMaxDatagram = 65536;
}  // namespace

TSocksUdpConn::TSocksUdpConn(TTargetPublisher& publisher, std::uint32_t clientAddress)
    : m_publisher(publisher), m_clientAddress(clientAddress) {}

TSocksUdpConn::~TSocksUdpConn() { Close(); }

bool TSocksUdpConn::Connected() const { return m_fd >= 0; }

int TSocksUdpConn::Handle() const { return m_fd; }

int TSocksUdpConn::Open(std::string& host, int& port, int /*timeout*/) {
    // Opening again drops the earlier socket instead of leaking it.
    Close();
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        Close();
        return -1;
    }
    const sockaddr_in local = LocalAddressOf(m_fd);
    host = DottedAddress(local.sin_addr.s_addr);
    port = ntohs(local.sin_port);
    return 0;
}

int TSocksUdpConn::Close() {
    if (m_fd < 0) return -1;
    const int r = ::close(m_fd);
    m_fd = -1;
    return r;
}

int TSocksUdpConn::WaitData(int timeout) {
    if (m_fd < 0) return 0;
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, timeout) <= 0 || (p.revents & POLLIN) == 0) return 0;
    int available = 0;
    ::ioctl(m_fd, FIONREAD, &available);
    // An empty datagram waits too: report it, so that it is read and dropped
    // rather than keeping the socket readable for ever.
    return available > 0 ? available : 1;
}

int TSocksUdpConn::ReceiveText(std::string& message, int /*timeout*/) {
    message.clear();
    if (m_fd < 0) return -1;
    std::string datagram(kMaxDatagram, '\0');
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // Never blocks, whatever the timeout; callers wait with WaitData first.
    const ssize_t n = ::recvfrom(m_fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n <= 0) return -1;
    datagram.resize(static_cast<std::size_t>(n));
    // The datagram has been taken off the queue by now, so a stranger's packet cannot keep the
    // socket readable.
    if (from.sin_family != AF_INET || from.sin_addr.s_addr != m_clientAddress) return 0;
    // Updated with each accepted datagram, so replies follow a client that moves to another port.
    m_peerAddress = from.sin_addr.s_addr;
    m_peerPort = ntohs(from.sin_port);

    message = RelayMessageOfClientDatagram(*this, m_publisher, datagram);
    if (message.empty()) return 0;  // its header would not fit the length byte
    return static_cast<int>(message.size());
}

int TSocksUdpConn::Send(const void* buffer, int count) {
    if (!buffer || count <= 0) return 0;
    return SendText(std::string(static_cast<const char*>(buffer), static_cast<std::size_t>(count)));
}

int TSocksUdpConn::SendText(const std::string& message) {
    const int length = static_cast<int>(message.size());
    const UdpDatagram d = DatagramFromUdpMessage(message);
    // Dropped messages report their full length too, so the sender sees them as taken and not as a
    // partial send.
    if (!d.readable) return length;
    m_publisher.Publish(d.host, d.port);
    // Before the client's first datagram there is nobody to send it to.
    if (m_fd < 0 || m_peerPort == 0 || d.datagram.empty()) return length;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = m_peerAddress;
    to.sin_port = htons(m_peerPort);
    ::sendto(m_fd, d.datagram.data(), d.datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
    // The result of sendto is not looked at: a lost datagram does not end the association.
    return length;
}

}  // namespace tarnwix
