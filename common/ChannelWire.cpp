/*
 * Builds and reads the byte forms that client and relay exchange inside packets: window values,
 * flow-control and echo messages, capability offers and answers, and node headers. The functions
 * keep no state; the parsers undo what the encoders write. They check lengths before decoding and
 * answer nullopt, or node id 0, for input they refuse. Echoes are probes of one fixed type, and
 * both capability parsers use the same helpers, which split the value and take parameters off its
 * front in bit order.
 */
#include "common/ChannelWire.h"

#include "common/FieldList.h"

namespace tarnwix::wire {

// Exactly four bytes are accepted, and both limits count as valid: 65536 passes, 65535 does not.
std::optional<std::uint32_t> ParseWindow(std::string_view value) {
    if (value.size() != 4) return std::nullopt;
    const std::uint32_t window = DecodeInt32(value);
    if (window < MinWindow || window > MaxWindow) return std::nullopt;
    return window;
}

std::string EncodeWindow(std::uint32_t window) { return EncodeInt32(window); }

namespace {

// The part that grants and ends of data share: the zero byte that marks a control frame, then node
// id and message type. EncodeGrant appends its byte count to this.
std::string FlowPayload(NodeId node, std::uint8_t type) {
    std::string payload(1, '\0');
    AppendField(payload, tag::NodeId, EncodeNodeIdField(node));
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

std::optional<FlowMessage> ParseFlowMessage(std::string_view controlPayload, bool wideIds) {
    if (controlPayload.empty() || controlPayload[0] != 0) return std::nullopt;
    const std::string type = FindField(controlPayload, tag::MessageType, 2);
    if (type.size() != 1) return std::nullopt;
    FlowMessage message;
    message.type = static_cast<std::uint8_t>(type[0]);
    message.node = ParseNodeIdField(FindField(controlPayload, tag::NodeId, 2), wideIds);
    // Id 0 stands for an empty and an unreadable field alike, so a message without a node, such as
    // an echo, is refused here.
    if (message.node == 0) return std::nullopt;
    // An end of data is complete without a byte count, so bytes stays 0 and the grant checks below
    // are skipped.
    if (message.type == msg::EndOfData) return message;
    if (message.type != msg::Grant) return std::nullopt;
    const std::string bytes = FindField(controlPayload, tag::GrantBytes, 2);
    if (bytes.size() != 4) return std::nullopt;
    message.bytes = DecodeInt32(bytes);
    if (message.bytes == 0) return std::nullopt;
    return message;
}

std::string EncodeEcho(std::uint32_t token) { return EncodeProbe(msg::Echo, token); }

std::optional<std::uint32_t> ParseEcho(std::string_view controlPayload) { return ParseProbe(controlPayload, msg::Echo); }

// The relay's probe, the client's answer and the echo differ only in the type byte; none carries a
// node id.
std::string EncodeProbe(std::uint8_t type, std::uint32_t token) {
    std::string payload(1, '\0');
    AppendField(payload, tag::MessageType, std::string(1, static_cast<char>(type)));
    AppendField(payload, tag::EchoToken, EncodeInt32(token));
    return payload;
}

std::optional<std::uint32_t> ParseProbe(std::string_view controlPayload, std::uint8_t type) {
    // The length limit comes before the field searches, so a long control payload is turned away
    // without being scanned.
    if (controlPayload.empty() || controlPayload[0] != 0 || controlPayload.size() > MaxEchoPayload) return std::nullopt;
    const std::string found = FindField(controlPayload, tag::MessageType, 2);
    if (found.size() != 1 || static_cast<std::uint8_t>(found[0]) != type) return std::nullopt;
    // A node id field makes this a message about a node, not a probe. Grants use tag 8 too, so the
    // tag of the token alone would not tell them apart.
    if (!FindField(controlPayload, tag::NodeId, 2).empty()) return std::nullopt;
    const std::string token = FindField(controlPayload, tag::EchoToken, 2);
    if (token.size() != 4) return std::nullopt;
    return DecodeInt32(token);
}

namespace {

// The capabilities this side knows: bits 0 to 3, so far.
constexpr unsigned HighestKnownCapability = cap::GrowingWindows;

// A capabilities value split into its bit set and what follows it.
struct CapabilityValue {
    // Both views point into the value that was split, which must outlive them.
    std::string_view bits;
    std::string_view parameters;

    // Capability 3 is bit 3 of byte 0, capability 9 would be bit 1 of byte 1. A byte that was not
    // sent reads as unset, which is what allows trailing zero bytes to be left out.
    bool Has(unsigned capability) const {
        const std::size_t byte = capability / 8;
        return byte < bits.size() && (static_cast<std::uint8_t>(bits[byte]) >> (capability % 8)) & 1;
    }
    // With bits 0 to 3 known, a first byte of 0x1F gives true because of bit 4, and 0x0F gives
    // false.
    bool HasUnknown() const {
        for (std::size_t i = 0; i < bits.size(); ++i) {
            for (unsigned bit = 0; bit < 8; ++bit) {
                const unsigned capability = static_cast<unsigned>(i * 8) + bit;
                if (capability > HighestKnownCapability && Has(capability)) return true;
            }
        }
        return false;
    }
};

std::optional<CapabilityValue> SplitCapabilityValue(std::string_view value) {
    if (value.empty()) return std::nullopt;
    const std::size_t length = static_cast<std::uint8_t>(value[0]);
    // The length byte comes from the peer; without this check the second substr could start past
    // the end and throw.
    if (value.size() < 1 + length) return std::nullopt;
    return CapabilityValue{value.substr(1, length), value.substr(1 + length)};
}

// The length byte and the bit set of the capabilities, trailing zero bytes
// left out (none are set: the length 0 alone).
std::string CapabilityBits(const Capabilities& capabilities) {
    // All known bits fit into one byte, so the length is 0 or 1. Wide node ids with liveness give
    // 1 + 4, the bytes 01 05.
    unsigned bits = 0;
    if (capabilities.wideNodeIds) bits |= 1u << cap::WideNodeIds;
    if (capabilities.ownerProof) bits |= 1u << cap::OwnerProof;
    if (capabilities.liveness) bits |= 1u << cap::Liveness;
    if (capabilities.growingWindows) bits |= 1u << cap::GrowingWindows;
    if (bits == 0) return std::string(1, '\0');
    return std::string{'\1', static_cast<char>(bits)};
}

// An owner proof parameter: its length byte, then the proof.
std::string ProofParameter(const std::string& proof) { return static_cast<char>(proof.size()) + proof; }

// Takes an owner proof parameter from the front of `parameters`; nullopt
// when it is cut short or its length is out of range.
std::optional<std::string> TakeProof(std::string_view& parameters, std::size_t shortest) {
    if (parameters.empty()) return std::nullopt;
    const std::size_t length = static_cast<std::uint8_t>(parameters[0]);
    // On failure the view is left as it was; the proof and its length byte are removed only once
    // both are known to be there.
    if (length < shortest || length > MaxOwnerProof || parameters.size() < 1 + length) return std::nullopt;
    std::string proof(parameters.substr(1, length));
    parameters.remove_prefix(1 + length);
    return proof;
}

}  // namespace

// Takes a largest-window parameter from the front of `parameters`.
std::optional<std::uint32_t> TakeLargestWindow(std::string_view& parameters) {
    if (parameters.size() < 4) return std::nullopt;
    const std::uint32_t window = DecodeInt32(parameters.substr(0, 4));
    // The four bytes are gone even if the range check then fails; both callers give up the whole
    // value in that case.
    parameters.remove_prefix(4);
    if (window < MinWindow || window > MaxWindow) return std::nullopt;
    return window;
}

// Only owner proof and growing windows add a parameter here, in bit order, as ParseCapabilityOffer
// takes them. Wide node ids, liveness and growing windows together give 01 0D, then the four
// window bytes.
std::string EncodeCapabilityOffer(const Capabilities& offer) {
    std::string value = CapabilityBits(offer);
    if (offer.ownerProof) value += ProofParameter(offer.proof);
    if (offer.growingWindows) value += EncodeInt32(offer.largestWindow);
    return value;
}

std::optional<Capabilities> ParseCapabilityOffer(std::string_view value) {
    const auto split = SplitCapabilityValue(value);
    if (!split) return std::nullopt;
    Capabilities offer;
    offer.wideNodeIds = split->Has(cap::WideNodeIds);  // no offer parameter
    std::string_view parameters = split->parameters;
    offer.ownerProof = split->Has(cap::OwnerProof);
    if (offer.ownerProof) {
        // A shortest length of 0 admits a client that holds no proof yet; the answer's parser asks
        // for at least 1.
        auto proof = TakeProof(parameters, 0);
        if (!proof) return std::nullopt;
        offer.proof = std::move(*proof);
    }
    offer.liveness = split->Has(cap::Liveness);  // no offer parameter
    offer.growingWindows = split->Has(cap::GrowingWindows);
    if (offer.growingWindows) {
        const auto window = TakeLargestWindow(parameters);
        if (!window) return std::nullopt;
        offer.largestWindow = *window;
    }
    // Parameters of capabilities this side does not know come last.
    if (!parameters.empty() && !split->HasUnknown()) return std::nullopt;
    return offer;
}

// Unlike in the offer, all four capabilities have a parameter here. With a 32-byte proof the value
// takes 2 + 2 + 33 + 1 + 4 = 42 bytes.
std::string EncodeCapabilityAnswer(const Capabilities& accepted) {
    std::string value = CapabilityBits(accepted);
    if (accepted.wideNodeIds) value += EncodeInt16(accepted.maxNodes);
    if (accepted.ownerProof) value += ProofParameter(accepted.proof);
    if (accepted.liveness) value += static_cast<char>(accepted.idleSeconds);
    if (accepted.growingWindows) value += EncodeInt32(accepted.largestWindow);
    return value;
}

std::optional<Capabilities> ParseCapabilityAnswer(std::string_view value) {
    const auto split = SplitCapabilityValue(value);
    // The offer is not passed in, so a known bit that was never offered gets through; comparing
    // the two is left to the caller.
    if (!split || split->HasUnknown()) return std::nullopt;
    std::string_view parameters = split->parameters;
    Capabilities accepted;
    accepted.wideNodeIds = split->Has(cap::WideNodeIds);
    if (accepted.wideNodeIds) {
        if (parameters.size() < 2) return std::nullopt;
        accepted.maxNodes = DecodeInt16(parameters);
        parameters.remove_prefix(2);
        if (accepted.maxNodes < MaxNodeId) return std::nullopt;
    }
    accepted.ownerProof = split->Has(cap::OwnerProof);
    if (accepted.ownerProof) {
        auto proof = TakeProof(parameters, 1);
        if (!proof) return std::nullopt;
        accepted.proof = std::move(*proof);
    }
    accepted.liveness = split->Has(cap::Liveness);
    if (accepted.liveness) {
        if (parameters.empty() || parameters[0] == 0) return std::nullopt;
        // The cast through an unsigned byte keeps idle times above 127 from turning negative where
        // char is signed.
        accepted.idleSeconds = static_cast<std::uint8_t>(parameters[0]);
        parameters.remove_prefix(1);
    }
    accepted.growingWindows = split->Has(cap::GrowingWindows);
    if (accepted.growingWindows) {
        const auto window = TakeLargestWindow(parameters);
        if (!window) return std::nullopt;
        accepted.largestWindow = *window;
    }
    // Unknown bits were refused at the start, so nothing can account for leftover bytes.
    if (!parameters.empty()) return std::nullopt;
    return accepted;
}

std::optional<NodeFrame> ParseNodeFrame(std::string_view payload, bool wideIds) {
    if (payload.empty()) return std::nullopt;
    const auto first = static_cast<std::uint8_t>(payload[0]);
    // A payload of the id byte alone leaves the data empty, which is how a close frame shows.
    if (first >= 1 && first <= MaxNodeId) return NodeFrame{first, payload.substr(1)};
    // Three bytes, the mark and the id, are the shortest wide form and make a close frame.
    if (first != WideFrameMark || !wideIds || payload.size() < 3) return std::nullopt;
    const NodeId node = DecodeInt16(payload.substr(1, 2));
    // Small ids are refused in the wide form, so that an id has just one valid spelling.
    if (node <= MaxNodeId) return std::nullopt;
    return NodeFrame{node, payload.substr(3)};
}

std::size_t NodeHeaderSize(NodeId node) { return node <= MaxNodeId ? 1 : 3; }

// The caller provides room for NodeHeaderSize(node) bytes. Node 5 becomes 05; node 300 (0x012C)
// becomes FF 2C 01, low byte first.
void WriteNodeHeader(char* out, NodeId node) {
    if (node <= MaxNodeId) {
        out[0] = static_cast<char>(node);
        return;
    }
    out[0] = static_cast<char>(WideFrameMark);
    out[1] = static_cast<char>(node & 0xFF);
    out[2] = static_cast<char>(node >> 8);
}

std::string EncodeNodeIdField(NodeId node) {
    if (node <= MaxNodeId) return std::string(1, static_cast<char>(node));
    return EncodeInt16(node);
}

NodeId ParseNodeIdField(std::string_view value, bool wideIds) {
    if (value.size() == 1) {
        const auto node = static_cast<std::uint8_t>(value[0]);
        // A zero byte comes back as 0 too, which already means unreadable.
        return node <= MaxNodeId ? node : 0;
    }
    if (value.size() != 2 || !wideIds) return 0;
    const NodeId node = DecodeInt16(value);
    // Two bytes naming 63 or less are refused, as in ParseNodeFrame: 40 00 gives 64, 3F 00 gives
    // 0.
    return node > MaxNodeId ? node : 0;
}

}  // namespace tarnwix::wire
