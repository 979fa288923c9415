#pragma once
// A UDP association: one UDP socket on the relay; each data frame of the
// client is one datagram with its destination in a small header, and each
// datagram that arrives goes to the client the same way with its sender.
#include <asio/ip/udp.hpp>
#include <deque>
#include <memory>
#include <string>

#include "relay/FrameCodec.h"
#include "relay/Node.h"
#include "common/Signal.h"

namespace tarnwix::relay {

class UdpNode : public Node {
public:
    UdpNode(std::shared_ptr<ChannelSession> session, NodeId id);

    void Start(const OpenRequest& request) override;
    asio::awaitable<void> FromClient(std::string data) override;
    void Finish() override;

private:
    void Abort() override { Finish(); }
    std::shared_ptr<UdpNode> Self() { return std::static_pointer_cast<UdpNode>(shared_from_this()); }
    asio::awaitable<void> Serve();
    asio::awaitable<void> ReceiveLoop();

    asio::ip::udp::socket m_socket;
    std::deque<UdpDatagram> m_out;  // datagrams of the client not yet sent
    size_t m_outBytes = 0;
    Signal m_outReady;
    bool m_reportedSendFailure = false;  // one log line per node, not per datagram
    bool m_reportedOversize = false;
};

}  // namespace tarnwix::relay
