// One logical connection carried over the client channel (a SOCKS or HTTP
// request, a port mapping, a UDP association or a bind). It offers the common
// connection interface, so the proxy service opens, reads, writes and closes it
// like a TCP connection. Only TClientChannel::NewNode creates one; the thread
// that asked for it owns it, and destroying it (release) sends the close frame
// when it is still due and frees the id.
//
//   Open(host, port, timeout)  open request; 0 and the relay's bound address,
//                              the relay's code, -999 time-out, -998 channel
//                              stopped meanwhile, -1 channel not running
//   WaitData(timeout)          data bytes waiting (> 0); 0 for a close or
//                              control frame, time-out or stopped channel
//   ReceiveText(out, timeout)  data (> 0), -1 end of stream, 0 nothing, or the
//                              code of a (late) open result with out empty
//   SendText(data)             bytes posted, or -1 on a stopped channel
//
// Its state (channel/NodeState.h) changes only by the events that the frames
// and the owner's calls make.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "channel/NodeLink.h"
#include "channel/NodeState.h"
#include "conn/TCommConn.h"

namespace tarnwix {

class TChannelNode : public TCommConn {
public:
    TChannelNode(INodeLink& link, int id, std::uint8_t kind);
    // Release: Close, then the channel forgets the id.
    ~TChannelNode() override;
    TChannelNode(const TChannelNode&) = delete;
    TChannelNode& operator=(const TChannelNode&) = delete;

    // Open and the channel active.
    bool Connected() const override;
    // The node id.
    int Handle() const override;
    int Open(std::string& host, int& port, int timeout) override;
    // Sends the node's close frame when it is due (once in the node's life)
    // and ends the node for its owner.
    int Close() override;
    int SendText(const std::string& data) override;
    int ReceiveText(std::string& data, int timeout) override;
    int WaitData(int timeout) override;

    // The success reply that the owner sends its client (the socket) once the
    // relay accepts the open request, built from the relay's bound address:
    // the channel's reader sends it as soon as the acceptance arrives. Set
    // before Open; after it, OpenReplySent tells how many of the reply's
    // bytes are already sent (the owner sends the rest, if any).
    void SetOpenReply(int socket, INodeLink::TOpenReplyBuilder build);
    std::size_t OpenReplySent() const { return m_openReplySent; }

    int NodeId() const { return m_nodeId; }
    std::uint8_t NodeKind() const { return m_nodeKind; }
    TNodeState State() const { return m_state; }
    bool IsOpen() const { return m_state == TNodeState::Open; }
    // The frame taken for this node and not yet consumed (empty when none).
    const std::string& Pending() const { return m_pending; }

    // For the pump, which hands the node's data to its client straight from
    // the frames: the pending data frame and those already read for the node
    // after it (up to MaxGathered) go in one gathered send and are consumed.
    // True when they all went and no other frame is pending now; false when
    // there was no data frame, a frame that is no data is pending (the pump's
    // loop takes it), or the client did not take it all.
    static constexpr std::size_t MaxGathered = 8;
    bool PassWaitingData(TCommConn& client);
    bool PendingIsData() const;

    // Flow control (when the relay takes part and the node is no UDP
    // association): whether the node's data is windowed.
    bool Windowed() const { return m_windowed; }
    // The owner has taken bytes of the node's data: once enough are taken the
    // relay is granted as much again.
    void NoteTaken(std::size_t bytes);
    // The node's data went out other than by SendText (the pump's posts):
    // it counts against the node's credit.
    void NoteSent(std::size_t bytes);
    // The local source has ended its sending side: with flow control the
    // relay learns it (and ends the target's sending side); without, nothing
    // is said and the node stays open for the reply. Once only.
    void EndOfData();
    // The relay's end of data came: the target has ended its sending side,
    // while it may still take the local source's data.
    bool PeerEnded() const { return m_peerEnded; }

private:
    void Apply(TNodeEvent event);
    // The event that a frame for the node makes (data or close frame).
    void NoteFrame(std::size_t dataBytes);
    std::uint8_t Id() const { return static_cast<std::uint8_t>(m_nodeId); }

    INodeLink& m_link;
    const int m_nodeId;
    const std::uint8_t m_nodeKind;
    // Changed by the owner's thread only; read by any (Connected).
    std::atomic<TNodeState> m_state{TNodeState::Opening};
    std::string m_pending;
    std::array<std::string, MaxGathered> m_gathered;  // PassWaitingData's frames
    bool m_windowed = false;
    std::uint32_t m_grantStep = 0;
    std::uint32_t m_untold = 0;  // bytes taken and not yet granted
    bool m_endSent = false;
    int m_openReplySocket = -1;
    INodeLink::TOpenReplyBuilder m_openReply;
    std::size_t m_openReplySent = 0;
    bool m_peerEnded = false;
};

}  // namespace tarnwix
