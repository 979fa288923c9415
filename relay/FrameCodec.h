#pragma once
// The frames of the channel after login: a 2-byte little-endian length and a
// payload whose first byte is 0 for a control frame or a node id 1..63 for a
// node's data (id alone: the node's close frame). With wide node ids (agreed
// at login) a node beyond 63 has the wide forms of common/ChannelWire.h.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/ChannelWire.h"

namespace tarnwix::relay {

// The relay's names for the limits of common/ChannelWire.h.
inline constexpr size_t kMaxPayload = wire::MaxPayload;
inline constexpr size_t kMaxFrameData = wire::MaxFrameData;
inline constexpr uint8_t kMaxNodeId = wire::MaxNodeId;
using wire::NodeId;

// BadWide: a wide form cut short or naming an id up to 63.
enum class FrameKind { Empty, Control, Close, Data, BadId, BadWide };

FrameKind ClassifyPayload(std::string_view payload);
// The same from a payload's length and first byte, without wide ids.
FrameKind ClassifyFrame(size_t length, uint8_t first);

// The bytes of a payload that name its node: the first byte, and with wide
// ids after the wide mark the two id bytes too.
inline size_t FrameHeadSize(uint8_t first, bool wideIds) { return wideIds && first == wire::WideFrameMark ? 3 : 1; }
// A frame's kind and node, from its payload length and head (FrameHeadSize
// bytes, or fewer when the payload is shorter). node is 0 unless the kind
// is Close or Data.
struct FrameRoute {
    FrameKind kind = FrameKind::Empty;
    NodeId node = 0;
};
FrameRoute RouteFrame(size_t length, std::string_view head, bool wideIds);

// A packet (length header and payload) carrying node data or a close.
std::string EncodeDataFrame(NodeId node, std::string_view data);
// The bytes in front of a data frame's data: the length and the node's head.
inline size_t DataFrameHeaderSize(NodeId node) { return 2 + wire::NodeHeaderSize(node); }
// Fills in the first DataFrameHeaderSize(node) bytes of a data frame whose
// data follows them.
void SetDataFrameHeader(std::string& frame, NodeId node);
std::string EncodeCloseFrame(NodeId node);
// A control packet around a field list.
std::string EncodeControlFrame(const std::string& fields);
// A packet around a whole control payload (its leading 0 included), as the
// flow-control messages of common/ChannelWire.h come.
std::string EncodeControlPayload(std::string_view payload);

enum class NodeKind : uint8_t {
    Tcp = wire::kind::Connect,
    Udp = wire::kind::UdpAssociation,
    Bind = wire::kind::Bind,
    Http = wire::kind::HttpRequest
};

struct OpenRequest {
    NodeId node = 0;
    uint8_t kind = 0;
    std::string host;  // decoded: dotted text for 4 bytes, else the name
    uint16_t port = 0;
};

// Reads a control payload (first byte 0). messageType is tag 0's first byte.
// node is tag 4 as common/ChannelWire.h reads it with wide ids (0 when it is
// no id); without them, its first byte, as the relay has always read it.
struct ControlMessage {
    bool hasNodeId = false;
    NodeId node = 0;
    uint8_t messageType = 0;
    std::string fields;  // the field list after the leading 0
};
ControlMessage ParseControl(std::string_view payload, bool wideIds = false);

// An open request for an id that exists: 1..63, or 1..65535 with wide ids.
std::optional<OpenRequest> ParseOpenRequest(const ControlMessage& control, bool wideIds, std::string& error);

// The relay's open result: code 0 with the address and port the node uses,
// or a Windows-numbered failure code.
std::string EncodeOpenResult(NodeId node, int32_t code, const std::string& address = {}, uint16_t port = 0);

// One datagram of a UDP node: [A][field list of A bytes][datagram].
struct UdpDatagram {
    std::string host;
    uint16_t port = 0;
    std::string data;
};
std::optional<UdpDatagram> ParseUdpData(std::string_view data, std::string& error);
std::string EncodeUdpData(const std::string& host, uint16_t port, std::string_view datagram);

// The first data of a bind node: one ignored byte, then tag 1 address, tag 2 port.
std::string EncodeBindNotice(const std::string& host, uint16_t port);

}  // namespace tarnwix::relay
