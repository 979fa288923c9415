/*
 * Checks how TSocksUdpConn translates between SOCKS5 UDP datagrams and the relay's node messages,
 * over real loopback sockets. ClientSends delivers a datagram and waits until it can be read,
 * ReceiveText turns it into a message, and SendText carries a message back for ClientReceives to
 * pick up. SendText has nowhere to send until a client datagram has been read. Malformed input
 * throws, while foreign or unencodable datagrams yield 0.
 */
#include <gtest/gtest.h>

#include "TestSockets.h"
#include "common/ECodeException.h"
#include "proxy/TSocksUdpConn.h"
#include "proxy/TargetPublisher.h"

namespace tarnwix {
namespace {

using namespace test;

class UdpConnTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string host;
        ASSERT_EQ(udp_.Open(host, udpPort_, -1), 0);
        client_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        // The port stays zero, so the kernel picks a free one; the address must match the one udp_
        // is built with.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(client_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    void TearDown() override { ::close(client_); }

    void ClientSends(const std::string& datagram, int fd = -1) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(udpPort_));
        ::sendto(fd < 0 ? client_ : fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
        // Waiting here lets the tests call ReceiveText with a zero timeout. A failed ASSERT leaves
        // only this helper, not the calling test.
        ASSERT_GT(udp_.WaitData(5000), 0);
    }
    std::string ClientReceives() {
        pollfd p{client_, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) return {};
        char buf[2048];
        const ssize_t n = ::recv(client_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

    TTargetPublisher publisher_;
    TSocksUdpConn udp_{publisher_, htonl(INADDR_LOOPBACK)};
    int udpPort_ = 0;
    int client_ = -1;
};

const std::string kData = "twelve bytes";

TEST_F(UdpConnTest, ClientDatagramBecomesNodeMessage) {
    ClientSends(B({0, 0, 0, 1, 10, 0, 0, 5, 0, 0x35}) + kData);
    std::string message;
    EXPECT_EQ(udp_.ReceiveText(message, 0), 11 + 12);
    // The length byte 0x0A counts 4 + 2 + 2 + 2 bytes: tag 1 with the address, tag 2 with the
    // port. Port 53 changes from big-endian 0, 0x35 to little-endian 0x35, 0.
    EXPECT_EQ(message, B({0x0A, 1, 4, 10, 0, 0, 5, 2, 2, 0x35, 0}) + kData);
    EXPECT_EQ(publisher_.Read().host, "10.0.0.5");
    EXPECT_EQ(publisher_.Read().port, 53);

    ClientSends(B({0, 0, 0, 3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g', 0, 0x35}) + kData);
    EXPECT_GT(udp_.ReceiveText(message, 0), 0);
    EXPECT_EQ(message, B({17, 1, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g', 2, 2, 0x35, 0}) + kData);
}

TEST_F(UdpConnTest, RelayMessageBecomesDatagramToTheClientsLatestAddress) {
    const std::string relayMessage = B({0x0A, 1, 4, 10, 0, 0, 5, 2, 2, 0x35, 0}) + kData;
    // Nobody to send it to before the client's first datagram: dropped.
    EXPECT_EQ(udp_.SendText(relayMessage), static_cast<int>(relayMessage.size()));
    ClientSends(B({0, 0, 0, 1, 10, 0, 0, 5, 0, 0x35}) + "x");
    std::string message;
    udp_.ReceiveText(message, 0);
    EXPECT_EQ(udp_.SendText(relayMessage), static_cast<int>(relayMessage.size()));
    EXPECT_EQ(ClientReceives(), B({0, 0, 0, 1, 10, 0, 0, 5, 0, 0x35}) + kData);
}

TEST_F(UdpConnTest, UnreadableOrFragmentedDatagramEndsTheAssociation) {
    // In order: an address cut short, an IPv6 address with 8 of 16 bytes, a name claiming 50
    // bytes, and a complete datagram whose fragment number is 1. All share udp_, so a throw must
    // leave it able to receive.
    for (const std::string& bad : {B({0, 0, 0, 1, 10, 0, 0}), B({0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0}),
                                   B({0, 0, 0, 3, 50, 'a', 'b', 0, 53}), B({0, 0, 1, 1, 10, 0, 0, 5, 0, 53, 'x'})}) {
        ClientSends(bad);
        std::string message;
        try {
            udp_.ReceiveText(message, 0);
            ADD_FAILURE() << "no error for a datagram of " << bad.size() << " bytes";
        } catch (const ECodeException& e) {
            EXPECT_EQ(e.Code(), -996);
            EXPECT_NE(std::string(e.what()).find("[TSocksUdpConn]"), std::string::npos);
        }
    }
}

TEST_F(UdpConnTest, DatagramsFromOtherAddressesAndOversizeHeadersAreDropped) {
    const int other = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    ::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ClientSends(B({0, 0, 0, 1, 10, 0, 0, 5, 0, 0x35}) + kData, other);
    std::string message;
    EXPECT_EQ(udp_.ReceiveText(message, 0), 0);
    ::close(other);

    // The fields would take 2 + 250 + 4 = 256 bytes, one more than the header's length byte can
    // express.
    ClientSends(B({0, 0, 0, 3, 250}) + std::string(250, 'n') + B({0, 53}) + kData);
    EXPECT_EQ(udp_.ReceiveText(message, 0), 0);
    EXPECT_TRUE(message.empty());
}

}  // namespace
}  // namespace tarnwix
