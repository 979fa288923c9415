// Fuzzes the client's parsers of what a relay sends (login reply, frame
// routing, open result) and the relay's parsers of what a client sends (login
// body with its capabilities, control frames and open requests with narrow
// and wide node ids, node frames in either form, UDP data): arbitrary bytes
// from either peer must never read outside the input or crash; what a parser
// returns must come from the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "channel/ChannelProtocol.h"
#include "common/ChannelWire.h"
#include "relay/FrameCodec.h"
#include "relay/LoginMessages.h"

namespace {

void RequireWithin(std::string_view part, std::size_t size) {
    if (part.size() > size) std::abort();
}

// A view a parser returned lies inside the bytes it was given.
void RequireInside(std::string_view part, std::string_view whole) {
    if (part.empty()) return;
    if (part.data() < whole.data() || part.data() + part.size() > whole.data() + whole.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input gets a buffer of its own, so ASan sees any read past its end.
    const std::string input(reinterpret_cast<const char*>(data), size);

    // The client side.
    const tarnwix::LoginReply reply = tarnwix::ParseLoginReply(input);
    RequireWithin(reply.ticket, size);
    RequireWithin(reply.relayListOrUrl, size);
    RequireWithin(reply.failureText, size);
    if (const auto id = tarnwix::FrameNodeId(input); id && !input.empty() && input[0] != 0 &&
                                                     *id != static_cast<std::uint8_t>(input[0]))
        std::abort();
    (void)tarnwix::ParseOpenResult(input);
    // The reply header is always the two bytes read before the body.
    if (size >= 2) (void)tarnwix::ReplyShortLength(std::string_view(input).substr(0, 2));

    // The relay side.
    std::string error;
    if (const auto request = tarnwix::relay::ParseLoginBody(input, error)) {
        RequireWithin(request->account, size);
        RequireWithin(request->ticket, size);
    }
    (void)tarnwix::relay::ClassifyPayload(input);
    (void)tarnwix::wire::ParseCapabilityOffer(input);
    (void)tarnwix::wire::ParseCapabilityAnswer(input);
    // The relay hands only control frames (a leading 0) to ParseControl.
    const std::string controlPayload = std::string(1, '\0') + input;
    for (const bool wideIds : {false, true}) {
        const tarnwix::relay::ControlMessage control = tarnwix::relay::ParseControl(controlPayload, wideIds);
        if (const auto open = tarnwix::relay::ParseOpenRequest(control, wideIds, error))
            if (open->node == 0 || (!wideIds && open->node > tarnwix::wire::MaxNodeId)) std::abort();
        if (const auto flow = tarnwix::wire::ParseFlowMessage(controlPayload, wideIds))
            if (flow->node == 0 || (!wideIds && flow->node > tarnwix::wire::MaxNodeId)) std::abort();
        const tarnwix::wire::NodeId id = tarnwix::wire::ParseNodeIdField(input, wideIds);
        if (!wideIds && id > tarnwix::wire::MaxNodeId) std::abort();

        // A node frame's id and data, as the codec splits it and as the
        // relay routes it from the head alone, agree.
        const auto frame = tarnwix::wire::ParseNodeFrame(input, wideIds);
        if (frame) RequireInside(frame->data, input);
        const std::uint8_t first = input.empty() ? 0 : static_cast<std::uint8_t>(input[0]);
        const std::string_view head = std::string_view(input).substr(0, tarnwix::relay::FrameHeadSize(first, wideIds));
        const tarnwix::relay::FrameRoute route = tarnwix::relay::RouteFrame(size, head, wideIds);
        const bool routed =
            route.kind == tarnwix::relay::FrameKind::Close || route.kind == tarnwix::relay::FrameKind::Data;
        if (routed != frame.has_value()) std::abort();
        if (frame &&
            (route.node != frame->node || (route.kind == tarnwix::relay::FrameKind::Close) != frame->data.empty()))
            std::abort();
    }
    (void)tarnwix::relay::ParseUdpData(input, error);
    return 0;
}
