// Fuzzes the client's parsers of what a relay sends (login reply, frame
// routing, open result) and the relay's parsers of what a client sends (login
// body, control frames, open requests, UDP data): arbitrary bytes from either
// peer must never read outside the input or crash; what a parser returns must
// come from the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "channel/ChannelProtocol.h"
#include "relay/FrameCodec.h"
#include "relay/LoginMessages.h"

namespace {

void RequireWithin(std::string_view part, std::size_t size) {
    if (part.size() > size) std::abort();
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
    // The relay hands only control frames (a leading 0) to ParseControl.
    const tarnwix::relay::ControlMessage control = tarnwix::relay::ParseControl(std::string(1, '\0') + input);
    (void)tarnwix::relay::ParseOpenRequest(control, error);
    (void)tarnwix::relay::ParseUdpData(input, error);
    return 0;
}
