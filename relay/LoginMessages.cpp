/*
 * Turns the client's login bytes into a LoginRequest and a LoginReply into bytes. ParseLoginHeader
 * looks at the two leading bytes, ParseLoginBody then picks the body's fields out by tag, and
 * EncodeLoginReply wraps its fields in one outer field. Request and reply number their fields
 * separately: tag 5 is the account in one and the level in the other.
 */
#include "relay/LoginMessages.h"

#include "common/ChannelWire.h"
#include "common/FieldList.h"
#include "relay/Base64.h"

namespace tarnwix::relay {

namespace {
constexpr uint8_t kLoginTag = 3;
}

std::optional<LoginHeader> ParseLoginHeader(uint8_t tag, uint8_t length) {
    if (tag != kLoginTag) return std::nullopt;
    LoginHeader h;
    // A length of 239 is the body length itself; from 240 on the byte is only a marker, and
    // bodyLength stays 0.
    if (length >= 240) {
        h.longForm = true;
    } else {
        h.bodyLength = length;
    }
    return h;
}

std::optional<LoginRequest> ParseLoginBody(const std::string& body, std::string& error) {
    LoginRequest r;
    r.flowWindow = wire::ParseWindow(FindField(body, wire::logintag::FlowWindow));
    r.echo = wire::IsEchoOffer(FindField(body, wire::logintag::Echo));
    r.capabilities = wire::ParseCapabilityOffer(FindField(body, wire::logintag::Capabilities));
    std::string ticket = FindField(body, 12);
    // A ticket wins over an account sent with it: the remaining fields are not read and keep their
    // defaults. The offers are read above this return so that both kinds of login carry them.
    if (!ticket.empty()) {
        r.ticketLogin = true;
        r.ticket = std::move(ticket);
        return r;
    }
    r.account = FindField(body, 5);
    if (r.account.empty()) {
        error = "login without account or ticket";
        return std::nullopt;
    }
    auto password = DecodeBase64Strict(FindField(body, 6));
    if (!password) {
        error = "password field is not Base64";
        return std::nullopt;
    }
    r.password = std::move(*password);
    r.build = DecodeInt16(FindField(body, 11));
    r.listVersion = DecodeInt16(FindField(body, 2));
    return r;
}

std::string EncodeLoginReply(const LoginReply& reply) {
    std::string body;
    AppendField(body, 7, EncodeInt16(reply.status));
    if (!reply.failureText.empty()) AppendField(body, 13, reply.failureText);
    if (reply.status == 302) {
        AppendField(body, 1, reply.redirectUrl);
    } else if (reply.status == 200 || reply.status == 0) {
        // Statuses other than these and 302 carry just the status, the failure text and the
        // notice.
        if (!reply.ticket.empty()) AppendField(body, 12, reply.ticket);
        // Tests presence, not value, so level 0 is still sent, as one zero byte.
        if (reply.level) AppendField(body, 5, std::string(1, char(*reply.level)));
        // The version decides whether the list is sent: a relayList without a listVersion is
        // dropped.
        if (reply.listVersion) {
            AppendField(body, 1, reply.relayList);
            AppendField(body, 2, EncodeInt16(*reply.listVersion));
        }
        if (!reply.providerInfo.empty()) AppendField(body, 4, reply.providerInfo);
        if (reply.flowWindow) AppendField(body, wire::replytag::FlowWindow, wire::EncodeWindow(*reply.flowWindow));
        if (reply.echo) AppendField(body, wire::replytag::Echo, std::string(1, wire::EchoOffer));
        if (reply.capabilities)
            AppendField(body, wire::replytag::Capabilities, wire::EncodeCapabilityAnswer(*reply.capabilities));
    }
    if (!reply.notice.empty()) AppendField(body, 9, reply.notice);
    std::string wire;
    AppendField(wire, kLoginTag, body);
    return wire;
}

}  // namespace tarnwix::relay
