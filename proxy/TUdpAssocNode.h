// A SOCKS5 UDP association: the UDP socket takes the client connection's
// place in the pump and keeps that connection as its control connection.
// The association lasts as long as the client keeps the control connection.
#pragma once

#include <memory>

#include "proxy/TSocksUdpConn.h"

namespace tarnwix {

class TUdpAssocNode : public TSocksUdpConn {
public:
    // Takes the control connection and opens the UDP socket at once.
    TUdpAssocNode(std::unique_ptr<TCommConn> control, TTargetPublisher& publisher);
    std::string ClassName() const override { return "TUdpAssocNode"; }

    // The UDP socket is open and the client still holds the control connection.
    bool Connected() const override;
    TCommConn& Control() { return *m_control; }

private:
    std::unique_ptr<TCommConn> m_control;
};

}  // namespace tarnwix
