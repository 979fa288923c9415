/*
 * Plays the relay's side of the channel protocol on one background thread. That thread takes a
 * connection, reads the login, then splits the stream into length-prefixed frames whose first byte
 * is a node number: node 0 carries opens and the logout, other nodes data or a close. Frames to
 * the client may be built on a test's thread or inside a callback, and all meet in one sending
 * method. A single lock covers the client descriptor and the collected data; it is free while a
 * callback runs, so a callback may send.
 */
#include "FakeRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/FieldList.h"

namespace tarnwix::test {

// The port is left 0 for bind, so the kernel picks a free one and getsockname tells which. The
// thread starts last, as it uses the listening descriptor at once.
FakeRelay::FakeRelay() {
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(m_listenFd, 5);
    socklen_t len = sizeof a;
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { Serve(); });
}

FakeRelay::~FakeRelay() {
    m_stop = true;
    ::shutdown(m_listenFd, SHUT_RDWR);
    {
        // The shutdown wakes a recv blocked in the reader thread, which join would otherwise wait
        // for. Serve closes and resets the descriptor under the same lock, so a closed number is
        // not shut down here.
        std::lock_guard lock(m_writeLock);
        if (m_clientFd >= 0) ::shutdown(m_clientFd, SHUT_RDWR);
    }
    m_thread.join();
    ::close(m_listenFd);
}

// A recv may bring fewer bytes than asked, hence the loop. False means end of stream or an error;
// asking for zero bytes succeeds at once.
bool FakeRelay::ReadExact(int fd, std::string& out, std::size_t n) {
    out.assign(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

void FakeRelay::Serve() {
    while (!m_stop) {
        pollfd p{m_listenFd, POLLIN, 0};
        // The timeout lets the loop look at m_stop even when nobody connects.
        if (::poll(&p, 1, 100) <= 0) continue;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            std::lock_guard lock(m_writeLock);
            m_clientFd = fd;
        }
        std::string head, body;
        // The login's second byte is the length of its body, which is read and ignored.
        if (ReadExact(fd, head, 2) && ReadExact(fd, body, static_cast<unsigned char>(head[1]))) {
            // Success: a reply whose body has no status field.
            const char reply[2] = {0, 0};
            ::send(fd, reply, 2, MSG_NOSIGNAL);
            std::string len, payload;
            while (ReadExact(fd, len, 2) && ReadExact(fd, payload, DecodeInt16(len))) {
                if (payload.empty()) continue;
                const int id = static_cast<unsigned char>(payload[0]);
                if (id == 0) {
                    if (payload.size() == 1) {
                        m_loggedOut = true;
                        if (onLogout) onLogout();
                        continue;
                    }
                    // Field 0 tells the message type, 0 being an open.
                    const std::string type = FindField(payload, 0, 2);
                    if (!type.empty() && type[0] == 0 && onOpen) {
                        OpenRequest r;
                        r.node = static_cast<unsigned char>(FindField(payload, 4, 2)[0]);
                        r.kind = static_cast<unsigned char>(FindField(payload, 3, 2)[0]);
                        r.address = FindField(payload, 1, 2);
                        r.port = DecodeInt16(FindField(payload, 2, 2));
                        onOpen(r);
                    }
                } else if (payload.size() == 1) {
                    if (onClose) onClose(id);
                } else {
                    {
                        std::lock_guard lock(m_writeLock);
                        m_received[id & 63] += payload.substr(1);
                    }
                    if (onData) onData(id, payload.substr(1));
                }
            }
        }
        std::lock_guard lock(m_writeLock);
        ::close(fd);
        m_clientFd = -1;
    }
}

// The length goes into 16 bits, so a payload must stay below 65536 bytes. Without a client the
// packet is dropped.
void FakeRelay::SendPacketPayload(const std::string& payload) {
    std::string packet = EncodeInt16(static_cast<std::uint16_t>(payload.size())) + payload;
    std::lock_guard lock(m_writeLock);
    if (m_clientFd >= 0) ::send(m_clientFd, packet.data(), packet.size(), MSG_NOSIGNAL);
}

void FakeRelay::SendOpenResult(int node, std::int32_t code, const std::string& address, int port) {
    std::string list;
    AppendField(list, 0, std::string(1, '\x02'));
    AppendField(list, 4, std::string(1, static_cast<char>(node)));
    AppendField(list, 7, EncodeInt32(static_cast<std::uint32_t>(code)));
    // A refusal carries no bound address.
    if (code == 0) {
        AppendField(list, 1, address);
        AppendField(list, 2, EncodeInt16(static_cast<std::uint16_t>(port)));
    }
    SendPacketPayload(std::string(1, '\0') + list);
}

void FakeRelay::SendData(int node, const std::string& data) {
    SendPacketPayload(std::string(1, static_cast<char>(node)) + data);
}

void FakeRelay::SendClose(int node) { SendPacketPayload(std::string(1, static_cast<char>(node))); }

std::string FakeRelay::Received(int node) {
    std::lock_guard lock(m_writeLock);
    return m_received[node & 63];
}

}  // namespace tarnwix::test
