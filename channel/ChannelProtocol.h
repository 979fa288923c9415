// The byte layouts that the client writes to and reads from the relay: the login
// request and reply, frames, open requests and open results. Pure functions on
// byte strings; the client channel and its nodes use them, and so do the tests'
// scripted relays.
//
// A frame on the wire is a packet: 2 bytes little-endian payload length L, then
// L payload bytes. An empty payload means nothing; first byte 0 is a control
// frame (a field list from position 2); first byte n in 1..63 with L = 1 closes
// node n, with L >= 2 carries data of node n.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/ChannelWire.h"

namespace tarnwix {

// The names the client uses for the limits of common/ChannelWire.h.
inline constexpr std::uint16_t ClientBuildNumber = wire::BuildNumber;
inline constexpr int MaxNodeId = wire::MaxNodeId;
inline constexpr std::size_t MaxFrameData = wire::MaxFrameData;
inline constexpr std::size_t MaxLoginBody = wire::MaxLoginBody;

// A control frame's field list starts at this 1-based position of its
// payload, after the leading 0.
inline constexpr std::size_t ControlFieldsStart = 2;

// Node kinds of the open request.
namespace nodekind {
inline constexpr std::uint8_t Connect = wire::kind::Connect;
inline constexpr std::uint8_t UdpAssociation = wire::kind::UdpAssociation;
inline constexpr std::uint8_t Bind = wire::kind::Bind;
inline constexpr std::uint8_t HttpRequest = wire::kind::HttpRequest;
}  // namespace nodekind

// The login status values of the reply's tag 7.
namespace loginstatus {
inline constexpr int Success = 0;
inline constexpr int SuccessHttp = 200;
inline constexpr int Redirect = 302;
inline constexpr int Refused = 401;
}  // namespace loginstatus

// The body of a login request: the ticket form when ticket is not empty, else
// the full form (account, Base64 password, 0, build number, list version).
// A flowWindow above 0 offers flow control with that receive window, and
// offerEcho offers echoes (one more field each, after the others);
// capabilities, when given and offering any, adds the capabilities field last.
std::string BuildLoginBody(std::string_view ticket, std::string_view account,
                           std::string_view password, std::uint16_t relayListVersion,
                           std::uint32_t flowWindow = 0, bool offerEcho = false,
                           const wire::Capabilities* capabilities = nullptr);
// The whole login request: the byte 3, the body length as one byte, the body.
// The body must not be longer than MaxLoginBody.
std::string BuildLoginRequest(std::string_view body);

// The body length of a login reply from its first 2 header bytes; nullopt when
// the second byte is 0xFF, in which case the length follows as 2 bytes
// little-endian (ReplyLongLength).
std::optional<std::size_t> ReplyShortLength(std::string_view header);
std::size_t ReplyLongLength(std::string_view twoBytes);

// A login reply body, read by tag; absent fields read as empty.
struct LoginReply {
    int status = 0;                   // tag 7; 0 when absent
    std::string failureText;          // tag 13
    std::string ticket;               // tag 12
    std::optional<int> memberLevel;   // first byte of tag 5, when present
    std::string relayListOrUrl;       // tag 1: a relay list, or the URL of a 302
    std::uint16_t relayListVersion = 0;  // tag 2
    std::string providerInfo;         // tag 4
    std::string notice;               // tag 9
    // tag 14: the relay takes part in flow control with this receive window
    std::optional<std::uint32_t> flowWindow;
    // tag 15: the relay answers echoes
    bool echo = false;
    // tag 16: the capabilities the relay accepts; absent when the reply has
    // none. capabilitiesMalformed: the field is there but cannot be read.
    std::optional<wire::Capabilities> capabilities;
    bool capabilitiesMalformed = false;
};
LoginReply ParseLoginReply(std::string_view body);

// A whole packet (length header and payload) for a payload of at most
// MaxPacketSize - 2 bytes.
std::string PacketOf(std::string_view payload);

// The node id that a frame payload is for: its first byte, or for a control
// frame the first byte of its tag 4; nullopt for an empty payload or a control
// frame without tag 4 (which cannot be routed).
std::optional<std::uint8_t> FrameNodeId(std::string_view payload);

// The control-frame payload of an open request for node id (without the
// leading 0 byte of a control frame; PostFrame adds it).
// An id beyond 63 (wide node ids) takes the wide form of tag 4.
std::string BuildOpenRequest(wire::NodeId id, std::uint8_t kind, std::string_view host,
                             std::uint16_t port);

// An open result or node status (control frame payload including its first 0).
struct OpenResult {
    int messageType = -1;  // first byte of tag 0; 2 for an open result
    std::int32_t code = 0; // tag 7
    std::string host;      // tag 1, decoded
    std::uint16_t port = 0;  // tag 2
};
OpenResult ParseOpenResult(std::string_view controlPayload);

}  // namespace tarnwix
