#pragma once
// The frames of the channel after login: a 2-byte little-endian length and a
// payload whose first byte is 0 for a control frame or a node id 1..63 for a
// node's data (id alone: the node's close frame).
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

enum class FrameKind { Empty, Control, Close, Data, BadId };

FrameKind ClassifyPayload(std::string_view payload);
// The same from a payload's length and first byte.
FrameKind ClassifyFrame(size_t length, uint8_t first);

// A packet (length header and payload) carrying node data or a close.
std::string EncodeDataFrame(uint8_t node, std::string_view data);
// Fills in the first three bytes of a data frame whose data follows them:
// the length and the node id.
void SetDataFrameHeader(std::string& frame, uint8_t node);
std::string EncodeCloseFrame(uint8_t node);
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
    uint8_t node = 0;
    uint8_t kind = 0;
    std::string host;  // decoded: dotted text for 4 bytes, else the name
    uint16_t port = 0;
};

// Reads a control payload (first byte 0). messageType is tag 0's first byte.
struct ControlMessage {
    bool hasNodeId = false;
    uint8_t node = 0;
    uint8_t messageType = 0;
    std::string fields;  // the field list after the leading 0
};
ControlMessage ParseControl(std::string_view payload);

std::optional<OpenRequest> ParseOpenRequest(const ControlMessage& control, std::string& error);

// The relay's open result: code 0 with the address and port the node uses,
// or a Windows-numbered failure code.
std::string EncodeOpenResult(uint8_t node, int32_t code, const std::string& address = {}, uint16_t port = 0);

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
