// The channel between client and relay, as both write and read it: frame
// limits, node kinds, message types and field tags, and the flow-control
// extension. The client (channel/) and the relay (relay/) both build on this
// one header, so the two sides cannot drift apart.
//
// Frames. After the login every message is a packet: 2 bytes little-endian
// payload length L, then L payload bytes. An empty payload means nothing; first
// byte 0 is a control frame (a field list from the payload's second byte);
// first byte n in 1..63 closes node n when L = 1 and carries data of node n
// when L >= 2.
//
// Flow control and half-close (an extension; a peer without it never sees it).
//   Offer   The client's login body ends with one more field, tag 14: its
//           receive window per node, EncodeInt32, MinWindow..MaxWindow. A relay
//           that reads the body by tag and does not know the field ignores it.
//   Accept  A relay that speaks the extension answers a successful login with
//           tag 14: its own receive window per node. Both sides then use it
//           on every node but UDP associations (kind 1), from the open on.
//           Without tag 14 in the reply nothing below is sent by either side.
//   Window  Each side may have at most the peer's window of data bytes (the
//           bytes after a data frame's id) of a node unacknowledged. A side
//           without window left stops reading that node's source (its local
//           client or its target), never the channel.
//   Grant   Control frame: tag 4 node id, tag 0 message type 3, tag 8
//           EncodeInt32 of data bytes that the receiver's owner has taken. The
//           receiver sends one once at least GrantStep(window) bytes are taken.
//   End of data  Control frame: tag 4 node id, tag 0 message type 4. The
//           sender's source has ended its sending side (a half-close); it sends no
//           more data on the node and keeps receiving. The receiver ends its own end's
//           sending side in turn; once both sides have ended, the relay closes the node.
// Without the extension a client whose local client half-closes simply keeps
// passing the reply on until the relay closes the node.
//
// Echo (an extension; a peer without it never sees it).
//   Offer   The client's login body carries tag 15 with the one byte 1.
//   Accept  A relay that answers echoes says so in its successful login reply
//           with tag 15, the one byte 1.
//   Echo    Control frame of no node: tag 0 message type 5, tag 8 EncodeInt32
//           of a token. The relay sends the same payload straight back. The
//           client sends one when it wants to know at once whether the
//           connection still carries anything (the network changed, the
//           machine slept); a relay that has not accepted is never sent one,
//           since it would end the channel on a control frame without a node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwix::wire {

// The client build number that every full login announces.
inline constexpr std::uint16_t BuildNumber = 1611;

// A whole packet is at most 65521 bytes: 2 length bytes, then a payload of at
// most 65519 bytes, whose data frame carries at most 65518 data bytes.
inline constexpr std::size_t MaxPacket = 65521;
inline constexpr std::size_t MaxPayload = MaxPacket - 2;
inline constexpr std::size_t MaxFrameData = MaxPayload - 1;
// Node ids run 1..63; 0 marks a control frame.
inline constexpr std::uint8_t MaxNodeId = 63;

// The login request: the byte 3, a one-byte body length (no long form, so the
// body stays below 240 bytes), the body.
inline constexpr std::uint8_t LoginRequestTag = 3;
inline constexpr std::size_t MaxLoginBody = 239;

// Node kinds of the open request (tag 3).
namespace kind {
inline constexpr std::uint8_t Connect = 0;
inline constexpr std::uint8_t UdpAssociation = 1;
inline constexpr std::uint8_t Bind = 2;
inline constexpr std::uint8_t HttpRequest = 4;
}  // namespace kind

// Message types of control frames (tag 0).
namespace msg {
inline constexpr std::uint8_t Open = 0;
inline constexpr std::uint8_t OpenResult = 2;
inline constexpr std::uint8_t Grant = 3;      // flow control
inline constexpr std::uint8_t EndOfData = 4;  // flow control
inline constexpr std::uint8_t Echo = 5;       // echo
}  // namespace msg

// Field tags of control frames.
namespace tag {
inline constexpr int MessageType = 0;
inline constexpr int Address = 1;
inline constexpr int Port = 2;
inline constexpr int NodeKind = 3;
inline constexpr int NodeId = 4;
inline constexpr int Code = 7;
inline constexpr int GrantBytes = 8;
inline constexpr int EchoToken = 8;
}  // namespace tag

// Field tags of the login body.
namespace logintag {
inline constexpr int ListVersion = 2;
inline constexpr int Reserved = 3;  // one byte, always 0
inline constexpr int Account = 5;
inline constexpr int Password = 6;
inline constexpr int Build = 11;
inline constexpr int Ticket = 12;
inline constexpr int FlowWindow = 14;
inline constexpr int Echo = 15;
}  // namespace logintag

// Field tags of the login reply body.
namespace replytag {
inline constexpr int ListOrUrl = 1;
inline constexpr int ListVersion = 2;
inline constexpr int ProviderInfo = 4;
inline constexpr int Level = 5;
inline constexpr int Status = 7;
inline constexpr int Notice = 9;
inline constexpr int Ticket = 12;
inline constexpr int FailureText = 13;
inline constexpr int FlowWindow = 14;
inline constexpr int Echo = 15;
}  // namespace replytag

// Windows that either side announces: large enough for a few whole frames,
// small enough that one per node stays modest.
inline constexpr std::uint32_t MinWindow = 64 * 1024;
inline constexpr std::uint32_t MaxWindow = 16 * 1024 * 1024;
inline constexpr std::uint32_t DefaultWindow = 512 * 1024;
// A receiver grants once this much of a window has been taken.
inline constexpr std::uint32_t GrantStep(std::uint32_t window) { return window / 4; }

// The value of a window field; nullopt when absent, malformed or out of range
// (the extension is then off).
std::optional<std::uint32_t> ParseWindow(std::string_view value);
std::string EncodeWindow(std::uint32_t window);

// Control payloads (the leading 0 included) of the flow-control messages.
std::string EncodeGrant(std::uint8_t node, std::uint32_t bytes);
std::string EncodeEndOfData(std::uint8_t node);

// A flow-control message read from a control payload (leading 0 included):
// nullopt when it is none, or when its node id is outside 1..63, or a grant
// carries no bytes.
struct FlowMessage {
    std::uint8_t type = 0;  // msg::Grant or msg::EndOfData
    std::uint8_t node = 0;
    std::uint32_t bytes = 0;  // grants only
};
std::optional<FlowMessage> ParseFlowMessage(std::string_view controlPayload);

// The value of the echo field in a login body or reply: the one byte 1.
inline constexpr char EchoOffer = 1;
// Whether a login field's value offers or accepts echoes.
inline bool IsEchoOffer(std::string_view value) { return value.size() == 1 && value[0] == EchoOffer; }
// The control payload (the leading 0 included) of an echo with its token.
std::string EncodeEcho(std::uint32_t token);
// The token of an echo; nullopt when the control payload is none.
std::optional<std::uint32_t> ParseEcho(std::string_view controlPayload);
// An echo's payload is small; a longer one is no echo of ours.
inline constexpr std::size_t MaxEchoPayload = 32;

}  // namespace tarnwix::wire
