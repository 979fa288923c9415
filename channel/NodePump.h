// The pump: moves bytes between a node and its local client, both ways, until
// either ends or the channel stops. While it runs, the channel's reader sends
// the node's data to a client with a steady socket itself; the pump's thread
// reads the client, and hands on the node's frames that its client could not
// take at once (and all of them for a client without a steady socket).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tarnwix {

class TChannelConn;
class TChannelNode;
class TCommConn;
class TNodeInboxes;

class TNodePump {
public:
    // What the pump asks of its channel.
    class IChannel {
    public:
        virtual ~IChannel() = default;
        virtual bool Running() const = 0;
        // The connection has ended: its nodes get their close frames (once).
        virtual void NoteConnectionLost() = 0;
        // Posts the node's data as frames; whileWaiting runs on every pass of
        // a wait for room in the mailbox. The bytes posted, -1 when stopped.
        virtual int PostData(std::uint8_t id, std::string_view data, const std::function<void()>& whileWaiting) = 0;
    };

    TNodePump(IChannel& channel, TChannelConn& conn, TNodeInboxes& inboxes);

    // Returns when either side ends or the channel stops, after closing the
    // client (without closing it when the client's wait fails).
    void Run(TChannelNode& node, TCommConn& client);

private:
    // What of the client the idle wait watches: its socket; nothing (it has
    // ended its sending side); or the node's credit (a grant ends the wait).
    enum class TClientWatch { Socket, None, AfterGrant };
    // Waits up to waitMs for the node's frames and the client. False when
    // the client was seen quiet.
    bool IdleWait(TChannelNode& node, TCommConn& client, int waitMs, TClientWatch watch);
    // Hands the node's waiting data frames to the client; stops at a frame
    // that is no data (the pump's loop takes that).
    void DeliverWaiting(TChannelNode& node, TCommConn& client);
    // The node holds no frame it took: the reader may send to the client
    // again (unless more frames wait).
    void Settle(TChannelNode& node);
    // Reads what the client has sent (available bytes wait), under flow
    // control no more than allowance bytes (which it spends); the count, 0 or
    // less for nothing.
    int ReceiveFromClient(TChannelNode& node, TCommConn& client, std::size_t available, std::size_t allowance,
                          std::string& data);
    // Whether the pump goes on with its client after a pass: while it is
    // connected, and after it has ended only its sending side while it can
    // still be written to (clientEnded then turns true and the node says so).
    bool ClientGoesOn(TChannelNode& node, TCommConn& client, bool& clientEnded);

    IChannel& m_channel;
    TChannelConn& m_conn;
    TNodeInboxes& m_inboxes;
};

}  // namespace tarnwix
