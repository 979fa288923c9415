// Round trips of every message of the channel between client and relay:
// values drawn from the input are built by one side, read by the other (or by
// the same side for the flow-control frames and the wide node ids) and built
// again; what comes back must equal what went in. Arbitrary bytes read as a
// flow-control frame or a capabilities answer must build the same again.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "channel/ChannelProtocol.h"
#include "common/ChannelWire.h"
#include "common/FieldList.h"
#include "relay/FrameCodec.h"
#include "relay/LoginMessages.h"

namespace {

// A failed round trip says which one before it stops the run.
void Require(bool condition, int line = __builtin_LINE()) {
    if (condition) return;
    std::fprintf(stderr, "round trip failed at line %d\n", line);
    std::abort();
}

// A host that the address form carries unchanged: a dotted address, or a name
// without NUL bytes that is not one.
std::string Host(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) {
        return std::to_string(in.ConsumeIntegral<std::uint8_t>()) + "." +
               std::to_string(in.ConsumeIntegral<std::uint8_t>()) + "." +
               std::to_string(in.ConsumeIntegral<std::uint8_t>()) + "." +
               std::to_string(in.ConsumeIntegralInRange<int>(1, 254));
    }
    std::string name = "h" + in.ConsumeRandomLengthString(40);
    for (char& c : name)
        if (c == '\0' || c == '.') c = 'x';
    // Four bytes would read back as an address.
    if (name.size() == 4) name.push_back('x');
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace wire = tarnwix::wire;
    FuzzedDataProvider in(data, size);
    const auto node = in.ConsumeIntegralInRange<std::uint8_t>(1, wire::MaxNodeId);
    // Any id of a channel with wide node ids, up to 63 or beyond.
    const auto anyNode = in.ConsumeIntegralInRange<wire::NodeId>(1, wire::MaxWideNodeId);
    const bool beyond = anyNode > wire::MaxNodeId;

    // Login body: client builds, relay reads.
    {
        const std::string account = "a" + in.ConsumeRandomLengthString(40);
        const std::string password = in.ConsumeRandomLengthString(40);
        const auto version = in.ConsumeIntegral<std::uint16_t>();
        const auto window = in.ConsumeIntegralInRange<std::uint32_t>(wire::MinWindow, wire::MaxWindow);
        const std::string ticket = in.ConsumeBool() ? "t" + in.ConsumeRandomLengthString(60) : std::string();
        const bool echo = in.ConsumeBool();
        std::string body = tarnwix::BuildLoginBody(ticket, account, password, version, window, echo);
        // The capabilities offer goes last, when there is one.
        const bool offer = in.ConsumeBool();
        const bool wideOffered = in.ConsumeBool();
        if (offer)
            tarnwix::AppendField(body, wire::logintag::Capabilities, wire::EncodeCapabilityOffer({.wideNodeIds = wideOffered}));
        std::string error;
        const auto request = tarnwix::relay::ParseLoginBody(body, error);
        Require(request.has_value());
        Require(request->flowWindow == window && request->echo == echo);
        Require(request->capabilities.has_value() == offer);
        if (offer) Require(request->capabilities->wideNodeIds == wideOffered);
        if (!ticket.empty()) {
            Require(request->ticketLogin && request->ticket == ticket);
        } else {
            Require(request->account == account && request->password == password);
            Require(request->build == wire::BuildNumber && request->listVersion == version);
        }
    }

    // Login reply: relay builds, client reads.
    {
        tarnwix::relay::LoginReply out;
        out.status = in.ConsumeBool() ? 200 : in.ConsumeIntegral<std::uint16_t>();
        out.ticket = in.ConsumeRandomLengthString(60);
        out.notice = in.ConsumeRandomLengthString(60);
        if (in.ConsumeBool())
            out.flowWindow = in.ConsumeIntegralInRange<std::uint32_t>(wire::MinWindow, wire::MaxWindow);
        out.echo = in.ConsumeBool();
        if (in.ConsumeBool()) {
            const bool wide = in.ConsumeBool();
            out.capabilities = wire::Capabilities{
                .wideNodeIds = wide,
                .maxNodes = wide ? in.ConsumeIntegralInRange<std::uint16_t>(wire::MaxNodeId, 65535) : std::uint16_t(0)};
        }
        const std::string wireReply = tarnwix::relay::EncodeLoginReply(out);
        Require(wireReply.size() >= 2);
        std::size_t at = 2;
        std::size_t length = 0;
        if (auto shortLength = tarnwix::ReplyShortLength(wireReply.substr(0, 2))) {
            length = *shortLength;
        } else {
            length = tarnwix::ReplyLongLength(wireReply.substr(2, 2));
            at = 4;
        }
        Require(at + length == wireReply.size());
        const tarnwix::LoginReply back = tarnwix::ParseLoginReply(wireReply.substr(at));
        Require(back.status == out.status && back.notice == out.notice);
        const bool success = out.status == 200 || out.status == 0;
        Require(back.flowWindow == (success ? out.flowWindow : std::nullopt));
        Require(back.echo == (success && out.echo));
        if (success) Require(back.ticket == out.ticket);
        const std::string answerField = tarnwix::FindField(wireReply.substr(at), wire::replytag::Capabilities);
        const auto answer = wire::ParseCapabilityAnswer(answerField);
        Require(answer.has_value() == (success && out.capabilities.has_value()));
        if (answer)
            Require(answer->wideNodeIds == out.capabilities->wideNodeIds &&
                    answer->maxNodes == out.capabilities->maxNodes);
    }

    // Open request: client builds, relay reads.
    {
        const auto kind = in.ConsumeIntegral<std::uint8_t>();
        const std::string host = Host(in);
        const auto port = in.ConsumeIntegral<std::uint16_t>();
        const std::string payload = std::string(1, '\0') + tarnwix::BuildOpenRequest(node, kind, host, port);
        Require(tarnwix::FrameNodeId(payload) == node);
        const auto control = tarnwix::relay::ParseControl(payload);
        std::string error;
        const auto request = tarnwix::relay::ParseOpenRequest(control, false, error);
        Require(request && request->node == node && request->kind == kind && request->host == host &&
                request->port == port);
    }

    // Open result: relay builds, client reads.
    {
        const auto code = in.ConsumeIntegral<std::int32_t>();
        const std::string host = Host(in);
        const auto port = in.ConsumeIntegral<std::uint16_t>();
        const std::string packet = tarnwix::relay::EncodeOpenResult(node, code, host, port);
        const std::string payload = packet.substr(2);
        Require(tarnwix::DecodeInt16(packet) == payload.size());
        Require(tarnwix::FrameNodeId(payload) == node);
        const tarnwix::OpenResult result = tarnwix::ParseOpenResult(payload);
        Require(result.messageType == wire::msg::OpenResult && result.code == code);
        if (code == 0) Require(result.host == host && result.port == port);
    }

    // Data and close frames.
    {
        const std::string bytes = in.ConsumeRandomLengthString(300);
        const std::string packet = tarnwix::relay::EncodeDataFrame(node, bytes);
        Require(tarnwix::DecodeInt16(packet) == packet.size() - 2);
        const std::string payload = packet.substr(2);
        Require(tarnwix::FrameNodeId(payload) == node && payload.substr(1) == bytes);
        Require(tarnwix::relay::ClassifyPayload(payload) ==
                (bytes.empty() ? tarnwix::relay::FrameKind::Close : tarnwix::relay::FrameKind::Data));
    }

    // With wide node ids: open request, open result, data and close frames of
    // any id, read by the relay or by the codec both sides share.
    {
        const auto kind = in.ConsumeIntegral<std::uint8_t>();
        const auto port = in.ConsumeIntegral<std::uint16_t>();
        std::string fields;
        tarnwix::AppendField(fields, wire::tag::NodeId, wire::EncodeNodeIdField(anyNode));
        tarnwix::AppendField(fields, wire::tag::MessageType, std::string(1, static_cast<char>(wire::msg::Open)));
        tarnwix::AppendField(fields, wire::tag::NodeKind, std::string(1, static_cast<char>(kind)));
        tarnwix::AppendField(fields, wire::tag::Port, tarnwix::EncodeInt16(port));
        std::string error;
        const auto open = tarnwix::relay::ParseOpenRequest(
            tarnwix::relay::ParseControl(std::string(1, '\0') + fields, true), true, error);
        Require(open && open->node == anyNode && open->kind == kind && open->port == port);
        // Without wide ids the relay reads tag 4's first byte, as it always
        // has: never an id beyond 63.
        const auto narrow =
            tarnwix::relay::ParseOpenRequest(tarnwix::relay::ParseControl(std::string(1, '\0') + fields), false, error);
        Require(beyond ? !narrow || narrow->node <= wire::MaxNodeId : narrow && narrow->node == anyNode);

        const std::string result = tarnwix::relay::EncodeOpenResult(anyNode, in.ConsumeIntegral<std::int32_t>());
        Require(wire::ParseNodeIdField(tarnwix::FindField(result.substr(3), wire::tag::NodeId), true) == anyNode);

        const std::string bytes = in.ConsumeRandomLengthString(300);
        const std::string packet = tarnwix::relay::EncodeDataFrame(anyNode, bytes);
        const std::string payload = packet.substr(2);
        Require(tarnwix::DecodeInt16(packet) == payload.size());
        const auto frame = wire::ParseNodeFrame(payload, true);
        Require(frame && frame->node == anyNode && frame->data == bytes);
        Require(wire::ParseNodeFrame(payload, false).has_value() == !beyond);
        const std::size_t headSize = tarnwix::relay::FrameHeadSize(static_cast<std::uint8_t>(payload[0]), true);
        Require(headSize == wire::NodeHeaderSize(anyNode));
        const auto route =
            tarnwix::relay::RouteFrame(payload.size(), std::string_view(payload).substr(0, headSize), true);
        Require(route.node == anyNode &&
                route.kind == (bytes.empty() ? tarnwix::relay::FrameKind::Close : tarnwix::relay::FrameKind::Data));
    }

    // UDP data: either side builds, the relay reads.
    {
        const std::string host = Host(in);
        const auto port = in.ConsumeIntegral<std::uint16_t>();
        const std::string datagram = in.ConsumeRandomLengthString(200);
        std::string error;
        const auto back = tarnwix::relay::ParseUdpData(tarnwix::relay::EncodeUdpData(host, port, datagram), error);
        Require(back && back->host == host && back->port == port && back->data == datagram);
    }

    // Flow control: grant and end of data, built, read, built again, on both
    // sides' framing.
    {
        const auto bytes = in.ConsumeIntegralInRange<std::uint32_t>(1, UINT32_MAX);
        const std::string grant = wire::EncodeGrant(node, bytes);
        const auto readGrant = wire::ParseFlowMessage(grant);
        Require(readGrant && readGrant->type == wire::msg::Grant && readGrant->node == node &&
                readGrant->bytes == bytes);
        Require(wire::EncodeGrant(readGrant->node, readGrant->bytes) == grant);
        const std::string end = wire::EncodeEndOfData(node);
        const auto readEnd = wire::ParseFlowMessage(end);
        Require(readEnd && readEnd->type == wire::msg::EndOfData && readEnd->node == node);
        Require(wire::EncodeEndOfData(readEnd->node) == end);
        // The client routes both to their node; the relay reads the same frame.
        Require(tarnwix::FrameNodeId(grant) == node && tarnwix::FrameNodeId(end) == node);
        const std::string packet = tarnwix::relay::EncodeControlPayload(grant);
        Require(packet.substr(2) == grant && tarnwix::DecodeInt16(packet) == grant.size());
        const auto control = tarnwix::relay::ParseControl(grant);
        Require(control.hasNodeId && control.node == node && control.messageType == wire::msg::Grant);
    }

    // The same for any id of a channel with wide node ids.
    {
        const auto bytes = in.ConsumeIntegralInRange<std::uint32_t>(1, UINT32_MAX);
        const std::string grant = wire::EncodeGrant(anyNode, bytes);
        const auto readGrant = wire::ParseFlowMessage(grant, true);
        Require(readGrant && readGrant->node == anyNode && readGrant->bytes == bytes);
        Require(wire::EncodeGrant(readGrant->node, readGrant->bytes) == grant);
        Require(wire::ParseFlowMessage(grant).has_value() == !beyond);
        const auto readEnd = wire::ParseFlowMessage(wire::EncodeEndOfData(anyNode), true);
        Require(readEnd && readEnd->type == wire::msg::EndOfData && readEnd->node == anyNode);
    }

    // Whatever the rest of the input is, read as a flow-control frame (with
    // and without wide ids) it builds the same frame again or is refused;
    // read as a capabilities answer, it builds one that reads the same.
    const std::string remaining = in.ConsumeRemainingBytesAsString();
    const std::string rest = std::string(1, '\0') + remaining;
    for (const bool wideIds : {false, true}) {
        if (const auto flow = wire::ParseFlowMessage(rest, wideIds)) {
            Require(flow->node >= 1 && (wideIds || flow->node <= wire::MaxNodeId));
            const std::string again = flow->type == wire::msg::Grant ? wire::EncodeGrant(flow->node, flow->bytes)
                                                                     : wire::EncodeEndOfData(flow->node);
            const auto reread = wire::ParseFlowMessage(again, wideIds);
            Require(reread && reread->type == flow->type && reread->node == flow->node && reread->bytes == flow->bytes);
        }
    }
    if (const auto answer = wire::ParseCapabilityAnswer(remaining)) {
        const auto reread = wire::ParseCapabilityAnswer(wire::EncodeCapabilityAnswer(*answer));
        Require(reread && reread->wideNodeIds == answer->wideNodeIds && reread->maxNodes == answer->maxNodes);
    }
    return 0;
}
