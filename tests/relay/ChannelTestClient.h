// Test helper: the client end of one channel connection, written by hand on a
// blocking socket so that tests can send what a real client never would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/ChannelWire.h"
#include "common/FieldList.h"

namespace tarnwix::test {

class ChannelTestClient {
public:
    // `from`: the loopback address the connection comes from (127.0.0.1 when
    // empty), so that one test can play many clients' addresses.
    explicit ChannelTestClient(int port, const std::string& from = "") {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        if (!from.empty()) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            inet_pton(AF_INET, from.c_str(), &source.sin_addr);
            bind(m_fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        int on = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~ChannelTestClient() { close(m_fd); }
    ChannelTestClient(const ChannelTestClient&) = delete;
    ChannelTestClient& operator=(const ChannelTestClient&) = delete;

    bool Connected() const { return m_connected; }

    static std::string FullLoginBody(const std::string& account, const std::string& passwordBase64,
                                     uint16_t listVersion = 1717) {
        std::string body;
        AppendField(body, 5, account);
        AppendField(body, 6, passwordBase64);
        AppendField(body, 3, std::string(1, '\0'));
        AppendField(body, 11, EncodeInt16(1611));
        AppendField(body, 2, EncodeInt16(listVersion));
        return body;
    }
    // A full login that offers wide node ids.
    static std::string WideLoginBody() {
        std::string body = FullLoginBody("abc", "");
        AppendField(body, wire::logintag::Capabilities, wire::EncodeCapabilityOffer({.wideNodeIds = true}));
        return body;
    }
    static std::string TicketLoginBody(const std::string& ticket) {
        std::string body;
        AppendField(body, 12, ticket);
        return body;
    }

    void SendRaw(const std::string& bytes) { send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Ends the sending side only: the relay reads an end, this side reads on.
    void EndSending() { shutdown(m_fd, SHUT_WR); }
    void SendLogin(const std::string& body) { SendRaw(std::string{'\x03', char(body.size())} + body); }

    // The reply body, or nullopt when the relay closed or said nothing in time.
    std::optional<std::string> ReadLoginReply() {
        std::string header;
        if (!ReadExactly(2, header)) return std::nullopt;
        size_t length = uint8_t(header[1]);
        if (length >= 240) {
            std::string longLength;
            if (!ReadExactly(2, longLength)) return std::nullopt;
            length = DecodeInt16(longLength);
        }
        std::string body;
        if (!ReadExactly(length, body)) return std::nullopt;
        return body;
    }

    // Whether a login reply (or anything) has come within the time, without reading it.
    bool HasInput(int timeoutMs = 0) {
        pollfd p{m_fd, POLLIN, 0};
        return poll(&p, 1, timeoutMs) > 0;
    }

    // Logs in with a full login and returns the reply body (empty on failure).
    std::string Login(const std::string& account = "abc", const std::string& passwordBase64 = "") {
        SendLogin(FullLoginBody(account, passwordBase64));
        return ReadLoginReply().value_or("");
    }

    void SendFrame(const std::string& payload) { SendRaw(EncodeInt16(uint16_t(payload.size())) + payload); }
    // A data or close frame's payload in the form the id needs.
    static std::string NodePayload(wire::NodeId node, const std::string& data = {}) {
        std::string payload(wire::NodeHeaderSize(node), '\0');
        wire::WriteNodeHeader(payload.data(), node);
        return payload + data;
    }
    void SendOpen(wire::NodeId node, uint8_t kind, const std::string& host, uint16_t port) {
        std::string fields = wire::EncodeNodeIdField(node);
        WrapField(fields, 4);
        AppendField(fields, 0, std::string(1, '\0'));
        AppendField(fields, 3, std::string(1, char(kind)));
        AppendField(fields, 1, EncodeAddress(host));
        AppendField(fields, 2, EncodeInt16(port));
        SendFrame(std::string(1, '\0') + fields);
    }

    // The next frame's payload; nullopt on time-out or when the relay closed.
    std::optional<std::string> ReadFrame(int timeoutMs = 10000) {
        std::string header, payload;
        if (!ReadExactly(2, header, timeoutMs)) return std::nullopt;
        if (!ReadExactly(DecodeInt16(header), payload, timeoutMs)) return std::nullopt;
        return payload;
    }

    struct OpenResult {
        uint32_t code = 0xFFFFFFFF;
        std::string host;
        uint16_t port = 0;
    };
    // Reads frames until the open result of the node.
    OpenResult ReadOpenResult(wire::NodeId node) {
        for (;;) {
            auto frame = ReadFrame();
            if (!frame) return {};
            if (frame->empty() || (*frame)[0] != 0) continue;
            const std::string fields = frame->substr(1);
            if (FindField(fields, 4) != wire::EncodeNodeIdField(node)) continue;
            return ResultOf(*frame);
        }
    }
    // The open result in a control payload.
    static OpenResult ResultOf(const std::string& payload) {
        const std::string fields = payload.substr(1);
        return {DecodeInt32(FindField(fields, 7)), DecodeAddress(FindField(fields, 1)),
                DecodeInt16(FindField(fields, 2))};
    }

    // Collects the data of one node until `bytes` have come.
    std::string ReadNodeData(wire::NodeId node, size_t bytes, int timeoutMs = 10000) {
        std::string data;
        while (data.size() < bytes) {
            auto frame = ReadFrame(timeoutMs);
            const auto nodeFrame = frame ? wire::ParseNodeFrame(*frame, true) : std::nullopt;
            if (!nodeFrame || nodeFrame->node != node || nodeFrame->data.empty()) break;
            data += nodeFrame->data;
        }
        return data;
    }

    // True when the relay closes the connection within the time.
    bool ClosedByRelay(int timeoutMs = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char buffer[65536];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0) return false;
            const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) return true;
        }
    }

    int Fd() const { return m_fd; }

private:
    bool ReadExactly(size_t n, std::string& out, int timeoutMs = 10000) {
        out.clear();
        while (out.size() < n) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0) return false;
            char buffer[65536];
            const ssize_t got = recv(m_fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
            if (got <= 0) return false;
            out.append(buffer, size_t(got));
        }
        return true;
    }

    int m_fd = -1;
    bool m_connected = false;
};

}  // namespace tarnwix::test
