// The one multiplexed channel to the relay, as the local proxy service and the
// program see it: start and stop, login values, nodes, the pump, reconnects.
//
// How the local proxy service uses it, on the thread of one accepted client:
//
//     std::unique_ptr<TChannelNode> node = channel.NewNode(nodekind::Connect);
//     std::string host = "example.org"; int port = 80;     // raises "Too many connections"
//     int code = node->Open(host, port, 30000);            // 0: open; host/port = relay's address
//     if (code == 0) channel.Pump(node.get(), client);     // both ways until either side ends
//     node.reset();                                        // release: close frame, id freed
//
// The service start (Activate(true)) connects and logs in; Activate(false)
// ends the nodes, sends the logout and closes once the relay has. The channel
// has two threads of its own: the reader, which reads the connection for
// every node and sends their data on to their clients where it can, and the
// writer's worker.
//
// The work is done by parts with one job each, which this class joins:
//   TLoginExchange (LoginExchange.h)  the login on an open connection, and the
//                                     account, password and ticket
//   TFrameWriter   (FrameWriter.h)    the mailbox, direct writes, the worker
//   TFrameReader   (FrameReader.h)    reading frames and routing them (own thread)
//   TNodeInboxes   (NodeInboxes.h)    the frames waiting for each node, credits
//   TNodePump      (NodePump.h)       a node and its local client, both ways
//   TChannelNode   (ChannelNode.h)    one node, with its state (NodeState.h)
//
// Locks, outermost first (a thread holding one may take only those below it):
//   1. the reader's read lock    reading frames; a whole reconnect, start or
//                                logout (recursive)
//   2. the connection's ConnLock each read, wait and poll on its socket
//   3. the inboxes' sinks' lock  a client socket stays attached while the
//                                reader sends a node's data to it
//   4. the inboxes' lock         the per-node frame queues and credits
//   5. the node table's lock     NewNode, Release
// Taken alone, with no other channel lock taken while they are held:
//   - the writer's mailbox lock  (frames that a reader must answer are posted
//                                after it has released the reading locks)
//   - the login values' lock
//   - the inboxes' open replies' lock (the reader sends an armed success
//                                reply under it)
//   - m_stopLock                 lets a stop cut a reconnect's sleep short
// The error log's lock comes after all of them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "channel/ChannelConn.h"
#include "channel/ChannelProtocol.h"
#include "channel/ConnectionTest.h"
#include "channel/RelayChannel.h"
#include "channel/FrameReader.h"
#include "channel/FrameWriter.h"
#include "channel/LoginExchange.h"
#include "channel/NodeInboxes.h"
#include "channel/NodeLink.h"
#include "channel/NodePump.h"
#include "common/TIndexList.h"
#include "common/TObject.h"

namespace tarnwix {

class TChannelNode;

// The waits of the channel. The product uses the defaults; tests shorten them.
struct TChannelTimings {
    int loginReplyTimeoutMs = 60000;  // waiting for the login reply
    // The stop's logout: writing it and waiting for the relay to close.
    int logoutWaitMs = 15000;
    // Reconnect attempt i (0..7) first sleeps i * i * reconnectStep: 0, 2, 8,
    // 18, 32, 50, 72 and 98 seconds.
    std::chrono::milliseconds reconnectStep{2000};
    // Frames waiting for nodes that do not take them; at this many bytes the
    // channel stops reading the connection until they drain.
    std::size_t backlogCap = 4u << 20;
    // The receive window per node that the login offers for flow control; 0
    // offers none (the channel then works as with a relay without it).
    std::uint32_t flowWindow = wire::DefaultWindow;
    // Whether the login offers echoes, and how long a connection test waits
    // for the relay's echo before it takes the connection for dead.
    bool offerEcho = true;
    int echoTimeoutMs = 4000;
};

class TClientChannel : public TObject, public IRelayChannel, private INodeLink, private TFrameWriter::IOwner, private TNodePump::IChannel {
public:
    explicit TClientChannel(TChannelTimings timings = {});
    ~TClientChannel() override;
    TClientChannel(const TClientChannel&) = delete;
    TClientChannel& operator=(const TClientChannel&) = delete;

    // On: connect to the configured relay and log in (failures go to the error
    // log; IsActive tells the outcome). Off: the nodes end, the logout goes,
    // the connection closes once the relay has closed it (or logoutWaitMs has
    // passed), and the ticket is forgotten.
    void Activate(bool on) override;
    bool IsActive() const override { return m_state == TRunState::Running; }
    void AbandonOpens() override { m_conn->AbandonOpens(); }

    // A node with the next free id (1..63, round robin). Raises code 0 "Too
    // many connections" when every id but the most recently given is live.
    std::unique_ptr<TChannelNode> NewNode(std::uint8_t kind);
    // Moves bytes between node and client until either ends or the channel
    // stops, then closes the client (returns without closing it when the
    // client's wait fails). Raises -994 without a node.
    void Pump(TChannelNode* node, TCommConn& client);

    // Re-establishes a broken connection with the attempt schedule; returns
    // at once when the connection is ready. Raises -998 (and stops the
    // channel) when all attempts fail.
    void Reconnect();
    // Looks at the connection now (reading what has arrived, which shows an
    // end the relay or the network has made) and reconnects when it is dead.
    // Does nothing on a stopped channel; raises as Reconnect.
    void CheckConnection();
    // Tests the connection now, for when it may have died without a word (the
    // network changed, the machine slept): an echo that the relay must answer
    // within echoTimeoutMs, and, when none comes or the socket is dead, an
    // immediate reconnect with the login ticket. Blocks for the echo's wait and
    // the reconnect; never raises. Against a relay without echoes a
    // connection that carries no node is simply renewed; one with nodes only
    // has its socket checked.
    TConnectionTest TestConnection() override;
    // The network changed: a reconnect waiting for its next attempt makes it
    // now. Does nothing when no reconnect runs; never blocks.
    void HurryReconnect() override;
    // The numeric address of the far end of the current connection (the
    // relay, or the HTTP proxy of a tunnel); empty while there is none.
    std::string PeerAddress() const override;
    // Whether the current connection's login agreed on echoes.
    bool EchoAgreed() const override { return m_echoAgreed; }

    // Values of the account dialog, read by every full login.
    void SetAccount(std::string account, std::string password) override;
    std::string Account() const override { return m_login.Account(); }
    std::string Password() const override { return m_login.Password(); }
    std::string LoginTicket() const override { return m_login.Ticket(); }
    int MemberLevel() const override { return m_login.MemberLevel(); }
    // Called after a login reply brought a new relay list (stored in RelayList
    // and RelayListVersion): the owner saves and reloads it. Set before
    // Activate; runs on the thread that logs in.
    void SetRelayListHandler(std::function<void()> handler) override;

    TChannelConn& Conn() { return *m_conn; }
    // The relay's receive window per node when the current connection's login
    // agreed on flow control, else 0.
    std::uint32_t PeerWindow() const { return m_peerWindow; }
    // Bytes of frames read but not yet taken by their nodes.
    std::size_t BacklogBytes() { return m_inboxes.QueuedBytes(); }

private:
    // Running: nodes work. LoggingOut: the stop's logout is under way; what is
    // queued still goes out, nodes no longer work. Stopped: nothing goes.
    enum class TRunState { Stopped, Running, LoggingOut };

    // INodeLink: what the nodes use.
    bool Active() const override { return IsActive(); }
    TFlowTerms StartFlow(std::uint8_t id, std::uint8_t kind) override;
    int PostNodeData(std::uint8_t id, std::string_view data) override;
    int PostControl(std::string_view payload) override;
    int NextFrame(std::uint8_t id, std::string& frame, int timeout) override;
    bool TakeFrame(std::uint8_t id, std::string& frame) override;
    void ReturnBuffers(std::string* buffers, std::size_t count) override { m_inboxes.KeepBuffers(buffers, count); }
    void Spend(std::uint8_t id, std::size_t bytes) override;
    void Release(std::uint8_t id) override;
    void ArmOpenReply(std::uint8_t id, int socket, TOpenReplyBuilder build) override {
        m_inboxes.ArmOpenReply(id, socket, std::move(build));
    }
    std::size_t DisarmOpenReply(std::uint8_t id) override { return m_inboxes.DisarmOpenReply(id); }

    // TFrameWriter::IOwner: what the writer uses.
    bool MayPost() const override { return IsActive(); }
    bool MayWrite() const override { return m_state != TRunState::Stopped; }
    void RepairConnection() override { Reconnect(); }
    void NoteSent(std::string_view payload) override;
    std::uint64_t Generation() const override { return m_generation; }

    // TNodePump::IChannel: what the pump uses.
    bool Running() const override { return IsActive(); }
    void NoteConnectionLost() override;
    int PostData(std::uint8_t id, std::string_view data, const std::function<void()>& whileWaiting) override;

    // Opens the configured relay's connection and logs in on it: the open's
    // code (a refused login raises). Counts the connection when logged in.
    int ConnectAndLogIn();
    // Notes the far end of the connection just logged in (PeerAddress).
    void RememberPeer();
    // Queues a packet, waiting while the mailbox is full; whileWaiting runs
    // on every pass of the wait.
    int PostPacket(std::string packet, const std::function<void()>& whileWaiting = {});
    // The stop's goodbye: see Activate(false).
    void LogOut();
    // Sets the state and wakes whoever waits, so that each looks again.
    void ChangeState(TRunState state);
    void StopRunning();
    // Sleeps for duration, less when the channel stops or HurryReconnect is
    // called (also during the attempt before the sleep).
    bool SleepUnlessStopped(std::chrono::milliseconds duration);

    // Connection tests (ChannelLiveness.cpp). The relay's echo with token came
    // (any reading thread).
    void NoteEcho(std::uint32_t token);
    // Sends an echo and waits for it, reading the connection when no other
    // thread does.
    enum class TEchoWait { Answered, Silent, ConnectionGone };
    TEchoWait AwaitEcho(std::uint64_t generation);
    bool AnyNodeLive();
    // Closes the connection of generation unless a newer one replaced it, and
    // reconnects at once; why (when not empty) goes to the error log.
    TConnectionTest Renew(std::uint64_t generation, const char* why);

    const TChannelTimings m_timings;

    std::atomic<TRunState> m_state{TRunState::Stopped};
    std::atomic<std::uint32_t> m_peerWindow{0};
    std::atomic<bool> m_echoAgreed{false};
    mutable std::mutex m_peerLock;  // m_peerAddress
    std::string m_peerAddress;
    // Counts logged-in connections; nodes remember the one that carried their
    // open request, and lose their relay end when it is lost.
    std::atomic<std::uint64_t> m_generation{0};
    std::atomic<std::uint64_t> m_lostGeneration{0};

    std::unique_ptr<TChannelConn> m_conn;
    TLoginExchange m_login;
    TNodeInboxes m_inboxes;
    TFrameReader m_reader;

    TIndexList m_nodeTable;
    std::uint8_t m_lastNodeId = 0;  // guarded by the node table's lock

    // Lets a stop and HurryReconnect cut a reconnect's sleep short (m_hurries,
    // m_hurriesSeen).
    std::mutex m_stopLock;
    std::condition_variable m_stopped;
    std::uint64_t m_hurries = 0;
    std::uint64_t m_hurriesSeen = 0;

    std::mutex m_testLock;  // one TestConnection at a time; taken before every other lock
    std::atomic<std::uint32_t> m_echoToken{0};     // the last echo sent
    std::atomic<std::uint32_t> m_echoAnswered{0};  // the last echo answered
    TWakeSignal m_echoWake;  // signalled when an echo's answer is read

    TNodePump m_pump;
    TFrameWriter m_writer;  // last: its worker is stopped and joined before the rest goes
};

}  // namespace tarnwix
