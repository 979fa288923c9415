// The UDP socket of a SOCKS5 UDP association, presented as a connection: a
// client datagram (SOCKS UDP header, then data) becomes one node message
// (header length, a field list of address and port, then data), and a node
// message from the relay becomes one datagram back to the client.
#pragma once

#include <cstdint>
#include <string>

#include "conn/TCommConn.h"

namespace tarnwix {

class TTargetPublisher;

class TSocksUdpConn : public TCommConn {
public:
    // clientAddress: the IPv4 address (network order) whose datagrams are
    // accepted; datagrams from any other address are dropped.
    TSocksUdpConn(TTargetPublisher& publisher, std::uint32_t clientAddress);
    ~TSocksUdpConn() override;
    std::string ClassName() const override { return "TSocksUdpConn"; }

    bool Connected() const override;
    int Handle() const override;
    // Binds the UDP socket to all local addresses and a port the system picks;
    // host and port come back as its local address and port. 0 or -1.
    int Open(std::string& host, int& port, int timeout) override;
    int Close() override;
    // A node message from the relay, sent to the client as one datagram.
    // One message as SendText takes it (the channel's pump hands its frames
    // over this way).
    int Send(const void* buffer, int count) override;
    int SendText(const std::string& message) override;
    // One datagram from the client, turned into a node message; 0 when it was
    // dropped, -1 for an empty datagram.
    int ReceiveText(std::string& message, int timeout) override;
    int WaitData(int timeout) override;

    std::uint16_t PeerPort() const { return m_peerPort; }
    std::uint32_t PeerAddress() const { return m_peerAddress; }

private:
    TTargetPublisher& m_publisher;
    std::uint32_t m_clientAddress;
    int m_fd = -1;
    std::uint16_t m_peerPort = 0;     // host order; 0 before the client's first datagram
    std::uint32_t m_peerAddress = 0;  // network order
};

}  // namespace tarnwix
