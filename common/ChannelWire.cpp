#include "common/ChannelWire.h"

#include "common/FieldList.h"

namespace tarnwix::wire {

std::optional<std::uint32_t> ParseWindow(std::string_view value) {
    if (value.size() != 4) return std::nullopt;
    const std::uint32_t window = DecodeInt32(value);
    if (window < MinWindow || window > MaxWindow) return std::nullopt;
    return window;
}

std::string EncodeWindow(std::uint32_t window) { return EncodeInt32(window); }

namespace {

std::string FlowPayload(NodeId node, std::uint8_t type) {
    std::string payload(1, '\0');
    AppendField(payload, tag::NodeId, std::string(1, static_cast<char>(node)));
    AppendField(payload, tag::MessageType, std::string(1, static_cast<char>(type)));
    return payload;
}

}  // namespace

std::string EncodeGrant(NodeId node, std::uint32_t bytes) {
    std::string payload = FlowPayload(node, msg::Grant);
    AppendField(payload, tag::GrantBytes, EncodeInt32(bytes));
    return payload;
}

std::string EncodeEndOfData(NodeId node) { return FlowPayload(node, msg::EndOfData); }

std::optional<FlowMessage> ParseFlowMessage(std::string_view controlPayload, bool /*wideIds*/) {
    if (controlPayload.empty() || controlPayload[0] != 0) return std::nullopt;
    const std::string type = FindField(controlPayload, tag::MessageType, 2);
    const std::string node = FindField(controlPayload, tag::NodeId, 2);
    if (type.size() != 1 || node.size() != 1) return std::nullopt;
    FlowMessage message;
    message.type = static_cast<std::uint8_t>(type[0]);
    message.node = static_cast<std::uint8_t>(node[0]);
    if (message.node == 0 || message.node > MaxNodeId) return std::nullopt;
    if (message.type == msg::EndOfData) return message;
    if (message.type != msg::Grant) return std::nullopt;
    const std::string bytes = FindField(controlPayload, tag::GrantBytes, 2);
    if (bytes.size() != 4) return std::nullopt;
    message.bytes = DecodeInt32(bytes);
    if (message.bytes == 0) return std::nullopt;
    return message;
}

std::string EncodeEcho(std::uint32_t token) {
    std::string payload(1, '\0');
    AppendField(payload, tag::MessageType, std::string(1, static_cast<char>(msg::Echo)));
    AppendField(payload, tag::EchoToken, EncodeInt32(token));
    return payload;
}

std::optional<std::uint32_t> ParseEcho(std::string_view controlPayload) {
    if (controlPayload.empty() || controlPayload[0] != 0 || controlPayload.size() > MaxEchoPayload) return std::nullopt;
    const std::string type = FindField(controlPayload, tag::MessageType, 2);
    if (type.size() != 1 || static_cast<std::uint8_t>(type[0]) != msg::Echo) return std::nullopt;
    // An echo belongs to no node.
    if (!FindField(controlPayload, tag::NodeId, 2).empty()) return std::nullopt;
    const std::string token = FindField(controlPayload, tag::EchoToken, 2);
    if (token.size() != 4) return std::nullopt;
    return DecodeInt32(token);
}

}  // namespace tarnwix::wire
