/*
 * Checks the byte form of field lists: a field is a tag byte, a length and a value, fields follow
 * one another in one string, and WrapField turns a whole list into the value of an outer field.
 * Lists are built with AppendField, compared as spaced hex through ToHex and read back with
 * FindField, whose start position counts from 1. The integer and address encoders supply values,
 * and SetPacketLength fills the two bytes kept free in front of a packet.
 */
#include <gtest/gtest.h>

#include "Hex.h"
#include "common/ECodeException.h"
#include "common/ErrorLog.h"
#include "common/FieldList.h"

namespace tarnwix {
namespace {

using test::FromHex;
using test::ToHex;

TEST(FieldList, WorkedExample) {
    std::string list;
    AppendField(list, 1, "abc");
    EXPECT_EQ(ToHex(list), "01 03 61 62 63");
    AppendField(list, 2, EncodeInt16(1080));
    EXPECT_EQ(ToHex(list), "01 03 61 62 63 02 02 38 04");
    WrapField(list, 4);
    EXPECT_EQ(ToHex(list), "04 09 01 03 61 62 63 02 02 38 04");

    EXPECT_EQ(ToHex(FindField(list, 4, 1)), "01 03 61 62 63 02 02 38 04");
    EXPECT_EQ(FindField(list, 2, 1), "");  // the scan steps over the outer field
    // Position 3 is the first byte inside the outer field, past 04 and 09. The scan from there
    // steps over 01 03 61 62 63 and finds tag 2.
    EXPECT_EQ(ToHex(FindField(list, 2, 3)), "38 04");
    EXPECT_EQ(DecodeInt16(FindField(list, 2, 3)), 1080);

    // The two bytes must be there before the length is set. The length is written low byte first
    // and does not count itself: the list has 11 bytes, hence 0B 00.
    std::string packet(2, '\0');
    packet += list;
    SetPacketLength(packet);
    EXPECT_EQ(ToHex(packet), "0B 00 04 09 01 03 61 62 63 02 02 38 04");
}

TEST(FieldList, ShortAndLongFormBoundary) {
    struct Case {
        std::size_t length;
        std::string header;
    } cases[] = {{0, "09 00"}, {239, "09 EF"}, {240, "09 FF F0 00"}, {300, "09 FF 2C 01"}, {65535, "09 FF FF FF"}};
    for (const Case& c : cases) {
        std::string list;
        const std::string value(c.length, 'x');
        AppendField(list, 9, value);
        // Up to 239 (EF) the length fits in one byte. From 240 on, FF and a two-byte length follow
        // the tag, low byte first, so 300 (0x012C) gives FF 2C 01.
        const std::size_t headerSize = c.length < 240 ? 2 : 4;
        EXPECT_EQ(ToHex(list.substr(0, headerSize)), c.header) << c.length;
        EXPECT_EQ(list.size(), headerSize + c.length);
        EXPECT_EQ(FindField(list, 9), value) << c.length;

        std::string wrapped = value;
        WrapField(wrapped, 9);
        EXPECT_EQ(wrapped, list) << c.length;
    }
}

TEST(FieldList, ValueOverLimitIsCutToLimit) {
    std::string list;
    // 65535 is the most that two length bytes can hold. Without the cut, 70000 would wrap round to
    // 4464 and the rest of the value would be read as fields.
    AppendField(list, 7, std::string(70000, 'y'));
    EXPECT_EQ(list.size(), 4u + 65535u);
    EXPECT_EQ(FindField(list, 7).size(), 65535u);
}

TEST(FieldList, EveryMarkerF0ToFFReadsAsLongForm) {
    for (int marker = 0xF0; marker <= 0xFF; ++marker) {
        std::string list = FromHex("05");
        list += static_cast<char>(marker);
        // The second field, "z", is found only if the scan stepped over the two length bytes 03 00
        // and the three value bytes correctly.
        list += FromHex("03 00 61 62 63 06 01 7A");
        EXPECT_EQ(FindField(list, 5), "abc") << marker;
        EXPECT_EQ(FindField(list, 6), "z") << marker;
    }
}

// Damaged input gives an empty or shortened value, not an error: 01 05 41 42 claims five bytes but
// has two, so "AB" comes back.
TEST(FieldList, FindFieldOnMalformedOrShortInput) {
    struct Case {
        const char* name;
        std::string list;
        std::uint8_t tag;
        std::size_t start;
        std::string expected;
    } cases[] = {
        {"empty list", "", 1, 1, ""},
        {"start at last byte", FromHex("01 00 02"), 2, 3, ""},
        {"start past end", FromHex("01 01 41"), 1, 9, ""},
        {"start 0 counts as 1", FromHex("01 01 41"), 1, 0, "A"},
        {"length past end is clipped", FromHex("01 05 41 42"), 1, 1, "AB"},
        {"long length past end is clipped", FromHex("01 FF 00 10 41"), 1, 1, "A"},
        {"truncated long length", FromHex("01 FF 05"), 1, 1, ""},
        {"only tag and marker", FromHex("01 FF"), 1, 1, ""},
        {"value starts past end", FromHex("02 05 03"), 3, 1, ""},
        {"first of two", FromHex("01 01 41 01 01 42"), 1, 1, "A"},
        {"first at or after start", FromHex("01 01 41 01 01 42"), 1, 4, "B"},
        {"empty value", FromHex("03 00 04 01 41"), 3, 1, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(FindField(c.list, c.tag, c.start), c.expected) << c.name;
}

TEST(FieldList, WrapOfEmptyList) {
    std::string list;
    WrapField(list, 10);
    EXPECT_EQ(ToHex(list), "0A 00");
}

TEST(FieldList, IntegerForms) {
    EXPECT_EQ(ToHex(EncodeInt16(0x1234)), "34 12");
    // The decoders differ on wrong sizes. DecodeInt16 needs two bytes and ignores what follows,
    // while DecodeInt32 gives 0 unless there are exactly four.
    EXPECT_EQ(DecodeInt16(FromHex("FF")), 0);
    EXPECT_EQ(DecodeInt16(FromHex("FF FF")), 65535);
    EXPECT_EQ(DecodeInt16(FromHex("38 04 99")), 1080);
    EXPECT_EQ(ToHex(EncodeInt32(0x01020304)), "04 03 02 01");
    EXPECT_EQ(DecodeInt32(FromHex("04 03 02 01")), 0x01020304u);
    EXPECT_EQ(DecodeInt32(FromHex("04 03 02 01 00")), 0u);
    EXPECT_EQ(DecodeInt32(FromHex("04 03 02")), 0u);
}

TEST(FieldList, AddressForms) {
    struct Case {
        std::string host;
        std::string encoded;  // hex
    } cases[] = {
        {"10.0.0.1", "0A 00 00 01"},
        {"127.0.0.1", "7F 00 00 01"},
        {"myhost", ToHex("myhost")},
        {"1host", ToHex("1host")},
        {"255.255.255.255", ToHex("255.255.255.255")},
        {"", ""},
        {"10.1", "0A 00 00 01"},  // classic rules: the last part fills the rest
    };
    for (const Case& c : cases) EXPECT_EQ(ToHex(EncodeAddress(c.host)), c.encoded) << c.host;

    std::string list;
    AppendField(list, 1, EncodeAddress("127.0.0.1"));
    EXPECT_EQ(ToHex(list), "01 04 7F 00 00 01");
    EXPECT_EQ(DecodeAddress(FromHex("7F 00 00 01")), "127.0.0.1");
    // Four bytes are read as an address even when they are letters; the six of "myhost" stay a
    // name.
    EXPECT_EQ(DecodeAddress("wxyz"), "119.120.121.122");
    EXPECT_EQ(DecodeAddress("myhost"), "myhost");
}

TEST(Packet, LengthLimit) {
    // The longest packet accepted, counting its two length bytes: 65519 (0xFFEF) is written as EF
    // FF.
    std::string packet(65521, 'p');
    SetPacketLength(packet);
    EXPECT_EQ(ToHex(packet.substr(0, 2)), "EF FF");

    std::string tooLong(65522, 'p');
    try {
        SetPacketLength(tooLong);
        FAIL() << "no exception";
    } catch (const ECodeException& e) {
        EXPECT_EQ(e.Code(), -996);
        EXPECT_NE(std::string(e.what()).find("Data Size large than 64K!"), std::string::npos);
        EXPECT_EQ(ReadLastError(), e.what());
    }
    // The refusal must come before anything is written, so the packet still holds its first two
    // bytes.
    EXPECT_EQ(tooLong, std::string(65522, 'p'));
}

}  // namespace
}  // namespace tarnwix
