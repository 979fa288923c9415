// The channel's shared codec: the capabilities field of the login, node ids
// beyond 63 in frames and in control field tag 4, and the encodings of ids up
// to 63, which must stay what they were before wide ids existed.
#include <gtest/gtest.h>

#include <optional>

#include "Hex.h"
#include "common/ChannelWire.h"
#include "common/FieldList.h"

namespace tarnwix::wire {
namespace {

using test::FromHex;
using test::ToHex;

std::string Header(NodeId node) {
    std::string out(NodeHeaderSize(node), '\0');
    WriteNodeHeader(out.data(), node);
    return out;
}

TEST(ChannelWire, IdsUpTo63AreWrittenAsBeforeAndLargerOnesInTheWideForms) {
    struct Case {
        std::string encoded;
        const char* hex;
    } cases[] = {
        // Ids up to 63: the bytes every peer without wide ids reads.
        {EncodeGrant(5, 65536), "00 04 01 05 00 01 03 08 04 00 00 01 00"},
        {EncodeEndOfData(63), "00 04 01 3F 00 01 04"},
        {EncodeNodeIdField(1), "01"},
        {EncodeNodeIdField(63), "3F"},
        {Header(1), "01"},
        {Header(63), "3F"},
        // Beyond: two bytes little-endian, behind the wide mark in frames.
        {EncodeNodeIdField(64), "40 00"},
        {EncodeNodeIdField(65535), "FF FF"},
        {Header(64), "FF 40 00"},
        {Header(300), "FF 2C 01"},
        {EncodeGrant(300, 1), "00 04 02 2C 01 00 01 03 08 04 01 00 00 00"},
        {EncodeEndOfData(65535), "00 04 02 FF FF 00 01 04"},
    };
    for (const auto& c : cases) EXPECT_EQ(ToHex(c.encoded), c.hex);
    EXPECT_EQ(MaxNodeFrameData(63), MaxFrameData);
    EXPECT_EQ(MaxNodeFrameData(64), MaxWideFrameData);
}

TEST(ChannelWire, NodeIdFieldsAreReadOnlyInTheFormTheLoginAgreedOn) {
    struct Case {
        const char* hex;
        NodeId narrow;  // read without wide ids
        NodeId wide;    // read with them
    } cases[] = {
        {"", 0, 0},       {"00", 0, 0},        {"01", 1, 1},    {"3F", 63, 63},
        {"40", 0, 0},     {"FF", 0, 0},  // one byte above 63 is no id in either form
        {"40 00", 0, 64}, {"FF FF", 0, 65535}, {"3F 00", 0, 0}, {"01 00", 0, 0},  // the wide form of an id up to 63
        {"00 00", 0, 0},  {"01 02 03", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseNodeIdField(FromHex(c.hex), false), c.narrow) << c.hex;
        EXPECT_EQ(ParseNodeIdField(FromHex(c.hex), true), c.wide) << c.hex;
    }
}

TEST(ChannelWire, NodeFramesSplitIntoIdAndData) {
    struct Case {
        const char* hex;
        bool wideIds;
        std::optional<NodeId> node;  // nullopt: no node frame
        const char* data;
    } cases[] = {
        {"05", false, 5, ""},
        {"05 41 42", false, 5, "AB"},
        {"3F 41", true, 63, "A"},
        {"FF 40 00", true, 64, ""},
        {"FF 40 00 41 42", true, 64, "AB"},
        {"FF FF FF 41", true, 65535, "A"},
        {"", true, std::nullopt, ""},
        {"00 04 01 05", true, std::nullopt, ""},  // a control frame
        {"40 41", true, std::nullopt, ""},        // no id, in either form
        {"FE", true, std::nullopt, ""},
        {"FF 40 00 41", false, std::nullopt, ""},  // wide ids are off
        {"FF 3F 00 41", true, std::nullopt, ""},   // the wide form of 63
        {"FF 00 00", true, std::nullopt, ""},
        {"FF 40", true, std::nullopt, ""},  // cut short
        {"FF", true, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const std::string payload = FromHex(c.hex);
        const auto frame = ParseNodeFrame(payload, c.wideIds);
        ASSERT_EQ(frame.has_value(), c.node.has_value()) << c.hex;
        if (!frame) continue;
        EXPECT_EQ(frame->node, *c.node) << c.hex;
        EXPECT_EQ(frame->data, c.data) << c.hex;
    }
}

TEST(ChannelWire, EveryIdRoundTripsThroughFramesAndFlowMessages) {
    for (const NodeId node : {NodeId(1), NodeId(63), NodeId(64), NodeId(255), NodeId(256), NodeId(65535)}) {
        const bool wide = node > MaxNodeId;
        const std::string data(MaxNodeFrameData(node), 'd');
        const std::string payload = Header(node) + data;
        ASSERT_EQ(payload.size(), MaxPayload) << node;
        const auto frame = ParseNodeFrame(payload, true);
        ASSERT_TRUE(frame) << node;
        EXPECT_EQ(frame->node, node);
        EXPECT_EQ(frame->data, data) << node;
        EXPECT_EQ(ParseNodeFrame(payload, false).has_value(), !wide) << node;
        EXPECT_EQ(ParseNodeIdField(EncodeNodeIdField(node), true), node);

        const auto grant = ParseFlowMessage(EncodeGrant(node, 4096), true);
        ASSERT_TRUE(grant) << node;
        EXPECT_EQ(grant->type, msg::Grant);
        EXPECT_EQ(grant->node, node);
        EXPECT_EQ(grant->bytes, 4096u);
        const auto end = ParseFlowMessage(EncodeEndOfData(node), true);
        ASSERT_TRUE(end) << node;
        EXPECT_EQ(end->node, node);
        // Without wide ids a wide id in tag 4 makes the message none.
        EXPECT_EQ(ParseFlowMessage(EncodeGrant(node, 4096)).has_value(), !wide) << node;
        EXPECT_EQ(ParseFlowMessage(EncodeEndOfData(node)).has_value(), !wide) << node;
    }
}

TEST(ChannelWire, CapabilitiesAreABitSetBehindItsLengthThenParameters) {
    EXPECT_EQ(ToHex(EncodeCapabilityOffer({.wideNodeIds = true})), "01 01");
    EXPECT_EQ(ToHex(EncodeCapabilityOffer({})), "00");
    EXPECT_EQ(ToHex(EncodeCapabilityAnswer({.wideNodeIds = true, .maxNodes = 16384})), "01 01 00 40");
    EXPECT_EQ(ToHex(EncodeCapabilityAnswer({})), "00");

    struct Case {
        const char* hex;
        std::optional<bool> wide;  // nullopt: malformed
        std::uint16_t maxNodes = 0;
    };
    const Case offers[] = {
        {"01 01", true},
        {"00", false},
        {"01 00", false},
        {"02 01 00", true},        // a trailing zero byte left in
        {"01 81", true},           // an unknown bit
        {"02 01 80 AA BB", true},  // an unknown bit with its parameter
        {"02 00 01 AA", false},
        {"", std::nullopt},
        {"02 01", std::nullopt},     // the bit set cut short
        {"01 01 AA", std::nullopt},  // a parameter nobody asked for
        {"00 AA", std::nullopt},
    };
    for (const auto& c : offers) {
        const auto offer = ParseCapabilityOffer(FromHex(c.hex));
        ASSERT_EQ(offer.has_value(), c.wide.has_value()) << c.hex;
        if (!offer) continue;
        EXPECT_EQ(offer->wideNodeIds, *c.wide) << c.hex;
    }
    const Case answers[] = {
        {"01 01 00 40", true, 16384},  {"01 01 3F 00", true, 63},
        {"01 01 FF FF", true, 65535},  {"00", false},
        {"01 01 3E 00", std::nullopt},                                    // fewer than 63 ids
        {"01 01 00", std::nullopt},                                       // the limit cut short
        {"01 01", std::nullopt},       {"01 01 00 40 00", std::nullopt},  // bytes left over
        {"01 81 00 40", std::nullopt},                                    // a bit the client does not know
        {"02 00 01", std::nullopt},    {"", std::nullopt},
    };
    for (const auto& c : answers) {
        const auto answer = ParseCapabilityAnswer(FromHex(c.hex));
        ASSERT_EQ(answer.has_value(), c.wide.has_value()) << c.hex;
        if (!answer) continue;
        EXPECT_EQ(answer->wideNodeIds, *c.wide) << c.hex;
        EXPECT_EQ(answer->maxNodes, c.maxNodes) << c.hex;
    }
    for (const std::uint16_t limit : {std::uint16_t(63), std::uint16_t(16384), std::uint16_t(65535)}) {
        const auto back = ParseCapabilityAnswer(EncodeCapabilityAnswer({.wideNodeIds = true, .maxNodes = limit}));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->maxNodes, limit);
    }
}

// Liveness (bit 2) has no offer parameter and answers its idle time in one
// byte; growing windows (bit 3) carries each side's largest window. Both
// follow the earlier capabilities' parameters.
TEST(ChannelWire, LivenessAndGrowingWindowsTravelInBitOrder) {
    EXPECT_EQ(ToHex(EncodeCapabilityOffer({.liveness = true, .growingWindows = true, .largestWindow = 0x01000000})),
              "01 0C 00 00 00 01");
    EXPECT_EQ(ToHex(EncodeCapabilityAnswer(
                  {.wideNodeIds = true, .maxNodes = 63, .liveness = true, .idleSeconds = 15, .growingWindows = true,
                   .largestWindow = 0x00100000})),
              "01 0D 3F 00 0F 00 00 10 00");
    struct Case {
        const char* hex;
        bool valid;
        bool liveness = false;
        std::uint8_t idle = 0;
        std::uint32_t largest = 0;
    };
    const Case offers[] = {
        {"01 04", true, true},
        {"01 08 00 00 10 00", true, false, 0, 0x00100000},
        {"01 08 00 00 00 01", true, false, 0, 0x01000000},
        {"01 08 00 FF 00 00", false},  // below the smallest window
        {"01 08 00 00 00 02", false},  // above the largest
        {"01 08 00 00 10", false},     // cut short
    };
    for (const auto& c : offers) {
        const auto offer = ParseCapabilityOffer(FromHex(c.hex));
        ASSERT_EQ(offer.has_value(), c.valid) << c.hex;
        if (!offer) continue;
        EXPECT_EQ(offer->liveness, c.liveness) << c.hex;
        EXPECT_EQ(offer->growingWindows, c.largest != 0) << c.hex;
        EXPECT_EQ(offer->largestWindow, c.largest) << c.hex;
    }
    const Case answers[] = {
        {"01 04 0F", true, true, 15},
        {"01 0C FF 00 00 10 00", true, true, 255, 0x00100000},
        {"01 04 00", false},  // no idle time
        {"01 04", false},
        {"01 0C 0F 00 00 10", false},
    };
    for (const auto& c : answers) {
        const auto answer = ParseCapabilityAnswer(FromHex(c.hex));
        ASSERT_EQ(answer.has_value(), c.valid) << c.hex;
        if (!answer) continue;
        EXPECT_EQ(answer->liveness, c.liveness) << c.hex;
        EXPECT_EQ(answer->idleSeconds, c.idle) << c.hex;
        EXPECT_EQ(answer->largestWindow, c.largest) << c.hex;
    }
    // The relay's probe and the client's answer carry a token like an echo,
    // under their own types; neither is taken for the other or for an echo.
    const std::string probe = EncodeProbe(msg::Probe, 0x01020304);
    EXPECT_EQ(ParseProbe(probe, msg::Probe), 0x01020304u);
    EXPECT_FALSE(ParseProbe(probe, msg::ProbeAnswer));
    EXPECT_FALSE(ParseEcho(probe));
    EXPECT_EQ(ParseProbe(EncodeEcho(7), msg::Echo), 7u);
}

// Owner proof (bit 1) carries a length byte and the proof both ways: an offer
// may hold none yet, an answer always brings one; its parameter follows wide
// node ids' and comes before any unknown capability's.
TEST(ChannelWire, OwnerProofTravelsBehindItsLengthInBitOrder) {
    EXPECT_EQ(ToHex(EncodeCapabilityOffer({.ownerProof = true})), "01 02 00");
    EXPECT_EQ(ToHex(EncodeCapabilityOffer({.wideNodeIds = true, .ownerProof = true, .proof = "AB"})), "01 03 02 41 42");
    EXPECT_EQ(ToHex(EncodeCapabilityAnswer({.wideNodeIds = true, .maxNodes = 63, .ownerProof = true, .proof = "AB"})),
              "01 03 3F 00 02 41 42");
    struct Case {
        const char* hex;
        std::optional<std::string> proof;  // nullopt: malformed
        bool wide = false;
    };
    const std::string longest(MaxOwnerProof, 'x');
    const Case offers[] = {
        {"01 02 00", ""},
        {"01 03 02 41 42", "AB", true},
        {"02 02 80 01 41 AA BB", "A"},  // bit 15 is unknown: its parameter follows
        {"01 02", std::nullopt},     // the parameter missing
        {"01 02 02 41", std::nullopt},
        {"01 02 21", std::nullopt},  // longer than any proof
        {"01 02 01 41 AA", std::nullopt},
    };
    for (const auto& c : offers) {
        const auto offer = ParseCapabilityOffer(FromHex(c.hex));
        ASSERT_EQ(offer.has_value(), c.proof.has_value()) << c.hex;
        if (!offer) continue;
        EXPECT_TRUE(offer->ownerProof) << c.hex;
        EXPECT_EQ(offer->proof, *c.proof) << c.hex;
        EXPECT_EQ(offer->wideNodeIds, c.wide) << c.hex;
    }
    const Case answers[] = {
        {"01 02 02 41 42", "AB"},
        {"01 03 3F 00 01 41", "A", true},
        {"01 02 00", std::nullopt},           // an answer without a proof
        {"01 03 01 41 3F 00", std::nullopt},  // out of bit order
        {"01 02 02 41", std::nullopt},
        {"01 02 01 41 00", std::nullopt},
    };
    for (const auto& c : answers) {
        const auto answer = ParseCapabilityAnswer(FromHex(c.hex));
        ASSERT_EQ(answer.has_value(), c.proof.has_value()) << c.hex;
        if (!answer) continue;
        EXPECT_TRUE(answer->ownerProof) << c.hex;
        EXPECT_EQ(answer->proof, *c.proof) << c.hex;
        EXPECT_EQ(answer->wideNodeIds, c.wide) << c.hex;
    }
    const auto back = ParseCapabilityAnswer(EncodeCapabilityAnswer({.ownerProof = true, .proof = longest}));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->proof, longest);
}

}  // namespace
}  // namespace tarnwix::wire
