#include "proxy/TSocksUdpConn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/ErrorCodes.h"
#include "common/ErrorLog.h"
#include "common/FieldList.h"
#include "common/SocketHelpers.h"
#include "proxy/SocksMessages.h"
#include "proxy/TargetPublisher.h"

namespace tarnwix {

namespace {
constexpr std::size_t kMaxDatagram = 65536;
constexpr std::size_t kMaxHeader = 255;  // the header length travels in one byte
}  // namespace

TSocksUdpConn::TSocksUdpConn(TTargetPublisher& publisher, std::uint32_t clientAddress)
    : m_publisher(publisher), m_clientAddress(clientAddress) {}

TSocksUdpConn::~TSocksUdpConn() { Close(); }

bool TSocksUdpConn::Connected() const { return m_fd >= 0; }

int TSocksUdpConn::Handle() const { return m_fd; }

int TSocksUdpConn::Open(std::string& host, int& port, int /*timeout*/) {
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
    const ssize_t n = ::recvfrom(m_fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n <= 0) return -1;
    datagram.resize(static_cast<std::size_t>(n));
    if (from.sin_family != AF_INET || from.sin_addr.s_addr != m_clientAddress) return 0;
    m_peerAddress = from.sin_addr.s_addr;
    m_peerPort = ntohs(from.sin_port);

    const RequestAddress target = ParseRequestAddress(datagram);
    if (target.length <= 0) {
        if (datagram.size() < 8) FormatErrorText(nullptr, code::InvalidData, "");
        RaiseCodeError(this, code::InvalidData, "");
    }
    m_publisher.Publish(target.host, target.port);
    if (datagram[2] != 0) RaiseCodeError(this, code::InvalidData, "");  // fragments are not served

    std::string header;
    AppendField(header, 1, EncodeAddress(target.host));
    AppendField(header, 2, EncodeInt16(static_cast<std::uint16_t>(target.port)));
    if (header.size() > kMaxHeader) return 0;  // its length would not fit the length byte
    message.reserve(1 + header.size() + datagram.size() - static_cast<std::size_t>(target.length));
    message += static_cast<char>(header.size());
    message += header;
    message.append(datagram, static_cast<std::size_t>(target.length));
    return static_cast<int>(message.size());
}

int TSocksUdpConn::Send(const void* buffer, int count) {
    if (!buffer || count <= 0) return 0;
    return SendText(std::string(static_cast<const char*>(buffer), static_cast<std::size_t>(count)));
}

int TSocksUdpConn::SendText(const std::string& message) {
    const int length = static_cast<int>(message.size());
    if (message.empty()) return length;
    const std::size_t h = static_cast<unsigned char>(message[0]);
    if (message.size() < 1 + h) return length;
    const std::string header = message.substr(1, h);
    const std::string address = FindField(header, 1);
    const int port = DecodeInt16(FindField(header, 2));
    m_publisher.Publish(DecodeAddress(address), port);
    // Before the client's first datagram there is nobody to send it to.
    if (m_fd < 0 || m_peerPort == 0) return length;

    std::string datagram("\0\0\0", 3);
    if (address.size() == 4) {
        datagram += '\x01';
        datagram += address;
    } else {
        // A sender named by the relay: the header names it as a host name.
        if (address.size() > 255) return length;
        datagram += '\x03';
        datagram += static_cast<char>(address.size());
        datagram += address;
    }
    datagram += static_cast<char>((port >> 8) & 0xFF);
    datagram += static_cast<char>(port & 0xFF);
    datagram.append(message, 1 + h);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = m_peerAddress;
    to.sin_port = htons(m_peerPort);
    ::sendto(m_fd, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return length;
}

}  // namespace tarnwix
