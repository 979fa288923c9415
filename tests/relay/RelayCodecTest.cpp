// The relay's side of the wire: login request and reply, frames, open
// requests and results, UDP and bind data, on the byte vectors the client
// writes and expects.
#include <gtest/gtest.h>

#include "common/FieldList.h"
#include "relay/FrameCodec.h"
#include "relay/LoginMessages.h"
#include "relay/RelayConfig.h"
#include "tests/common/Hex.h"

namespace tarnwix::relay {
namespace {

using test::FromHex;
using test::ToHex;

TEST(LoginMessages, ReadsTheClientsFullLogin) {
    // The header is tag 3 and a length of 0x12, so 18 bytes of fields follow, each a tag, a length
    // and a value. Numbers come low byte first: tag 11 holds 4B 06, which is 0x064B or 1611.
    const std::string wire = FromHex("03 12 05 03 61 62 63 06 00 03 01 00 0B 02 4B 06 02 02 B5 06");
    auto header = ParseLoginHeader(uint8_t(wire[0]), uint8_t(wire[1]));
    ASSERT_TRUE(header);
    EXPECT_FALSE(header->longForm);
    ASSERT_EQ(header->bodyLength, wire.size() - 2);
    std::string error;
    auto request = ParseLoginBody(wire.substr(2), error);
    ASSERT_TRUE(request) << error;
    EXPECT_FALSE(request->ticketLogin);
    EXPECT_EQ(request->account, "abc");
    EXPECT_EQ(request->password, "");
    EXPECT_EQ(request->build, 1611);
    EXPECT_EQ(request->listVersion, 1717);
}

// One parser takes both ways to log in: tag 5 with an account and tag 6 with a Base64 password, or
// tag 12 with a ticket and no account. The password comes back decoded, so a caller must not
// decode it again.
TEST(LoginMessages, DecodesThePasswordAndReadsTicketLogins) {
    std::string body;
    AppendField(body, 5, "u@example.org");
    AppendField(body, 6, "c2VjcmV0");  // "secret"
    std::string error;
    auto full = ParseLoginBody(body, error);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->password, "secret");

    std::string ticketBody;
    // The explicit length keeps the zero byte and what follows it; built from the bare literal,
    // the ticket would end after its first byte.
    AppendField(ticketBody, 12, std::string("\x01\x00\xff", 3));
    auto ticket = ParseLoginBody(ticketBody, error);
    ASSERT_TRUE(ticket);
    EXPECT_TRUE(ticket->ticketLogin);
    EXPECT_EQ(ticket->ticket, std::string("\x01\x00\xff", 3));
}

TEST(LoginMessages, RefusesMalformedLogins) {
    EXPECT_FALSE(ParseLoginHeader(0x04, 3)) << "the login request starts with tag 3";
    // 0xF5 is 245, but it does not announce a body of 245 bytes: it marks the long form. The
    // header is still accepted, so a caller has to look at longForm before using bodyLength.
    auto longForm = ParseLoginHeader(3, 0xF5);
    ASSERT_TRUE(longForm);
    EXPECT_TRUE(longForm->longForm);

    std::string error;
    EXPECT_FALSE(ParseLoginBody("", error));
    // What fails here is the missing account, since the full login above has an empty password
    // too. The next case has an account and fails on its password: text that is not Base64 ends
    // the login instead of being taken as it stands.
    std::string noAccount;
    AppendField(noAccount, 6, "");
    EXPECT_FALSE(ParseLoginBody(noAccount, error));
    std::string badPassword;
    AppendField(badPassword, 5, "abc");
    AppendField(badPassword, 6, "not base64!");
    EXPECT_FALSE(ParseLoginBody(badPassword, error));
}

TEST(LoginMessages, ReplyCarriesWhatTheClientReadsByTag) {
    LoginReply reply;
    reply.ticket = "T";
    reply.level = 3;
    reply.relayList = "LIST";
    reply.listVersion = 1800;
    reply.providerInfo = FromHex("0C 01 50");
    reply.notice = "ad http://localhost/ad.html";
    const std::string wire = EncodeLoginReply(reply);
    ASSERT_LT(uint8_t(wire[1]), 240);
    const std::string body = wire.substr(2);
    EXPECT_EQ(DecodeInt16(FindField(body, 7)), 200);
    EXPECT_EQ(FindField(body, 12), "T");
    EXPECT_EQ(FindField(body, 5), "\x03");
    EXPECT_EQ(FindField(body, 1), "LIST");
    EXPECT_EQ(DecodeInt16(FindField(body, 2)), 1800);
    EXPECT_EQ(FindField(body, 4), FromHex("0C 01 50"));
    EXPECT_EQ(FindField(body, 9), "ad http://localhost/ad.html");

    LoginReply redirect;
    redirect.status = 302;
    redirect.redirectUrl = "http://127.0.0.3:443/";
    redirect.ticket = "never sent with a redirect";
    const std::string r = EncodeLoginReply(redirect).substr(2);
    EXPECT_EQ(DecodeInt16(FindField(r, 7)), 302);
    // A redirect puts its address into tag 1, where a successful reply has the relay list, so a
    // reader must look at the status in tag 7 first. The ticket is left out although it was set.
    EXPECT_EQ(FindField(r, 1), "http://127.0.0.3:443/");
    EXPECT_EQ(FindField(r, 12), "");
}

TEST(LoginMessages, LongReplyUsesTheLongLength) {
    LoginReply reply;
    reply.notice = std::string(292, 'n');  // 4 (status) + 4 + 292 = 300-byte body
    // 300 is 0x012C, written as 2C 01 after the marker FF. The header thus takes four bytes
    // instead of two, which makes 304 in all.
    const std::string wire = EncodeLoginReply(reply);
    EXPECT_EQ(ToHex(wire.substr(0, 4)), "03 FF 2C 01");
    EXPECT_EQ(wire.size(), 304u);
}

// The capabilities field: read from the login body when there, answered in
// the reply only when set, and a login and reply without it are the bytes
// they always were.
TEST(LoginMessages, CapabilitiesAreReadAndAnsweredOnlyWhenOffered) {
    const std::string plain = FromHex("05 03 61 62 63 06 00 03 01 00 0B 02 4B 06 02 02 B5 06");
    struct Case {
        const char* field;
        std::optional<bool> wide;  // nullopt: no offer read
    } cases[] = {{"", std::nullopt}, {"10 02 01 01", true}, {"10 01 00", false}, {"10 02 02 01", std::nullopt}};
    for (const auto& c : cases) {
        std::string error;
        // Tag 16 (0x10) follows a login that is complete without it. The value 01 01 offers wide
        // ids, 00 is an offer without them, and 02 01 counts as no offer; the login itself is
        // accepted in each case.
        const auto request = ParseLoginBody(plain + FromHex(c.field), error);
        ASSERT_TRUE(request) << c.field;
        EXPECT_EQ(request->account, "abc");
        ASSERT_EQ(request->capabilities.has_value(), c.wide.has_value()) << c.field;
        if (!c.wide) continue;
        EXPECT_EQ(request->capabilities->wideNodeIds, *c.wide) << c.field;
    }

    LoginReply reply;
    reply.flowWindow = 65536;
    reply.echo = true;
    // The body has 13 bytes (0x0D): four for status 200, six for tag 14 with 65536 as 00 00 01 00,
    // three for tag 15. Capabilities add six at the end, which makes 0x13, and leave the fields
    // before them as they were.
    EXPECT_EQ(ToHex(EncodeLoginReply(reply)), "03 0D 07 02 C8 00 0E 04 00 00 01 00 0F 01 01");
    reply.capabilities = wire::Capabilities{.wideNodeIds = true, .maxNodes = 16384};
    EXPECT_EQ(ToHex(EncodeLoginReply(reply)), "03 13 07 02 C8 00 0E 04 00 00 01 00 0F 01 01 10 04 01 01 00 40");
    reply.capabilities = wire::Capabilities{};
    EXPECT_EQ(FindField(EncodeLoginReply(reply).substr(2), 16), FromHex("00")) << "an offer, none accepted";
    reply.status = 302;
    EXPECT_EQ(FindField(EncodeLoginReply(reply).substr(2), 16), "") << "only a successful login answers";
}

// The first byte decides: 0 is control, 1 to 63 a node id, 0x40 (64) and above no valid id. An id
// with nothing behind it is a close, so 05 closes node 5 while 05 47 brings it one byte.
TEST(FrameCodec, ClassifiesPayloads) {
    struct Case {
        const char* hex;
        FrameKind kind;
    } cases[] = {
        {"", FrameKind::Empty},      {"00", FrameKind::Control}, {"00 04 01 05", FrameKind::Control},
        {"05", FrameKind::Close},    {"05 47", FrameKind::Data}, {"3F 00", FrameKind::Data},
        {"40 00", FrameKind::BadId}, {"FF", FrameKind::BadId},
    };
    for (const auto& c : cases) EXPECT_EQ(ClassifyPayload(FromHex(c.hex)), c.kind) << c.hex;
}

// What a frame's head names, with and without wide ids: the narrow forms
// read as they always did, the wide ones only when agreed.
TEST(FrameCodec, RoutesFramesByTheirHead) {
    struct Case {
        // This is the length of the whole payload, while head holds only its first bytes. Length 9
        // with head 3F is data for node 63; length 3 with FF 40 00 leaves nothing after the id, so
        // it closes node 64.
        size_t length;
        const char* head;
        bool wideIds;
        FrameKind kind;
        NodeId node;
    } cases[] = {
        {0, "", true, FrameKind::Empty, 0},
        {4, "00", true, FrameKind::Control, 0},
        {1, "05", true, FrameKind::Close, 5},
        {9, "3F", true, FrameKind::Data, 63},
        {2, "40", true, FrameKind::BadId, 0},
        {3, "FF", false, FrameKind::BadId, 0},
        {3, "FF 40 00", true, FrameKind::Close, 64},
        {7, "FF 2C 01", true, FrameKind::Data, 300},
        {4, "FF FF FF", true, FrameKind::Data, 65535},
        {3, "FF 3F 00", true, FrameKind::BadWide, 0},
        {2, "FF 40", true, FrameKind::BadWide, 0},
        {1, "FF", true, FrameKind::BadWide, 0},
    };
    for (const auto& c : cases) {
        // With wide ids, FF must be followed by two bytes that give at least 64: 3F 00 is 63,
        // which fits the narrow form, and counts as BadWide just like a head cut short. Kinds that
        // name no node report node 0.
        const FrameRoute route = RouteFrame(c.length, FromHex(c.head), c.wideIds);
        EXPECT_EQ(route.kind, c.kind) << c.head;
        EXPECT_EQ(route.node, c.node) << c.head;
    }
    EXPECT_EQ(FrameHeadSize(0xFF, true), 3u);
    EXPECT_EQ(FrameHeadSize(0xFF, false), 1u);
    EXPECT_EQ(FrameHeadSize(5, true), 1u);
}

TEST(FrameCodec, WideIdsInFramesOpenRequestsAndResults) {
    EXPECT_EQ(ToHex(EncodeDataFrame(300, "GET")), "06 00 FF 2C 01 47 45 54");
    EXPECT_EQ(ToHex(EncodeCloseFrame(64)), "03 00 FF 40 00");
    EXPECT_EQ(ToHex(EncodeOpenResult(300, 10024)), "0E 00 00 00 01 02 04 02 2C 01 07 04 28 27 00 00");

    std::string wideOpen;
    AppendField(wideOpen, 4, EncodeInt16(300));
    AppendField(wideOpen, 0, std::string(1, '\0'));
    AppendField(wideOpen, 3, std::string(1, '\0'));
    AppendField(wideOpen, 2, EncodeInt16(80));
    const std::string payload = std::string(1, '\0') + wideOpen;
    std::string error;
    const auto open = ParseOpenRequest(ParseControl(payload, true), true, error);
    ASSERT_TRUE(open) << error;
    EXPECT_EQ(open->node, 300);
    // Without wide ids the relay reads tag 4's first byte, as it always has.
    const ControlMessage narrow = ParseControl(payload);
    // 300 travels as 2C 01, so a reader of one byte gets 0x2C, or 44. Both sides have to agree on
    // wide ids, or a request lands on another node.
    EXPECT_EQ(narrow.node, 0x2C);

    // Each id breaks a rule: 64 in a single byte, 63 in two bytes although one is enough, zero,
    // and an id of three bytes.
    for (const char* badId : {"40", "3F 00", "00 00", "01 02 03"}) {
        std::string fields;
        AppendField(fields, 4, FromHex(badId));
        AppendField(fields, 3, std::string(1, '\0'));
        const ControlMessage control = ParseControl(std::string(1, '\0') + fields, true);
        EXPECT_FALSE(ParseOpenRequest(control, true, error)) << badId;
    }
}

TEST(FrameCodec, ReadsTheOpenRequestAndWritesTheOpenResult) {
    // 14 00 is the length, 20, and is cut off before parsing: ParseControl wants the payload from
    // its leading zero byte on. The address is four plain bytes, and port 80 is 50 00.
    const std::string packet = FromHex("14 00 00 04 01 05 00 01 00 03 01 00 01 04 0A 00 00 01 02 02 50 00");
    const ControlMessage control = ParseControl(packet.substr(2));
    ASSERT_TRUE(control.hasNodeId);
    std::string error;
    auto open = ParseOpenRequest(control, false, error);
    ASSERT_TRUE(open) << error;
    EXPECT_EQ(open->node, 5);
    EXPECT_EQ(open->kind, 0);
    EXPECT_EQ(open->host, "10.0.0.1");
    EXPECT_EQ(open->port, 80);

    EXPECT_EQ(ToHex(EncodeOpenResult(5, 0, "10.0.0.2", 4000)),
              "17 00 00 00 01 02 04 01 05 07 04 00 00 00 00 01 04 0A 00 00 02 02 02 A0 0F");
    const std::string refused = EncodeOpenResult(5, 10061);
    const std::string fields = refused.substr(3);
    EXPECT_EQ(DecodeInt32(FindField(fields, 7)), 10061u);
    EXPECT_EQ(FindField(fields, 1), "");
}

TEST(FrameCodec, RefusesOpenRequestsWithoutIdOrKind) {
    std::string error;
    // The kind is tag 3, so this request fails in spite of its good id 5. The two below have a
    // kind and fail on ids just outside the narrow range of 1 to 63.
    std::string noKind;
    AppendField(noKind, 4, "\x05");
    AppendField(noKind, 0, std::string(1, '\0'));
    EXPECT_FALSE(ParseOpenRequest(ParseControl(std::string(1, '\0') + noKind), false, error));
    std::string idZero;
    AppendField(idZero, 4, std::string(1, '\0'));
    AppendField(idZero, 3, std::string(1, '\0'));
    EXPECT_FALSE(ParseOpenRequest(ParseControl(std::string(1, '\0') + idZero), false, error));
    std::string id64;
    AppendField(id64, 4, "\x40");
    AppendField(id64, 3, std::string(1, '\0'));
    EXPECT_FALSE(ParseOpenRequest(ParseControl(std::string(1, '\0') + id64), false, error));
}

TEST(FrameCodec, DataCloseAndUdpFrames) {
    EXPECT_EQ(ToHex(EncodeDataFrame(5, "GET")), "04 00 05 47 45 54");
    EXPECT_EQ(ToHex(EncodeCloseFrame(5)), "01 00 05");

    // After the length of 14 and node 7, the byte 0A announces ten bytes of fields, six for the
    // address and four for the port; the remaining 78 79 is the datagram. ParseUdpData starts at
    // that 0A, hence substr(3).
    const std::string udpFrame = FromHex("0E 00 07 0A 01 04 0A 00 00 03 02 02 35 00 78 79");
    std::string error;
    auto datagram = ParseUdpData(udpFrame.substr(3), error);
    ASSERT_TRUE(datagram) << error;
    EXPECT_EQ(datagram->host, "10.0.0.3");
    EXPECT_EQ(datagram->port, 53);
    EXPECT_EQ(datagram->data, "xy");
    EXPECT_EQ(EncodeDataFrame(7, EncodeUdpData("10.0.0.3", 53, "xy")), udpFrame);

    EXPECT_FALSE(ParseUdpData(FromHex("0A 01 04 0A 00"), error)) << "header longer than the datagram";
    EXPECT_FALSE(ParseUdpData("", error));
}

TEST(FrameCodec, BindNoticeSkipsItsFirstByte) {
    const std::string notice = EncodeBindNotice("192.168.1.9", 2121);
    EXPECT_EQ(DecodeAddress(FindField(notice, 1, 2)), "192.168.1.9");
    EXPECT_EQ(DecodeInt16(FindField(notice, 2, 2)), 2121);
}

TEST(RelayConfig, RelayListIsAChainReadFromTheTop) {
    const std::string pin = "oucO5je3ITkPXZFYGGsWLIV+I7VBnkD8/d3ZMF0Bj9o=";
    const std::vector<RelayListEntry> entries = {
        {"localhost", 80, "enter.asp", "auto", {true, ""}},
        {"127.0.0.2", 443, "", "B", {true, pin}},
        {"127.0.0.5", 80, "quelout.asp", "fwd", {}},
    };
    std::string level = EncodeRelayList(entries);
    // Each level holds one relay's fields, with the whole rest of the list nested in tag 10.
    // Stepping down has to come last, as it replaces the level the lookups read; after the third
    // entry nothing is left.
    for (const auto& e : entries) {
        EXPECT_EQ(DecodeAddress(FindField(level, 1)), e.host);
        EXPECT_EQ(DecodeInt16(FindField(level, 2)), e.port);
        EXPECT_EQ(FindField(level, 8), e.page);
        EXPECT_EQ(FindField(level, 9), e.display);
        EXPECT_EQ(FindField(level, 11), EncodeRelayTls(e.tls));
        level = FindField(level, 10);
    }
    EXPECT_EQ(level, "");
}

}  // namespace
}  // namespace tarnwix::relay
