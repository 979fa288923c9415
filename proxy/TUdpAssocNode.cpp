/*
 * Ties a UDP association's life to the client's TCP connection, which it owns.
 */
#include "proxy/TUdpAssocNode.h"

#include "common/SocketHelpers.h"

namespace tarnwix {

namespace {
std::uint32_t PeerOf(const TCommConn& control) { return PeerAddressOf(control.Handle()).sin_addr.s_addr; }
}  // namespace

// The base is initialised before m_control, so the peer address is read while control still holds
// the connection.
TUdpAssocNode::TUdpAssocNode(std::unique_ptr<TCommConn> control, TTargetPublisher& publisher)
    : TSocksUdpConn(publisher, PeerOf(*control)), m_control(std::move(control)) {
    std::string host;
    int port = 0;
    Open(host, port, -1);
}

bool TUdpAssocNode::Connected() const { return TSocksUdpConn::Connected() && m_control->Connected(); }

}  // namespace tarnwix
