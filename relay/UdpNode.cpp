/*
 * Relays datagrams between a client's channel and one IPv4 UDP socket. Frames from the client are
 * parsed and queued, and a sending coroutine resolves each destination under the policy and sends
 * the datagram. A second coroutine, started once the socket is bound, wraps arriving datagrams in
 * frames for the session. The queue, its byte count and the signal connect the frame handler to
 * the sender. Finishing closes the socket and raises the signal, which brings both coroutines to
 * their end.
 */
#include "relay/UdpNode.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

#include "relay/ChannelSession.h"
#include "relay/TargetResolver.h"
#include "relay/WinsockCodes.h"

namespace tarnwix::relay {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// The largest datagram whose frame still fits: 65518 data bytes less the
// 11-byte header of an IPv4 sender. A wide node's frame carries two bytes
// less, so its two largest datagrams cannot go to the client.
constexpr size_t kMaxDatagram = 65507;
}  // namespace

UdpNode::UdpNode(std::shared_ptr<ChannelSession> session, NodeId id)
    : Node(std::move(session), id), m_socket(m_session->LocalExecutor()), m_outReady(m_session->LocalExecutor()) {}

void UdpNode::Start(const OpenRequest&) { asio::co_spawn(m_socket.get_executor(), Serve(), FailureHandler()); }

// Opens the association, reports the result to the client, then stays as the sending loop. The
// self pointer keeps the node alive while the coroutine is suspended.
asio::awaitable<void> UdpNode::Serve() {
    auto self = Self();
    if (!Attached()) co_return;
    const auto& services = m_session->Services();
    std::error_code ec;
    asio::ip::address_v4 bindAddress;  // any: datagrams may go anywhere the policy allows
    // One error code runs through address parsing, open and bind: the first failure skips the
    // remaining steps and is the one reported. Port 0 lets the system choose a free port.
    if (!services.config.bindAddress.empty()) bindAddress = asio::ip::make_address_v4(services.config.bindAddress, ec);
    if (!ec) m_socket.open(asio::ip::udp::v4(), ec);
    if (!ec) m_socket.bind(asio::ip::udp::endpoint(bindAddress, 0), ec);
    if (ec) {
        m_session->LogNode(m_id, "UDP association failed: " + ec.message());
        m_session->SendControl(EncodeOpenResult(m_id, WinsockCode(ec)));
        m_session->EndNode(*this, {}, false);
        co_return;
    }
    const auto local = m_socket.local_endpoint(ec);
    // An unspecified bind address would tell the client nothing, so the session's own local
    // address is reported in its place.
    const auto reported = bindAddress.is_unspecified() ? m_session->LocalAddress() : bindAddress;
    m_session->SendControl(EncodeOpenResult(m_id, 0, reported.to_string(), local.port()));
    asio::co_spawn(m_socket.get_executor(), ReceiveLoop(), FailureHandler());

    // Remembers the last resolution, refusals included, so a run of datagrams to one host resolves
    // once. Hosts A, A, B, A cause three resolutions.
    std::string lastHost;
    ResolvedTarget lastTarget;
    for (;;) {
        while (m_out.empty() && Attached()) co_await m_outReady.Wait();
        if (!Attached()) break;
        UdpDatagram datagram = std::move(m_out.front());
        m_out.pop_front();
        // The datagram leaves the count when it is taken from the queue, so the one being resolved
        // or sent no longer uses up buffer space.
        m_outBytes -= datagram.data.size();
        m_budgetShare.Set(m_outBytes);
        if (datagram.host != lastHost || lastHost.empty()) {
            lastTarget = co_await ResolveTarget(datagram.host, services.policy);
            lastHost = datagram.host;
            // The node may have been finished while the resolver was waiting.
            if (!Attached()) break;
        }
        if (lastTarget.code != 0) {
            if (!m_reportedSendFailure) {
                m_session->LogNode(
                    m_id, "datagram to " + datagram.host + " refused, code " + std::to_string(lastTarget.code));
                m_reportedSendFailure = true;
            }
            continue;
        }
        auto [sec, n] = co_await m_socket.async_send_to(
            asio::buffer(datagram.data), asio::ip::udp::endpoint(lastTarget.address, datagram.port), kTuple);
        // A failed send loses this datagram but does not end the association. The flag is shared
        // with refused targets, so the two together log one line.
        if (sec && !m_reportedSendFailure) {
            m_session->LogNode(m_id, "datagram to " + datagram.host + ": " + sec.message());
            m_reportedSendFailure = true;
        }
    }
    m_socket.close(ec);
}

asio::awaitable<void> UdpNode::ReceiveLoop() {
    auto self = Self();
    // 65507 bytes is the largest UDP payload IPv4 can carry (65535 - 20 - 8), so no datagram is
    // cut short here.
    std::vector<char> buffer(kMaxDatagram);
    for (;;) {
        asio::ip::udp::endpoint sender;
        auto [ec, n] = co_await m_socket.async_receive_from(asio::buffer(buffer), sender, kTuple);
        if (ec == asio::error::connection_refused) continue;  // an ICMP answer to an earlier datagram
        // Closing the socket in Finish completes the pending receive with an error, which is how
        // this loop ends.
        if (ec) break;
        if (!sender.address().is_v4()) continue;
        const std::string frame =
            EncodeUdpData(sender.address().to_string(), sender.port(), std::string_view(buffer.data(), n));
        // In a wide node, 65506 bytes from an IPv4 sender become a frame of 65517, one over its
        // limit of 65516, and are dropped.
        if (frame.size() > wire::MaxNodeFrameData(m_id)) {
            if (!m_reportedOversize)
                m_session->LogNode(m_id, "datagram of " + std::to_string(n) + " bytes too large for the node's frames");
            m_reportedOversize = true;
            continue;
        }
        if (!co_await m_session->SendData(*this, frame)) break;
    }
}

// A frame that cannot be parsed ends the whole node with the parser's error, whereas one that
// finds the buffer full is silently dropped.
asio::awaitable<void> UdpNode::FromClient(std::string data) {
    std::string error;
    auto datagram = ParseUdpData(data, error);
    if (!datagram) {
        m_session->EndNode(*this, error);
        Finish();
        co_return;
    }
    // Datagrams may be lost: beyond the node's buffer they are dropped rather
    // than holding up the whole channel.
    if (m_outBytes + datagram->data.size() > m_session->Services().config.limits.nodeWriteBytes) co_return;
    // Counted before the move below, which leaves the datagram's data unspecified.
    m_outBytes += datagram->data.size();
    m_budgetShare.Set(m_outBytes);
    m_out.push_back(std::move(*datagram));
    m_outReady.NotifyAll();
}

// May run more than once: closing again is harmless because the error is ignored.
void UdpNode::Finish() {
    std::error_code ignored;
    m_socket.close(ignored);
    m_outReady.NotifyAll();
}

}  // namespace tarnwix::relay
