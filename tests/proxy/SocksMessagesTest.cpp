/*
 * Checks the SOCKS message functions on byte strings built by hand, without a socket. The
 * measuring functions tell where a message ends in a growing buffer, or answer kNeedMore; the
 * parsing functions then take the message apart and mark what they cannot read in their result.
 * The last test compares complete replies byte for byte.
 */
#include <gtest/gtest.h>

#include "proxy/SocksMessages.h"

namespace tarnwix {
namespace {

// Takes numbers and characters mixed, and keeps zero bytes, at which a string built from a plain
// literal would end. The cast lets values above 127, such as 0xBE, through.
std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

// Each message measured as it arrives byte by byte: incomplete until its last
// byte, then exactly its own length, whatever follows it.
void ExpectMeasuredWhole(MessageLength (*measure)(std::string_view), const std::string& message) {
    // Starts with the empty prefix, so a measuring function must also cope with no data at all.
    for (std::size_t n = 0; n < message.size(); ++n) {
        EXPECT_EQ(measure(std::string_view(message).substr(0, n)), kNeedMore) << "prefix " << n;
    }
    EXPECT_EQ(measure(message), message.size());
    EXPECT_EQ(measure(message + "surplus"), message.size());
}

TEST(SocksMessages, MeasuresMessagesArrivingInPieces) {
    ExpectMeasuredWhole(MeasureSocksFirst, B({4, 1, 0, 0x50, 10, 0, 0, 1, 'u', 0}));
    ExpectMeasuredWhole(MeasureSocksFirst, B({4, 1, 0, 0x50, 0, 0, 0, 1, 'u', 0, 'a', '.', 'b', 0}));
    ExpectMeasuredWhole(MeasureSocksFirst, B({5, 2, 0, 2}));
    ExpectMeasuredWhole(MeasureSocks5Request, B({5, 1, 0, 1, 10, 0, 0, 1, 0, 80}));
    ExpectMeasuredWhole(MeasureSocks5Request, B({5, 1, 0, 3, 3, 'a', '.', 'b', 0, 80}));
    // Two length-prefixed fields after the version byte: 1 + (1 + 1) + (1 + 2) = 6 bytes. The same
    // function must also measure the ordinary request on the next line.
    ExpectMeasuredWhole(MeasureAuthOrRequest, B({1, 1, 'u', 2, 'p', 'w'}));
    ExpectMeasuredWhole(MeasureAuthOrRequest, B({5, 1, 0, 1, 10, 0, 0, 1, 0, 80}));
}

TEST(SocksMessages, ForeignFirstByteAndUnknownAtypAreCompleteAsTheyStand) {
    // The first byte is neither 4 nor 5, so no length can be worked out and all 14 characters
    // count as the message.
    EXPECT_EQ(MeasureSocksFirst("GET / HTTP/1.1"), 14u);
    EXPECT_EQ(MeasureSocks5Request(B({5, 1, 0, 9, 1})), 5u);
    EXPECT_EQ(MeasureSocks5Request(B({5, 1, 0, 4})), kNeedMore);  // IPv6: read it whole, then refuse it
}

TEST(SocksMessages, RequestAddress) {
    // The length is the number of bytes the request takes up, or -1 when it is unreadable. For
    // example.org that is 4 + 1 + 11 + 2 = 18, and its port bytes 1 and 187 give 256 + 187 = 443.
    // The IPv6 request is complete at 22 bytes and still gives -1.
    struct Case {
        std::string data;
        std::string host;
        int port;
        int length;
    } cases[] = {
        {B({5, 1, 0, 1, 10, 0, 0, 1, 0, 80}), "10.0.0.1", 80, 10},
        {B({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), "", 0, 10},
        {B({5, 1, 0, 3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g', 1, 187}), "example.org", 443, 18},
        {B({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}), "", 0, -1},
        {B({5, 1, 0, 1, 10, 0, 0}), "", 0, -1},
        // A name length that points past the data is unreadable, never read beyond.
        {B({5, 1, 0, 3, 200, 'a', 'b', 'c', 0, 80}), "", 0, -1},
        {B({5, 1, 0, 3, 3, 'a', 'b', 'c', 0}), "", 0, -1},
    };
    for (const Case& c : cases) {
        const RequestAddress r = ParseRequestAddress(c.data);
        EXPECT_EQ(r.length, c.length);
        // Host and port are compared for readable requests only.
        if (c.length > 0) {
            EXPECT_EQ(r.host, c.host);
            EXPECT_EQ(r.port, c.port);
        }
    }
}

TEST(SocksMessages, Socks4Request) {
    // In SOCKS4 the port stands before the address: 0 and 0x50 give 80.
    Socks4Request r = ParseSocks4Request(B({4, 1, 0, 0x50, 10, 0, 0, 1, 'u', 0}));
    EXPECT_TRUE(r.readable);
    EXPECT_EQ(r.command, 1);
    EXPECT_EQ(r.host, "10.0.0.1");
    EXPECT_EQ(r.port, 80);

    r = ParseSocks4Request(B({4, 1, 0, 0x50, 0, 0, 0, 1, 'u', 0, 'e', 'x', '.', 'o', 'r', 'g', 0}));
    EXPECT_TRUE(r.readable);
    EXPECT_EQ(r.host, "ex.org");

    // 0.0.0.0 is plain SOCKS4 to that address, not SOCKS4a.
    r = ParseSocks4Request(B({4, 1, 0, 0x50, 0, 0, 0, 0, 0}));
    EXPECT_EQ(r.host, "0.0.0.0");

    // SOCKS4a whose USERID terminator is the last byte: no host name.
    EXPECT_FALSE(ParseSocks4Request(B({4, 1, 0, 0x50, 0, 0, 0, 1, 'u', 0})).readable);
}

TEST(SocksMessages, GreetingAndSubNegotiation) {
    EXPECT_TRUE(ParseSocks5Greeting(B({5, 1, 0})).noAuth);
    const Socks5Greeting both = ParseSocks5Greeting(B({5, 2, 0, 2}));
    EXPECT_TRUE(both.noAuth && both.userPassword);
    const Socks5Greeting userOnly = ParseSocks5Greeting(B({5, 1, 2}));
    EXPECT_TRUE(!userOnly.noAuth && userOnly.userPassword);
    // Method 1 alone sets neither flag, so a greeting can offer nothing that the result records.
    const Socks5Greeting gssapi = ParseSocks5Greeting(B({5, 1, 1}));
    EXPECT_TRUE(!gssapi.noAuth && !gssapi.userPassword);

    EXPECT_TRUE(IsSubNegotiation(B({1, 1, 'u', 1, 'p'})));
    // A leading 5 is accepted as well. Read as user name and password, these bytes come out even:
    // 2 + 1 + 1 + 1 = 5. The request in the last check would end after 5 of its 10 bytes when read
    // that way.
    EXPECT_TRUE(IsSubNegotiation(B({5, 1, 'u', 1, 'p'})));
    EXPECT_TRUE(IsSubNegotiation(B({5, 0, 0})));
    EXPECT_FALSE(IsSubNegotiation(B({5, 1, 0, 1, 10, 0, 0, 1, 0, 80})));
}

TEST(SocksMessages, Replies) {
    // The port goes out high byte first and before the address. In the SOCKS5 reply below it comes
    // last, where 4000 = 15 * 256 + 160 becomes 0x0F, 0xA0.
    EXPECT_EQ(Socks4Reply(true, 0xBEEF, ReplyAddressBytes("10.0.0.2")), B({0, 0x5A, 0xBE, 0xEF, 10, 0, 0, 2}));
    EXPECT_EQ(Socks5Reply(0, ReplyAddressBytes("127.0.0.1"), 4000), B({5, 0, 0, 1, 127, 0, 0, 1, 0x0F, 0xA0}));
    // A late answer to a named target: the reply still declares four address bytes.
    EXPECT_EQ(Socks5Reply(0, ReplyAddressBytes("example.org"), 443), B({5, 0, 0, 1, 0, 0, 0, 0, 1, 187}));
    EXPECT_EQ(kSocks5NotSupported, B({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace tarnwix
