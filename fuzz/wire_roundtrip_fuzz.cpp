// Round trips of every message of the channel between client and relay:
// values drawn from the input are built by one side, read by the other (or by
// the same side for the flow-control frames) and built again; what comes back
// must equal what went in. Arbitrary bytes read as a flow-control frame must
// build the same frame again.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "channel/ChannelProtocol.h"
#include "common/ChannelWire.h"
#include "common/FieldList.h"
#include "relay/FrameCodec.h"
#include "relay/LoginMessages.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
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

    // Login body: client builds, relay reads.
    {
        const std::string account = "a" + in.ConsumeRandomLengthString(40);
        const std::string password = in.ConsumeRandomLengthString(40);
        const auto version = in.ConsumeIntegral<std::uint16_t>();
        const auto window = in.ConsumeIntegralInRange<std::uint32_t>(wire::MinWindow, wire::MaxWindow);
        const std::string ticket = in.ConsumeBool() ? "t" + in.ConsumeRandomLengthString(60) : std::string();
        const bool echo = in.ConsumeBool();
        const std::string body = tarnwix::BuildLoginBody(ticket, account, password, version, window, echo);
        std::string error;
        const auto request = tarnwix::relay::ParseLoginBody(body, error);
        Require(request.has_value());
        Require(request->flowWindow == window && request->echo == echo);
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
        if (in.ConsumeBool()) out.flowWindow = in.ConsumeIntegralInRange<std::uint32_t>(wire::MinWindow, wire::MaxWindow);
        out.echo = in.ConsumeBool();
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
        const auto request = tarnwix::relay::ParseOpenRequest(control, error);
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

    // Whatever the rest of the input is, read as a flow-control frame it
    // builds the same frame again or is refused.
    const std::string rest = std::string(1, '\0') + in.ConsumeRemainingBytesAsString();
    if (const auto flow = wire::ParseFlowMessage(rest)) {
        Require(flow->node >= 1 && flow->node <= wire::MaxNodeId);
        const std::string again = flow->type == wire::msg::Grant ? wire::EncodeGrant(flow->node, flow->bytes)
                                                                 : wire::EncodeEndOfData(flow->node);
        const auto reread = wire::ParseFlowMessage(again);
        Require(reread && reread->type == flow->type && reread->node == flow->node && reread->bytes == flow->bytes);
    }
    return 0;
}
