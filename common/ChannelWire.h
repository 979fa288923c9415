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
//
// Capabilities (later extensions share one login field, a bit each).
//   Value   Tag 16 of the login body and of the login reply: one byte n, the
//           length of the bit set; the bit set, n bytes, least significant
//           bit of the first byte first (trailing zero bytes may be left
//           out); then, in bit order, the parameter of each set bit that has
//           one in that direction. The length byte is what tells the bit set
//           from the parameters once later capabilities make it longer.
//   Offer   The client's login body carries tag 16 with the capabilities it
//           offers.
//   Accept  A relay that knows the field answers a successful login with tag
//           16: the offered capabilities it accepts, each with its answer
//           parameter. A relay that does not know it ignores it and accepts
//           nothing, and the channel works exactly as without the field.
//           Every capability is written down here before a later one, so a
//           reader knows the parameters of all bits below the highest it
//           knows: unknown bits are the highest ones, their parameters come
//           last, and a relay ignores them and whatever follows its known
//           parameters. A reply bit that the client does not know cannot have
//           been offered, and makes the reply malformed; so does a reply bit
//           that the client knows and did not offer.
//
// Capability 0, wide node ids. No offer parameter; answer parameter:
// EncodeInt16 of the most node ids the relay holds for the channel at once
// (at least 63). Then:
//   Ids     run 1..65535. An id up to 63 travels exactly as without the
//           capability; a larger one in the wide forms: a data or close frame
//           whose payload is WideFrameMark, the id as 2 bytes little-endian,
//           then the data (a close frame has none), and a control field tag 4
//           of 2 bytes, little-endian. A wide form naming an id up to 63 is
//           malformed.
//   Closes  Each side sends one close frame per node, and answers a close of a
//           node it has not closed with its own (the relay answers the
//           client's close too, which it does not do without the capability).
//           A side sends nothing for a node after its close. An id is held
//           from the open request until its side has both sent and received
//           the close; only then may the client open it again. An open result
//           with a failure code ends the node on both sides instead: neither
//           sends a close, and the id is free from the result on. A frame
//           that arrives for an id whose close the receiver has sent but not
//           yet received is dropped without an answer, and so is one for an
//           id the receiver does not hold (the late frames of a failed open),
//           since an answer could reach a later node of that id.
//   Resets  A node whose target reset its connection gets a node status
//           (an open result with code 10054) ahead of its close, so that the
//           client resets its local connection too instead of ending it as
//           if it had finished.
//   Limit   The client never holds more ids at once than the relay named; an
//           open beyond it is refused with an open result (code
//           TooManyNodesCode), and the channel goes on.
// Without the capability, ids run 1..63 and nothing above changes.
//
// Capability 1, owner proof. It keeps an account's owner getting in while
// others guess at the account's password.
//   Offer   Parameter: one byte n (0..MaxOwnerProof), then n bytes: the proof
//           this client holds for the account it logs in with, the one the
//           relay answered at its last login with that account (n = 0 when
//           it holds none).
//   Answer  A relay that accepts answers a successful login with the
//           parameter one byte n (1..MaxOwnerProof), then n bytes: a fresh
//           proof for the account. The client keeps it beside its ticket (it
//           is no password: never logged, never shown) and offers it with
//           the account's later logins, replacing it with each new answer.
//   Effect  The proof is opaque to the client. A relay takes it as shown
//           only for the account it was issued for, from any relay that
//           shares the deployment's ticket key, for a lifetime the relay
//           chooses, across restarts. A password login that shows it is not
//           slowed by the failures others caused for that account; its
//           password is checked as always, and a wrong one counts as a
//           failure as always.
//
// Capability 2, liveness. No offer parameter; answer parameter: one byte, the
// idle time in seconds (1..255). Then either side that has received nothing
// on the channel for the idle time asks for a sign of life, and asks again
// after each further idle time; one that has received nothing for
// LivenessLimit idle times ends the channel, its peer being gone or the path
// dead. The client asks with an echo (above), which the relay answers as
// always. The relay asks with a probe: control frame of no node, tag 0
// message type 6, tag 8 EncodeInt32 of a token; the client answers at once
// with the same fields under message type 7. Any frame counts as a sign of
// life, so a busy channel sends none of these.
//
// Capability 3, growing windows (with the flow-control extension above).
// Parameter of the offer and of the answer: EncodeInt32 of the largest
// window per node that the side grants (MinWindow..MaxWindow, at least its
// window of tag 14). A receiver may then grant more than its owner has taken,
// which raises the node's window, up to its largest; and it may lower the
// window again by granting less than its owner takes. The sender keeps its
// credit exactly as before (the window it was given at the login, plus the
// grants, minus what it sent), so it needs nothing new. Without the
// capability every window stays what the login named.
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
// Node ids run 1..63; 0 marks a control frame. With wide node ids (a
// capability, below) they run up to 65535, so they are held in a NodeId.
inline constexpr std::uint8_t MaxNodeId = 63;
using NodeId = std::uint16_t;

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
inline constexpr std::uint8_t Probe = 6;      // liveness: the relay asks
inline constexpr std::uint8_t ProbeAnswer = 7;  // liveness: the client answers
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
inline constexpr int Capabilities = 16;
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
inline constexpr int Capabilities = 16;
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
std::string EncodeGrant(NodeId node, std::uint32_t bytes);
std::string EncodeEndOfData(NodeId node);

// A flow-control message read from a control payload (leading 0 included):
// nullopt when it is none, or when its node id is outside 1..63 (1..65535
// with wide ids), or a grant carries no bytes.
struct FlowMessage {
    std::uint8_t type = 0;  // msg::Grant or msg::EndOfData
    NodeId node = 0;
    std::uint32_t bytes = 0;  // grants only
};
std::optional<FlowMessage> ParseFlowMessage(std::string_view controlPayload, bool wideIds = false);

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

// ---- capabilities ----

// Bits of the capabilities field.
namespace cap {
inline constexpr unsigned WideNodeIds = 0;
inline constexpr unsigned OwnerProof = 1;
inline constexpr unsigned Liveness = 2;
inline constexpr unsigned GrowingWindows = 3;
}  // namespace cap
// A side that has heard nothing for this many idle times ends the channel:
// with 15 s, a minute, which a 20-second outage that TCP carries through
// stays within even when its retransmission back-off has grown to 25 s.
inline constexpr int LivenessLimit = 4;
// The control payloads (the leading 0 included) of the relay's probe and the
// client's answer, and the token of either; nullopt when the payload is not
// that message (or is too long to be one of ours).
std::string EncodeProbe(std::uint8_t type, std::uint32_t token);
std::optional<std::uint32_t> ParseProbe(std::string_view controlPayload, std::uint8_t type);
// The longest owner proof either side sends.
inline constexpr std::size_t MaxOwnerProof = 32;

inline constexpr NodeId MaxWideNodeId = 65535;
// The first payload byte of a data or close frame in the wide form.
inline constexpr std::uint8_t WideFrameMark = 0xFF;
// A wide data frame carries three bytes of header in its payload.
inline constexpr std::size_t MaxWideFrameData = MaxPayload - 3;
// The open result code of an open beyond the relay's limit (the system's
// "too many open sockets").
inline constexpr std::int32_t TooManyNodesCode = 10024;

// What one side offers or accepts. Parameters are present only for their bit.
struct Capabilities {
    bool wideNodeIds = false;
    // Answer parameter of wide node ids: the most ids held at once (63..65535).
    std::uint16_t maxNodes = 0;
    bool ownerProof = false;
    // Parameter of owner proof, either way: the proof (an offer's may be empty).
    std::string proof{};
    bool liveness = false;
    // Answer parameter of liveness: the idle time in seconds (1..255).
    std::uint8_t idleSeconds = 0;
    bool growingWindows = false;
    // Parameter of growing windows, either way: the side's largest window.
    std::uint32_t largestWindow = 0;
};
// The client's offer and the relay's answer as field values (tag 16), and
// back. A value that cannot be read (no length byte, a bit set or parameter
// cut short, a node limit below 63, an owner proof longer than MaxOwnerProof
// or an empty one answered, an idle time of 0, a largest window outside
// MinWindow..MaxWindow, bytes left over) is nullopt. An offer's
// unknown bits are ignored with whatever follows the known parameters; an
// answer with an unknown bit is nullopt.
std::string EncodeCapabilityOffer(const Capabilities& offer);
std::optional<Capabilities> ParseCapabilityOffer(std::string_view value);
std::string EncodeCapabilityAnswer(const Capabilities& accepted);
std::optional<Capabilities> ParseCapabilityAnswer(std::string_view value);

// A node frame's payload split into its id and data, for either form.
struct NodeFrame {
    NodeId node = 0;
    std::string_view data;  // empty: a close frame
};
// nullopt for a control or empty payload, a first byte that is no id
// (64..254, or the wide mark while wide ids are off), and a malformed wide
// form (cut short, or naming an id up to 63). data points into payload.
std::optional<NodeFrame> ParseNodeFrame(std::string_view payload, bool wideIds);
// The bytes in front of a node's data in a payload: the id byte, or the wide
// mark and the id. node is 1..65535.
std::size_t NodeHeaderSize(NodeId node);
// Writes that header (NodeHeaderSize bytes) at out.
void WriteNodeHeader(char* out, NodeId node);
// The most data bytes one frame of the node carries.
inline std::size_t MaxNodeFrameData(NodeId node) { return MaxPayload - NodeHeaderSize(node); }

// The value of control field tag 4 for a node (1..65535), and back: 0 when
// it cannot be read (empty, 0, one byte above 63, two bytes naming an id up
// to 63, any other length) or is two bytes while wide ids are off.
std::string EncodeNodeIdField(NodeId node);
NodeId ParseNodeIdField(std::string_view value, bool wideIds);

}  // namespace tarnwix::wire
