// A SOCKS5 UDP association on the event loop: a UDP socket for one client,
// whose datagrams travel as the data of one channel node. A client datagram
// (SOCKS UDP header, then data) becomes one node message, and a node message
// from the relay one datagram back to the client (SocksMessages.h has both
// forms). The association lasts while the client keeps its SOCKS connection
// (the control connection) open and the relay keeps the node.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <optional>
#include <string>

#include "common/TObject.h"

namespace tarnwix {

class TChannelNode;
class TTargetPublisher;

class TUdpAssociation : public TObject {
public:
    // Opens the UDP socket on all local addresses and a port the system
    // picks; only datagrams from client's address are taken.
    TUdpAssociation(const asio::any_io_executor& executor, asio::ip::address_v4 client, TTargetPublisher& publisher);
    TUdpAssociation(const TUdpAssociation&) = delete;
    TUdpAssociation& operator=(const TUdpAssociation&) = delete;
    // Error lines of an association name it as they always have.
    std::string ClassName() const override { return "TUdpAssocNode"; }

    // The UDP socket's port; 0 when no socket could be opened (the
    // association then ends as soon as it runs).
    int Port() const { return m_port; }

    // Carries datagrams both ways until the control connection ends, the
    // node ends, or the client sends a datagram that cannot be carried (an
    // ECodeException, its line written).
    asio::awaitable<void> Run(TChannelNode& node, asio::ip::tcp::socket& control);

private:
    asio::awaitable<void> ClientToRelay(TChannelNode& node);
    asio::awaitable<void> RelayToClient(TChannelNode& node);
    // Reads the control connection (and drops what comes) until it ends.
    static asio::awaitable<void> UntilControlEnds(asio::ip::tcp::socket& control);

    asio::ip::udp::socket m_socket;
    int m_port = 0;
    const asio::ip::address_v4 m_client;
    TTargetPublisher& m_publisher;
    // Where the client's latest datagram came from: replies go there.
    std::optional<asio::ip::udp::endpoint> m_peer;
};

}  // namespace tarnwix
