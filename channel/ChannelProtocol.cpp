/*
 * Converts between the relay's login, packet, routing and open messages and plain values, keeping
 * no state between calls. A login goes out through BuildLoginBody and then BuildLoginRequest; for
 * the answer, ReplyShortLength decides whether ReplyLongLength must be asked before
 * ParseLoginReply gets the body. Afterwards PacketOf frames payloads, FrameNodeId routes incoming
 * ones, and BuildOpenRequest and ParseOpenResult handle the opening of a node. Fields of a control
 * payload are searched from ControlFieldsStart, those of a login reply from the body's beginning.
 */
#include "channel/ChannelProtocol.h"

#include "common/FieldList.h"
#include "common/TextHelpers.h"

namespace tarnwix {

namespace {
// The second byte of a login reply that says the body's length follows in
// two more bytes.
constexpr std::uint8_t LongReplyLength = 0xFF;
}  // namespace

std::string BuildLoginBody(std::string_view ticket, std::string_view account,
                           std::string_view password, std::uint16_t relayListVersion,
                           std::uint32_t flowWindow, bool offerEcho,
                           const wire::Capabilities* capabilities) {
    using namespace wire::logintag;
    std::string body;
    // With a ticket, the account, password and list version arguments are ignored; the optional
    // offers below go with either form.
    if (!ticket.empty()) {
        AppendField(body, Ticket, ticket);
    } else {
        AppendField(body, Account, account);
        // An empty password still writes its field, with an empty value.
        AppendField(body, Password, password.empty() ? std::string() : EncodeBase64(password));
        AppendField(body, Reserved, std::string(1, '\0'));
        AppendField(body, Build, EncodeInt16(ClientBuildNumber));
        AppendField(body, ListVersion, EncodeInt16(relayListVersion));
    }
    if (flowWindow > 0) AppendField(body, FlowWindow, wire::EncodeWindow(flowWindow));
    if (offerEcho) AppendField(body, Echo, std::string(1, wire::EchoOffer));
    // Capabilities with both flags false write no field, just like a null pointer.
    if (capabilities && (capabilities->wideNodeIds || capabilities->ownerProof))
        AppendField(body, wire::logintag::Capabilities, wire::EncodeCapabilityOffer(*capabilities));
    return body;
}

std::string BuildLoginRequest(std::string_view body) {
    std::string request;
    request.reserve(body.size() + 2);
    request.push_back(static_cast<char>(wire::LoginRequestTag));
    // The length has one byte: a 200-byte body gives 0xC8 here and a request of 202 bytes.
    request.push_back(static_cast<char>(static_cast<std::uint8_t>(body.size())));
    request.append(body);
    return request;
}

std::optional<std::size_t> ReplyShortLength(std::string_view header) {
    // The header must hold both bytes, since at() throws on a shorter one.
    auto n = static_cast<std::uint8_t>(header.at(1));
    // As 0xFF is the escape, a short length ends at 254; a body of exactly 255 bytes needs the
    // long form.
    if (n == LongReplyLength) return std::nullopt;
    return n;
}

std::size_t ReplyLongLength(std::string_view twoBytes) { return DecodeInt16(twoBytes); }

LoginReply ParseLoginReply(std::string_view body) {
    using namespace wire::replytag;
    LoginReply reply;
    std::string status = FindField(body, Status);
    reply.status = status.empty() ? 0 : DecodeInt16(status);
    reply.failureText = FindField(body, FailureText);
    reply.ticket = FindField(body, Ticket);
    std::string level = FindField(body, Level);
    // Going through an unsigned byte keeps levels above 127 from turning negative.
    if (!level.empty()) reply.memberLevel = static_cast<std::uint8_t>(level[0]);
    reply.relayListOrUrl = FindField(body, ListOrUrl);
    reply.relayListVersion = DecodeInt16(FindField(body, ListVersion));
    reply.providerInfo = FindField(body, ProviderInfo);
    reply.notice = FindField(body, Notice);
    reply.flowWindow = wire::ParseWindow(FindField(body, FlowWindow));
    reply.echo = wire::IsEchoOffer(FindField(body, Echo));
    const std::string capabilities = FindField(body, wire::replytag::Capabilities);
    if (!capabilities.empty()) {
        reply.capabilities = wire::ParseCapabilityAnswer(capabilities);
        // Set only when a non-empty field fails to parse; an absent or empty one leaves both
        // members at their defaults.
        reply.capabilitiesMalformed = !reply.capabilities;
    }
    return reply;
}

std::string PacketOf(std::string_view payload) {
    std::string packet;
    packet.reserve(payload.size() + 2);
    // Low byte first: a payload of 300 bytes (0x012C) starts with 0x2C, 0x01.
    packet.push_back(static_cast<char>(payload.size() & 0xFF));
    packet.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
    packet.append(payload);
    return packet;
}

std::optional<std::uint8_t> FrameNodeId(std::string_view payload) {
    if (payload.empty()) return std::nullopt;
    auto first = static_cast<std::uint8_t>(payload[0]);
    // A non-zero first byte is itself the id, so a close and a data frame route alike.
    if (first != 0) return first;
    std::string id = FindField(payload, wire::tag::NodeId, ControlFieldsStart);
    if (id.empty()) return std::nullopt;
    return static_cast<std::uint8_t>(id[0]);
}

std::string BuildOpenRequest(wire::NodeId id, std::uint8_t kind, std::string_view host,
                             std::uint16_t port) {
    using namespace wire::tag;
    // The id is encoded first and wrapped in place as the leading field, so this must happen
    // before other fields are appended.
    std::string request = wire::EncodeNodeIdField(id);
    WrapField(request, NodeId);
    AppendField(request, MessageType, std::string(1, static_cast<char>(wire::msg::Open)));
    AppendField(request, NodeKind, std::string(1, static_cast<char>(kind)));
    AppendField(request, Address, EncodeAddress(host));
    AppendField(request, Port, EncodeInt16(port));
    return request;
}

OpenResult ParseOpenResult(std::string_view controlPayload) {
    using namespace wire::tag;
    OpenResult result;
    std::string type = FindField(controlPayload, MessageType, ControlFieldsStart);
    if (!type.empty()) result.messageType = static_cast<std::uint8_t>(type[0]);
    // The signed cast preserves negative codes: 0xFFFFFC1A becomes -998.
    result.code = static_cast<std::int32_t>(DecodeInt32(FindField(controlPayload, Code, ControlFieldsStart)));
    result.host = DecodeAddress(FindField(controlPayload, Address, ControlFieldsStart));
    result.port = DecodeInt16(FindField(controlPayload, Port, ControlFieldsStart));
    return result;
}

}  // namespace tarnwix
