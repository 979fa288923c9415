/*
 * Builds and reads frames made of a two-byte length and a payload whose first byte is 0 for
 * control or begins a node id. The encoders reserve the header bytes in front and fill them in
 * last, through WithLength. For reading, RouteFrame sorts a frame by its head, ParseControl picks
 * out the fields of a control payload, and ParseOpenRequest works on that result. The UDP
 * functions lay out only the data inside a frame and add no frame length.
 */
#include "relay/FrameCodec.h"

#include "common/FieldList.h"

namespace tarnwix::relay {

namespace {
// The packet must already start with two spare bytes, which the length does not count. A payload
// of 300 bytes (0x012C) is written as 2C 01, low byte first; 65535 is the most that fits.
std::string WithLength(std::string packet) {
    const size_t len = packet.size() - 2;
    packet[0] = char(len & 0xFF);
    packet[1] = char(len >> 8);
    return packet;
}
}  // namespace

FrameKind ClassifyPayload(std::string_view payload) {
    return ClassifyFrame(payload.size(), payload.empty() ? 0 : uint8_t(payload[0]));
}

// The length is tested first because `first` means nothing for an empty frame, and length 1 means
// a close only once the id is known to be valid.
FrameKind ClassifyFrame(size_t length, uint8_t first) {
    if (length == 0) return FrameKind::Empty;
    if (first == 0) return FrameKind::Control;
    if (first > kMaxNodeId) return FrameKind::BadId;
    return length == 1 ? FrameKind::Close : FrameKind::Data;
}

// `length` counts the whole payload, while `head` must hold just its id bytes, because the close
// test below compares the two sizes.
FrameRoute RouteFrame(size_t length, std::string_view head, bool wideIds) {
    const uint8_t first = head.empty() ? 0 : uint8_t(head[0]);
    if (length == 0 || FrameHeadSize(first, wideIds) == 1) {
        const FrameKind kind = ClassifyFrame(length, first);
        const bool named = kind == FrameKind::Close || kind == FrameKind::Data;
        return {kind, named ? NodeId(first) : NodeId(0)};
    }
    const auto frame = wire::ParseNodeFrame(head, true);
    if (!frame) return {FrameKind::BadWide, 0};
    // With a 3-byte head, length 3 is a close and length 10 carries 7 bytes of data.
    return {length == head.size() ? FrameKind::Close : FrameKind::Data, frame->node};
}

// The frame must begin with DataFrameHeaderSize(node) spare bytes, two for the length and the rest
// for the id; the data behind them stays where it is.
void SetDataFrameHeader(std::string& frame, NodeId node) {
    wire::WriteNodeHeader(frame.data() + 2, node);
    frame = WithLength(std::move(frame));
}

std::string EncodeDataFrame(NodeId node, std::string_view data) {
    std::string packet(DataFrameHeaderSize(node), '\0');
    packet.append(data);
    SetDataFrameHeader(packet, node);
    return packet;
}

std::string EncodeCloseFrame(NodeId node) { return EncodeDataFrame(node, {}); }

std::string EncodeControlFrame(const std::string& fields) {
    // The third byte stays zero as the control marker and counts in the length: 5 bytes of fields
    // give 6.
    std::string packet(3, '\0');
    packet += fields;
    return WithLength(std::move(packet));
}

// Unlike EncodeControlFrame, this adds no marker, so the payload has to bring its own.
std::string EncodeControlPayload(std::string_view payload) {
    std::string packet(2, '\0');
    packet.append(payload);
    return WithLength(std::move(packet));
}

// The payload needs at least its marker byte, since substr(1) throws on an empty one.
ControlMessage ParseControl(std::string_view payload, bool wideIds) {
    ControlMessage m;
    m.fields = std::string(payload.substr(1));
    const std::string id = FindField(m.fields, 4);
    m.hasNodeId = !id.empty();
    if (m.hasNodeId) m.node = wideIds ? wire::ParseNodeIdField(id, true) : NodeId(uint8_t(id[0]));
    const std::string type = FindField(m.fields, 0);
    if (!type.empty()) m.messageType = uint8_t(type[0]);
    return m;
}

std::optional<OpenRequest> ParseOpenRequest(const ControlMessage& control, bool wideIds, std::string& error) {
    // Node 0 is refused because a leading zero byte marks a control frame.
    if (!control.hasNodeId || control.node == 0 || (!wideIds && control.node > kMaxNodeId)) {
        error = "open request with a bad node id";
        return std::nullopt;
    }
    const std::string kind = FindField(control.fields, 3);
    if (kind.size() != 1) {
        error = "open request without a node kind";
        return std::nullopt;
    }
    OpenRequest r;
    r.node = control.node;
    r.kind = uint8_t(kind[0]);
    r.host = DecodeAddress(FindField(control.fields, 1));
    r.port = DecodeInt16(FindField(control.fields, 2));
    return r;
}

std::string EncodeOpenResult(NodeId node, int32_t code, const std::string& address, uint16_t port) {
    std::string fields;
    AppendField(fields, 0, std::string(1, '\x02'));
    AppendField(fields, 4, wire::EncodeNodeIdField(node));
    AppendField(fields, 7, EncodeInt32(code));
    if (code == 0) {
        AppendField(fields, 1, EncodeAddress(address));
        AppendField(fields, 2, EncodeInt16(port));
    }
    return EncodeControlFrame(fields);
}

std::optional<UdpDatagram> ParseUdpData(std::string_view data, std::string& error) {
    if (data.empty()) {
        error = "empty UDP data";
        return std::nullopt;
    }
    const size_t headerLength = uint8_t(data[0]);
    // In 10 bytes of data a header length of 9 leaves an empty datagram, and 10 is refused.
    if (1 + headerLength > data.size()) {
        error = "UDP header longer than its datagram";
        return std::nullopt;
    }
    const std::string header(data.substr(1, headerLength));
    UdpDatagram d;
    d.host = DecodeAddress(FindField(header, 1));
    d.port = DecodeInt16(FindField(header, 2));
    d.data = std::string(data.substr(1 + headerLength));
    return d;
}

std::string EncodeUdpData(const std::string& host, uint16_t port, std::string_view datagram) {
    std::string header;
    AppendField(header, 1, EncodeAddress(host));
    AppendField(header, 2, EncodeInt16(port));
    std::string out(1, char(header.size()));
    out += header;
    out.append(datagram);
    return out;
}

std::string EncodeBindNotice(const std::string& host, uint16_t port) {
    // A header length of zero, so ParseUdpData would find no address here and take the fields as
    // data.
    std::string out(1, '\0');
    AppendField(out, 1, EncodeAddress(host));
    AppendField(out, 2, EncodeInt16(port));
    return out;
}

}  // namespace tarnwix::relay
