/*
 * Pins the channel protocol to exact bytes, so a changed tag, field order or length breaks a
 * literal hex vector here. Builders run forwards and their output is compared as hex; parsers run
 * on bodies assembled with AppendField, on raw bytes from Unhex or on the encoders' own output.
 * Fields are a tag byte, a length byte and the value, with numbers low byte first. The tests need
 * no relay and share no state.
 */
#include "channel/ChannelProtocol.h"

#include <gtest/gtest.h>

#include "ScriptedRelay.h"
#include "common/FieldList.h"

namespace tarnwix {
namespace {

using test::Hex;
using test::Unhex;

TEST(ChannelProtocol, FullLoginForAccountAbcIsTheTwentyByteVector) {
    std::string request = BuildLoginRequest(BuildLoginBody("", "abc", "", 1717));
    // After 03 comes the body length, 0x12 = 18, which makes twenty bytes in all. The empty
    // password still travels, as 06 00, and 1717 is 0x06B5, sent as B5 06.
    EXPECT_EQ(Hex(request), "03 12 05 03 61 62 63 06 00 03 01 00 0B 02 4B 06 02 02 B5 06");
}

TEST(ChannelProtocol, TicketLoginCarriesOnlyTheTicketAndPasswordsTravelAsBase64) {
    // With a ticket, the account, the password and even 1717 are left out: the body is field 12
    // alone, 2 + 2 bytes.
    EXPECT_EQ(Hex(BuildLoginRequest(BuildLoginBody("tk", "abc", "pw", 1717))), "03 04 0C 02 74 6B");
    std::string body = BuildLoginBody("", "a", "abc", 0);
    EXPECT_EQ(FindField(body, 6), "YWJj");
    EXPECT_EQ(DecodeInt16(FindField(body, 2)), 0);
}

TEST(ChannelProtocol, TheFlowControlOfferFollowsEveryOtherLoginField) {
    // A relay that reads by tag finds the same values and ignores tag 14.
    EXPECT_EQ(Hex(BuildLoginRequest(BuildLoginBody("", "abc", "", 1717, 512 * 1024))),
              "03 18 05 03 61 62 63 06 00 03 01 00 0B 02 4B 06 02 02 B5 06 0E 04 00 00 08 00");
    EXPECT_EQ(Hex(BuildLoginRequest(BuildLoginBody("tk", "", "", 0, 65536))), "03 0A 0C 02 74 6B 0E 04 00 00 01 00");
    // The reply's window switches flow control on only when it is in range.
    std::string reply;
    AppendField(reply, 14, EncodeInt32(1 << 20));
    EXPECT_EQ(ParseLoginReply(reply).flowWindow, 1u << 20);
    // Zero, 1 KiB and 64 MiB all read as no window at all; an out-of-range value is not clamped to
    // a usable one.
    for (std::uint32_t bad : {0u, 1024u, 64u << 20}) {
        std::string out;
        AppendField(out, 14, EncodeInt32(bad));
        EXPECT_FALSE(ParseLoginReply(out).flowWindow) << bad;
    }
    EXPECT_FALSE(ParseLoginReply("").flowWindow);
}

TEST(ChannelProtocol, FlowControlMessagesRoundTripAndRefuseWhatIsNoneOfThem) {
    // The leading 00 marks a control frame. Tag 4 carries the node, tag 0 the message type (3
    // here, 4 for the end of data) and tag 8 the granted bytes.
    EXPECT_EQ(Hex(wire::EncodeGrant(5, 65536)), "00 04 01 05 00 01 03 08 04 00 00 01 00");
    EXPECT_EQ(Hex(wire::EncodeEndOfData(63)), "00 04 01 3F 00 01 04");
    auto grant = wire::ParseFlowMessage(wire::EncodeGrant(5, 65536));
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->type, wire::msg::Grant);
    EXPECT_EQ(grant->node, 5);
    EXPECT_EQ(grant->bytes, 65536u);
    auto end = wire::ParseFlowMessage(wire::EncodeEndOfData(63));
    ASSERT_TRUE(end);
    EXPECT_EQ(end->type, wire::msg::EndOfData);
    // Routing still finds the node of either message.
    EXPECT_EQ(FrameNodeId(wire::EncodeGrant(9, 1)), 9);
    EXPECT_FALSE(wire::ParseFlowMessage(wire::EncodeGrant(5, 0)));   // a grant of nothing
    EXPECT_FALSE(wire::ParseFlowMessage(wire::EncodeGrant(64, 1)));  // no such node
    // This is a well-formed control frame for node 5, so only its message type can rule it out.
    EXPECT_FALSE(wire::ParseFlowMessage(std::string(1, '\0') + BuildOpenRequest(5, 0, "h", 1)));
    EXPECT_FALSE(wire::ParseFlowMessage(""));
}

TEST(ChannelProtocol, TheEchoOfferIsTheLastLoginFieldAndEchoesBelongToNoNode) {
    EXPECT_EQ(Hex(BuildLoginRequest(BuildLoginBody("tk", "", "", 0, 65536, true))),
              "03 0D 0C 02 74 6B 0E 04 00 00 01 00 0F 01 01");
    std::string reply;
    AppendField(reply, 15, std::string(1, '\x01'));
    EXPECT_TRUE(ParseLoginReply(reply).echo);
    EXPECT_FALSE(ParseLoginReply("").echo);
    std::string otherValue;
    // Presence of tag 15 is not enough: the single byte 01 agrees to echoes, other text does not.
    AppendField(otherValue, 15, "yes");
    EXPECT_FALSE(ParseLoginReply(otherValue).echo);

    EXPECT_EQ(Hex(wire::EncodeEcho(0x01020304)), "00 00 01 05 08 04 04 03 02 01");
    EXPECT_EQ(wire::ParseEcho(wire::EncodeEcho(7)), 7u);
    // Neither an echo with a node, nor another message, nor a cut token.
    std::string withNode = wire::EncodeEcho(7);
    AppendField(withNode, 4, std::string(1, '\x05'));
    EXPECT_FALSE(wire::ParseEcho(withNode));
    EXPECT_FALSE(wire::ParseEcho(wire::EncodeEndOfData(5)));
    // The whole echo is ten bytes; cutting it to eight leaves a token that declares four bytes but
    // has two.
    EXPECT_FALSE(wire::ParseEcho(wire::EncodeEcho(7).substr(0, 8)));
    EXPECT_FALSE(wire::ParseEcho(""));
}

TEST(ChannelProtocol, LoginReplyFieldsAndDefaults) {
    LoginReply empty = ParseLoginReply("");
    EXPECT_EQ(empty.status, 0);
    EXPECT_TRUE(empty.ticket.empty());
    EXPECT_FALSE(empty.memberLevel.has_value());

    std::string body;
    AppendField(body, 7, EncodeInt16(401));
    AppendField(body, 13, "bad account");
    // The level comes from the first byte alone: 0xC8 is 200, while both bytes read as a number
    // would give 456.
    AppendField(body, 5, std::string("\xC8\x01", 2));
    AppendField(body, 9, "notice");
    LoginReply reply = ParseLoginReply(body);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.failureText, "bad account");
    EXPECT_EQ(reply.memberLevel, 200);
    EXPECT_EQ(reply.notice, "notice");
}

TEST(ChannelProtocol, ReplyLengthShortAndLongForm) {
    EXPECT_EQ(ReplyShortLength(Unhex("07 F0")), 240u);  // only 0xFF marks the long form
    EXPECT_FALSE(ReplyShortLength(Unhex("07 FF")).has_value());
    // Low byte first: 0x2C + 0x01 * 256 = 300.
    EXPECT_EQ(ReplyLongLength(Unhex("2C 01")), 300u);
}

TEST(ChannelProtocol, OpenRequestOpenResultAndFramesMatchTheWire) {
    // PacketOf puts a two-byte length in front that does not count itself: 0x14 is the 20 payload
    // bytes.
    EXPECT_EQ(Hex(PacketOf(std::string(1, '\0') + BuildOpenRequest(5, nodekind::Connect, "10.0.0.1", 80))),
              "14 00 00 04 01 05 00 01 00 03 01 00 01 04 0A 00 00 01 02 02 50 00");

    // The type precedes the node here, the reverse of the open request, so FrameNodeId must search
    // by tag and not by position.
    std::string result = Unhex("00 00 01 02 04 01 05 07 04 00 00 00 00 01 04 0A 00 00 02 02 02 A0 0F");
    EXPECT_EQ(Hex(PacketOf(result)),
              "17 00 00 00 01 02 04 01 05 07 04 00 00 00 00 01 04 0A 00 00 02 02 02 A0 0F");
    EXPECT_EQ(FrameNodeId(result), 5);
    OpenResult open = ParseOpenResult(result);
    EXPECT_EQ(open.messageType, 2);
    EXPECT_EQ(open.code, 0);
    EXPECT_EQ(open.host, "10.0.0.2");
    EXPECT_EQ(open.port, 4000);

    EXPECT_EQ(Hex(PacketOf("\x05GET")), "04 00 05 47 45 54");
    EXPECT_EQ(Hex(PacketOf("\x05")), "01 00 05");
    // Built by count because the literal "\0" would convert to an empty string.
    EXPECT_EQ(Hex(PacketOf(std::string(1, '\0'))), "01 00 00");

    // A datagram "xy" to 10.0.0.3:53 over node 7.
    std::string address;
    AppendField(address, 1, EncodeAddress("10.0.0.3"));
    AppendField(address, 2, EncodeInt16(53));
    // The address block is 6 + 4 = 10 bytes, so its length byte is 0A, and the data follows
    // without a length of its own.
    std::string datagram = std::string(1, static_cast<char>(address.size())) + address + "xy";
    EXPECT_EQ(Hex(PacketOf("\x07" + datagram)), "0E 00 07 0A 01 04 0A 00 00 03 02 02 35 00 78 79");
}

TEST(ChannelProtocol, FrameNodeIdRouting) {
    // A nonzero first byte is itself the node; after a zero the node comes from tag 4. "\x07"
    // "data" is split because d and a would be read as further hex digits.
    struct Case {
        std::string payload;
        std::optional<std::uint8_t> id;
    } cases[] = {
        {"", std::nullopt},
        {"\x07", 7},
        {"\x07" "data", 7},
        {Unhex("00 01 01 02"), std::nullopt},  // control frame without tag 4
        {Unhex("00 04 01 09 00 01 02"), 9},
        {Unhex("00 04 00"), std::nullopt},      // tag 4 present but empty
    };
    for (const auto& c : cases) EXPECT_EQ(FrameNodeId(c.payload), c.id) << Hex(c.payload);
}

}  // namespace
}  // namespace tarnwix
