#pragma once
// The login exchange as the relay sees it: the client's one login request and
// the relay's one login reply, both a single field around a field list.
#include <cstdint>
#include <optional>
#include <string>

#include "common/ChannelWire.h"

namespace tarnwix::relay {

// Largest login body the relay accepts. The client keeps its body below 240
// bytes; the long form is read anyway so that a longer body is refused with a
// clear line instead of being misread.
inline constexpr size_t kMaxLoginBody = 1024;

struct LoginRequest {
    bool ticketLogin = false;
    std::string ticket;        // tag 12, opaque
    std::string account;       // tag 5
    std::string password;      // tag 6 decoded from Base64
    uint16_t build = 0;        // tag 11
    uint16_t listVersion = 0;  // tag 2
    // tag 14: the client offers flow control with this receive window per node
    std::optional<uint32_t> flowWindow;
    bool echo = false;  // tag 15: the client offers echoes
    // tag 16: what the client offers; nullopt when absent or unreadable
    std::optional<wire::Capabilities> capabilities;
};

// Length of the body that follows the two header bytes, given those bytes:
// nullopt when the first byte is not the login tag 3. When the second byte
// marks the long form (240..255) the caller reads two more length bytes and
// passes them as longLength.
struct LoginHeader {
    bool longForm = false;
    size_t bodyLength = 0;
};
std::optional<LoginHeader> ParseLoginHeader(uint8_t tag, uint8_t length);

// Parses a login body. A body with tag 12 is a ticket login; otherwise tag 5
// must be present. The error text says what is wrong, for the log line.
std::optional<LoginRequest> ParseLoginBody(const std::string& body, std::string& error);

struct LoginReply {
    uint16_t status = 200;
    std::string failureText;              // tag 13
    std::string ticket;                   // tag 12
    std::optional<uint8_t> level;         // tag 5
    std::string relayList;                // tag 1 on success
    std::optional<uint16_t> listVersion;  // tag 2, with the list
    std::string redirectUrl;              // tag 1 on 302
    std::string providerInfo;             // tag 4, a field list
    std::string notice;                   // tag 9
    std::optional<uint32_t> flowWindow;   // tag 14 on success: flow control accepted
    bool echo = false;                    // tag 15 on success: echoes answered
    // tag 16 on success, answering a client that offered capabilities
    std::optional<wire::Capabilities> capabilities;
};

// The whole reply as written on the wire: tag byte, length, body.
std::string EncodeLoginReply(const LoginReply& reply);

}  // namespace tarnwix::relay
