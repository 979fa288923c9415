/*
 * Carries datagrams between one UDP client and a channel node with three coroutines that Run
 * starts together: one turns client datagrams into node messages, one turns node messages into
 * client datagrams, and one watches the control connection. The two directions share the socket
 * and m_peer, which the client's direction sets and the relay's direction reads. Replies can
 * therefore go out only after the client has sent something.
 */
#include "proxy/UdpAssociation.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "channel/ChannelNode.h"
#include "common/SocketHelpers.h"
#include "common/WithinTime.h"
#include "proxy/ClientDatagram.h"
#include "proxy/SocksMessages.h"
#include "proxy/TargetPublisher.h"

namespace tarnwix {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Larger than any UDP payload over IPv4 (at most 65507 bytes), so a receive never cuts a datagram
// short.
constexpr std::size_t kMaxDatagram = 65536;
// How long one wait for the relay's next datagram lasts; a wait that ends
// sooner without one means the node has ended.
constexpr std::chrono::hours kRelayWait{1};
}  // namespace

TUdpAssociation::TUdpAssociation(const asio::any_io_executor& executor, asio::ip::address_v4 client,
                                 TTargetPublisher& publisher)
    : m_socket(executor), m_client(client), m_publisher(publisher) {
    // Each step runs only when the ones before it succeeded, so error keeps the first failure, and
    // the test below covers them all.
    std::error_code error;
    m_socket.open(asio::ip::udp::v4(), error);
    if (!error) m_socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), error);
    if (!error) {
        SetCloseOnExec(m_socket.native_handle());
        m_port = m_socket.local_endpoint(error).port();
    }
    if (error) {
        std::error_code ignored;
        // Run looks at is_open and callers look at the port, so both are reset together.
        m_socket.close(ignored);
        m_port = 0;
    }
}

asio::awaitable<void> TUdpAssociation::Run(TChannelNode& node, asio::ip::tcp::socket& control) {
    if (!m_socket.is_open()) co_return;
    // UntilEitherEnds takes two coroutines, so the three are nested.
    co_await UntilEitherEnds(ClientToRelay(node), UntilEitherEnds(RelayToClient(node), UntilControlEnds(control)));
}

asio::awaitable<void> TUdpAssociation::ClientToRelay(TChannelNode& node) {
    std::string datagram(kMaxDatagram, '\0');
    for (;;) {
        asio::ip::udp::endpoint from;
        auto [error, n] = co_await m_socket.async_receive_from(asio::buffer(datagram), from, kTuple);
        if (error) co_return;
        // An empty datagram, and one from any other address, is dropped.
        if (n == 0 || from.address() != asio::ip::address(m_client)) continue;
        // Only the address was compared, not the port, and the latest sender wins: after datagrams
        // from ports 5000 and then 5001, replies go to 5001.
        m_peer = from;
        const std::string message =
            RelayMessageOfClientDatagram(*this, m_publisher, std::string_view(datagram.data(), n));
        if (message.empty()) continue;
        if (!co_await node.Send(message)) co_return;
    }
}

asio::awaitable<void> TUdpAssociation::RelayToClient(TChannelNode& node) {
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        const std::optional<std::string> message = co_await node.Receive(kRelayWait);
        if (!message) {
            // Receive returns nothing both when the wait runs out and when the node ends, so the
            // elapsed time tells them apart: nothing after three seconds ends this direction,
            // nothing after the full hour on an open node waits again.
            if (!node.IsOpen() || std::chrono::steady_clock::now() - start < kRelayWait) co_return;
            continue;
        }
        const UdpDatagram d = DatagramFromUdpMessage(*message);
        if (!d.readable) continue;
        // Published before the check below, so the host and port are reported even when the
        // datagram is then dropped.
        m_publisher.Publish(d.host, d.port);
        // Before the client's first datagram there is nobody to send it to.
        if (!m_peer || d.datagram.empty()) continue;
        // The result is ignored: a failed send loses this datagram only, and the loop goes on.
        co_await m_socket.async_send_to(asio::buffer(d.datagram), *m_peer, kTuple);
    }
}

asio::awaitable<void> TUdpAssociation::UntilControlEnds(asio::ip::tcp::socket& control) {
    char dropped[512];
    for (;;) {
        auto [error, n] = co_await control.async_read_some(asio::buffer(dropped), kTuple);
        if (error || n == 0) co_return;
    }
}

}  // namespace tarnwix
