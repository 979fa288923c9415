/*
 * Plays the relay's side of the channel for tests, with a script deciding every byte that goes
 * back. The constructor opens a listener and starts the accept thread, which gives each connection
 * its own thread, peer object and index; the script reads and writes through that peer until it
 * returns or throws. A thrown error becomes the recorded failure, which the test has to ask for,
 * since nothing here reports it. Those threads share the thread list and the failure text under
 * one lock. The free functions at the end build reply bodies and frames, and help tests wait and
 * compare bytes.
 */
#include "ScriptedRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "common/FieldList.h"

namespace tarnwix::test {

TRelayPeer::~TRelayPeer() { Close(); }

// Shutdown comes first because it ends the connection even where another descriptor still refers
// to it.
void TRelayPeer::Close() {
    if (m_socket >= 0) {
        ::shutdown(m_socket, SHUT_RDWR);
        ::close(m_socket);
    }
    // Marks the peer as closed, so the destructor does nothing after a script's own Close.
    // Otherwise it could close a descriptor number that another thread has been given since.
    m_socket = -1;
}

std::string TRelayPeer::ReadBytes(std::size_t count, int timeoutMs) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < count) {
        // The time left is worked out anew each round, so bytes that trickle in do not extend the
        // limit.
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now()).count());
        pollfd fd{m_socket, POLLIN, 0};
        // The check for left <= 0 must come before poll, which takes a negative time-out as "wait
        // forever".
        if (left <= 0 || ::poll(&fd, 1, left) <= 0) throw std::runtime_error("relay: read timed out");
        char buffer[65536];
        // Never asks for more than is missing, so the bytes of the next frame stay in the socket
        // for the next call.
        std::size_t want = std::min(sizeof buffer, count - out.size());
        ssize_t n = ::recv(m_socket, buffer, want, 0);
        // WaitClosed compares this text, so change both together. A connection reset ends up here
        // too.
        if (n <= 0) throw std::runtime_error("relay: client closed");
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::string TRelayPeer::ReadLogin(int timeoutMs) {
    std::string head = ReadBytes(2, timeoutMs);
    if (head[0] != 3) throw std::runtime_error("relay: login does not start with 3");
    // The cast keeps lengths from 128 up positive where char is signed: 0xC8 is 200, not -56.
    return ReadBytes(static_cast<std::uint8_t>(head[1]), timeoutMs);
}

void TRelayPeer::SendReply(const std::string& body) {
    std::string reply(1, '\x07');
    // A 239-byte body goes out behind 07 EF; one of 240 bytes gets 07 FF and then its length in
    // two bytes.
    if (body.size() < 240) {
        reply.push_back(static_cast<char>(body.size()));
    } else {
        reply.push_back('\xFF');
        reply += EncodeInt16(static_cast<std::uint16_t>(body.size()));
    }
    SendRaw(reply + body);
}

// Header and payload are two reads, each with the full timeoutMs.
std::string TRelayPeer::ReadFrame(int timeoutMs) {
    std::string head = ReadBytes(2, timeoutMs);
    return ReadBytes(DecodeInt16(head), timeoutMs);
}

bool TRelayPeer::WaitClosed(int timeoutMs, std::vector<std::string>* drained) {
    try {
        for (;;) {
            std::string frame = ReadFrame(timeoutMs);
            if (drained) drained->push_back(frame);
        }
    } catch (const std::runtime_error& e) {
        // Only an end of stream counts as closed; a time-out gives false. A frame cut short by the
        // close is not added to drained.
        return std::string(e.what()) == "relay: client closed";
    }
}

void TRelayPeer::SendFrame(const std::string& payload) {
    SendRaw(EncodeInt16(static_cast<std::uint16_t>(payload.size())) + payload);
}

void TRelayPeer::SendRaw(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error here; SIGPIPE would end the whole test process.
        ssize_t n = ::send(m_socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("relay: send failed");
        sent += static_cast<std::size_t>(n);
    }
}

TScriptedRelay::TScriptedRelay(Script script) : m_script(std::move(script)) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 16) != 0)
        throw std::runtime_error("relay: cannot listen");
    // The address was bound with port 0, so the port the system picked has to be read back.
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Started last, because the loop uses m_listener. The socket is already listening, so a client
    // may connect as soon as the constructor returns.
    m_acceptor = std::thread([this] { AcceptLoop(); });
}

TScriptedRelay::~TScriptedRelay() {
    StopListening();
    // The acceptor is joined first; after that no thread can be added to m_threads.
    if (m_acceptor.joinable()) m_acceptor.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_lock);
        // Joining happens outside the lock, since a failing script needs m_lock to record its
        // error and would otherwise never finish. Scripts are waited for, not interrupted.
        threads.swap(m_threads);
    }
    for (auto& t : threads) t.join();
}

void TScriptedRelay::StopListening() {
    m_stop = true;
}

std::string TScriptedRelay::Failure() {
    std::lock_guard lock(m_lock);
    return m_failure;
}

void TScriptedRelay::AcceptLoop() {
    while (!m_stop) {
        pollfd fd{m_listener, POLLIN, 0};
        // The 10 ms limit lets the loop notice m_stop when nobody connects; the listener is closed
        // once the loop ends.
        if (::poll(&fd, 1, 10) <= 0) continue;
        int socket = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) continue;
        int index = m_connections++;
        std::lock_guard lock(m_lock);
        m_threads.emplace_back([this, socket, index] {
            // Declared outside the try block, so the failure is recorded before the connection
            // closes: a client that sees the end of stream can already find it in Failure.
            TRelayPeer peer(socket);
            try {
                m_script(peer, index);
            } catch (const std::exception& e) {
                std::lock_guard failureLock(m_lock);
                if (m_failure.empty()) m_failure = e.what();
            }
        });
    }
    ::close(m_listener);
}

std::string SuccessReply(const std::string& ticket) {
    std::string body;
    AppendField(body, 7, EncodeInt16(0));
    // An empty ticket leaves field 12 out altogether instead of sending it empty.
    if (!ticket.empty()) AppendField(body, 12, ticket);
    return body;
}

std::string OpenResultFrame(int id, int code, const std::string& host, int port) {
    std::string list;
    AppendField(list, 0, std::string(1, '\x02'));
    AppendField(list, 4, std::string(1, static_cast<char>(id)));
    AppendField(list, 7, EncodeInt32(static_cast<std::uint32_t>(code)));
    if (code == 0) {
        AppendField(list, 1, EncodeAddress(host));
        AppendField(list, 2, EncodeInt16(static_cast<std::uint16_t>(port)));
    }
    // The leading zero byte marks a control frame; node frames have the node id there.
    return std::string(1, '\0') + list;
}

bool WaitUntil(const std::function<bool()>& cond, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the clock, so it is tried at least once even with a limit of
    // 0.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string Hex(const std::string& bytes) {
    std::string out;
    char buffer[4];
    // unsigned char keeps 0xFF from being sign-extended, so it prints as FF. The buffer holds a
    // space, two digits and the terminator.
    for (unsigned char c : bytes) {
        std::snprintf(buffer, sizeof buffer, out.empty() ? "%02X" : " %02X", c);
        out += buffer;
    }
    return out;
}

std::string Unhex(const std::string& hex) {
    std::string out;
    // "07 FF" is read at 0, skips the space at 2 and is read again at 3. A single digit left at
    // the end is ignored.
    for (std::size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

}  // namespace tarnwix::test
