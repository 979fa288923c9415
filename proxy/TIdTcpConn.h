// An accepted local client presented through the connection interface, so
// that the handshake and the channel's pump treat it like any connection.
// It never raises: every failure of the socket becomes -1 (or false) and a
// disconnect. The server owns the socket; the adapter only shuts it down.
#pragma once

#include "conn/TCommConn.h"

namespace tarnwix {

class TAcceptedConnection;

class TIdTcpConn : public TCommConn {
public:
    explicit TIdTcpConn(TAcceptedConnection& connection) : m_connection(connection) {}
    std::string ClassName() const override { return "TIdTcpConn"; }

    bool Connected() const override;
    int Handle() const override;
    int Close() override;
    int SendText(const std::string& data) override;
    int Send(const void* buffer, int count) override;
    int SendGathered(const std::string_view* pieces, std::size_t count) override;
    int ReceiveText(std::string& data, int timeout) override;
    int Receive(void* buffer, int count, int timeout) override;
    int WaitData(int timeout) override;
    int ReceiveWaiting(void* buffer, int count) override;
    bool ReadEnded() const override;
    bool EndSending() override;
    // The server closes the accepted socket only after the handler's thread
    // has ended; until then it is shut down at most.
    int SteadySocket() const override;

private:
    int ReceiveExactly(void* buffer, int count);
    // One look at the socket without waiting or taking anything: data waits,
    // nothing yet, the end of the peer's data, or a failure.
    enum class TPeek { Data, Nothing, Ended, Failed };
    TPeek Peek() const;

    TAcceptedConnection& m_connection;
    // The client has ended its sending side; used by the connection's thread only.
    bool m_readEnded = false;
};

}  // namespace tarnwix
