// The connection interface: every byte stream of the system (the relay
// connection, each logical connection over it, each accepted local client, the
// UDP relay socket of an association) is used through these nine operations.
// Code that must work with every kind uses SendText, ReceiveText and WaitData;
// Send and Receive on buffers are for the socket-based kinds.
//
// Timeouts are in milliseconds; -1 waits without limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/TObject.h"

namespace tarnwix {

class TCommConn : public TObject {
public:
    // Whether the connection is open.
    virtual bool Connected() const = 0;
    // What identifies the connection to its owner: the socket (-1 when closed)
    // for socket-based kinds, the node id for a channel node.
    virtual int Handle() const = 0;
    // Opens to host:port. Returns 0 or an error code; what host and port hold
    // afterwards is defined per kind. Base: raises error 119.
    virtual int Open(std::string& host, int& port, int timeout);
    // Returns -1 when nothing was open, else the result of closing (0 = success).
    virtual int Close() = 0;
    // Sends all of data; returns the count sent. Base: Send(data).
    virtual int SendText(const std::string& data);
    // Receives what is available, waiting up to timeout for something to arrive;
    // returns the count (0 and an empty data when nothing came or the connection
    // ended). Base: WaitData, then Receive of that many bytes.
    virtual int ReceiveText(std::string& data, int timeout);
    // Sends count bytes; returns the count sent. Base: raises error 119.
    virtual int Send(const void* buffer, int count);
    // Receives until count bytes arrived or the connection fails; returns the
    // count received. Base: raises error 119.
    virtual int Receive(void* buffer, int count, int timeout);
    // Bytes readable now (> 0), 0 when the time ran out, -1 when the connection
    // is closed or failed. Base: raises error 119.
    virtual int WaitData(int timeout);
    // Receives count bytes that WaitData has just reported (count at most its
    // result) without looking for them again. Base: Receive without a wait.
    virtual int ReceiveWaiting(void* buffer, int count) { return Receive(buffer, count, 0); }

    // Sends the pieces in order, all of each before the next: the count sent
    // (short when the connection failed). A stream socket sends them with as
    // few system calls as it can; the base sends each with Send (a datagram
    // kind keeps one message per piece).
    virtual int SendGathered(const std::string_view* pieces, std::size_t count);

    // Whether the peer has ended its sending side (a half-close) while this
    // side may still send: WaitData then returns -1 without closing, and
    // Connected is false. Base: false (an end closes the connection).
    virtual bool ReadEnded() const { return false; }
    // Ends this side's sending (a half-close) while it still receives: the
    // peer reads the end of the stream. False when it could not. Base: false
    // (such a connection tells its end only by closing).
    virtual bool EndSending() { return false; }

    // A socket that stays open for the object's whole life (a failure only
    // shuts it down), so that another thread may send its bytes on it while
    // the owner still uses the object; -1 when there is none. Base: none.
    virtual int SteadySocket() const { return -1; }
};

// The socket library needs no start-up on this platform; kept so that the
// start-up sequence reads as designed.
void StartSocketLibrary();
void StopSocketLibrary();

}  // namespace tarnwix
