// The one multiplexed channel to the relay: start and stop, login, node ids,
// the send mailbox and its worker thread, the frames waiting for
// their nodes, reconnects, and the traffic counters (channel/TrafficCounters.h).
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
// sends the logout and closes. No thread of the channel's own reads: a thread
// that waits for its node's frames reads the connection for every node.
//
// The class is kept in five files by job: ClientChannel.cpp (start and stop,
// login, reconnect, node ids), ChannelSending.cpp, ChannelReading.cpp,
// ChannelPump.cpp and ChannelLiveness.cpp (testing the connection on demand).
//
// Locks, outermost first (a thread holding one may take only those below it):
//   1. m_receiveLock   reading frames from the connection; a whole Reconnect or
//                      start (recursive)
//   2. the connection's ConnLock  each read, wait and poll on its socket
//   3. the inboxes' lock (buffer lock)  the per-node frame queues
//   4. the node table's own lock  NewNode, RemoveNode
// m_mailboxLock guards the mailbox alone and is never held while any other
// channel lock is taken; frames that a reader must send (close frames for
// unknown ids) are posted after it has released the reading locks. m_valuesLock
// guards the login values only. m_testLock lets one connection test run at a
// time and is taken before every other lock. The error log's lock comes after
// all of them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "channel/ChannelConn.h"
#include "channel/ChannelProtocol.h"
#include "channel/ChannelWorker.h"
#include "channel/NodeInboxes.h"
#include "channel/SpareBuffers.h"
#include "common/TIndexList.h"
#include "common/TObject.h"

namespace tarnwix {

class TChannelNode;

// The waits of the channel. The product uses the defaults; tests shorten them.
struct TChannelTimings {
    int loginReplyTimeoutMs = 60000;  // waiting for the login reply
    int logoutWaitMs = 15000;         // waiting for the logout frame to be written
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

// What a connection test found (TClientChannel::TestConnection).
enum class TConnectionTest {
    NotRunning,       // the channel is stopped: nothing to test
    Alive,            // the relay answered
    Untested,         // a relay without echoes, nodes open and the socket fine: left alone
    Reconnected,      // the connection was dead (or silent) and is new now
    ReconnectFailed,  // it was dead, and the reconnect did not succeed
};

class TClientChannel : public TObject {
public:
    explicit TClientChannel(TChannelTimings timings = {});
    ~TClientChannel() override;
    TClientChannel(const TClientChannel&) = delete;
    TClientChannel& operator=(const TClientChannel&) = delete;

    // On: connect to the configured relay and log in (failures go to the error
    // log; IsActive tells the outcome). Off: logout frame, close, forget the
    // ticket; nodes then find the channel inactive and end.
    void Activate(bool on);
    bool IsActive() const { return m_running; }

    // A node with the next free id (1..63, round robin). Raises code 0 "Too
    // many connections" when every id but the most recently given is live.
    std::unique_ptr<TChannelNode> NewNode(std::uint8_t kind);
    // Moves bytes between node and client until either ends or the channel
    // stops, then closes the client (returns without closing it when the
    // client's wait fails). Raises -994 without a node.
    void Pump(TChannelNode* node, TCommConn& client);
    void RemoveNode(TChannelNode& node);

    // Posts one frame: data of target (split into frames of at most
    // MaxFrameData bytes), or a control frame (0 and data) without target.
    // Waits while the mailbox is full (MailboxCap bytes queued or being
    // written); frames leave in the order in which they were posted. The count of data bytes posted, or -1
    // when the channel is not running.
    int PostFrame(TChannelNode* target, std::string_view data);
    // Puts the node's next frame into its Pending; the frame's length, 0 on
    // time-out (timeout ms, -1 no limit), -1 when the channel is stopped.
    int ReadNodeFrame(TChannelNode& node, int timeout);
    // Re-establishes a broken connection with the attempt schedule; raises -998
    // (and stops the channel) when all attempts fail.
    void Reconnect();
    // The login exchange on a freshly opened connection (Connect runs it).
    void Login(TChannelConn& conn);
    // Tests the connection now, for when it may have died without a word (the
    // network changed, the machine slept): an echo that the relay must answer
    // within echoTimeoutMs, and, when none comes or the socket is dead, an
    // immediate reconnect with the login ticket. Blocks for the echo's wait and
    // the reconnect. Against a relay without echoes a connection that carries
    // no node is simply renewed; one with nodes only has its socket checked.
    TConnectionTest TestConnection();
    // The network changed: a reconnect waiting for its next attempt makes it
    // now. Does nothing when no reconnect runs; never blocks.
    void HurryReconnect();
    // The numeric address of the far end of the current connection (the
    // relay, or the HTTP proxy of a tunnel); empty while there is none.
    std::string PeerAddress() const;
    // Whether the current connection's login agreed on echoes.
    bool EchoAgreed() const { return m_echoAgreed; }
    // The worker's job: writes the mailbox's frames once the connection is
    // ready, as many at once as are queued.
    void FlushMailbox();

    // Values of the account dialog, read by every full login.
    void SetAccount(std::string account, std::string password);
    std::string Account() const;
    std::string Password() const;
    std::string LoginTicket() const;
    int MemberLevel() const { return m_memberLevel; }
    // Called after a login reply brought a new relay list (stored in RelayList
    // and RelayListVersion): the owner saves and reloads it. Set before
    // Activate; runs on the thread that logs in.
    void SetRelayListHandler(std::function<void()> handler);

    TChannelConn& Conn() { return *m_conn; }
    // The relay's receive window per node when the current connection's login
    // agreed on flow control, else 0.
    std::uint32_t PeerWindow() const { return m_peerWindow; }
    // Bytes of frames read but not yet taken by their nodes.
    std::size_t BacklogBytes() { return m_inboxes.QueuedBytes(); }

private:
    friend class TChannelNode;

    std::uint64_t CurrentGeneration() const { return m_generation; }
    // Sets the node's flow control from the current login, before its open.
    void StartFlow(TChannelNode& node);
    // Posts a control frame (its payload, leading 0 included).
    int PostControl(const std::string& payload);
    void NoteSent(std::string_view payload);
    // Every node opened on the lost connection gets its close frame.
    void NoteConnectionLost();
    bool TakeInto(TChannelNode& node);
    // Waits for room in the mailbox and queues the packet (two bytes for its
    // length, which this fills in, then the payload). While it waits, the thread
    // reads the channel for every node when it may (mayRead): a sender must
    // not stop the frames that the relay sends, or a relay that waits for us
    // to read before it reads more would never let the mailbox drain.
    // whileWaiting runs on every pass of the wait (the pump hands its node's
    // frames to its client there, so that its own backlog keeps draining).
    int PostPacket(std::string packet, bool mayRead = true,
                   const std::function<void()>& whileWaiting = {});
    // An empty string with room from an earlier packet when one is spare.
    std::string SparePacket();
    // With the mailbox idle, a sender writes its packet itself, as far as the
    // socket takes it without waiting; the worker gets what is left.
    void WriteDirectly(std::string packet);
    int PostData(TChannelNode* target, std::string_view data,
                 const std::function<void()>& whileWaiting);
    // Hands the node's waiting data frames to the client; stops at a frame
    // that is no data (the pump's loop takes that).
    void DeliverWaiting(TChannelNode& node, TCommConn& client);
    // With m_receiveLock held: waits up to waitMs for the connection (and the
    // node's wake signal); reads what has arrived and routes every whole frame.
    bool ReadWhenReadable(int waitMs, int extraFd, std::vector<std::string>& strays);
    // With m_receiveLock and the connection's lock held, once the socket is
    // readable: false when nothing came or the connection ended.
    bool ReadChannelFrames(std::vector<std::string>& strays);
    // Hands a data frame that the node holds to the client; false when the
    // client did not take it all.
    bool SendPendingData(TChannelNode& node, TCommConn& client);
    void Route(std::string payload, std::vector<std::string>& strays);
    void PostStrays(std::vector<std::string>& strays);
    // Waits up to waitMs for the node's frames, the client, and (when this
    // thread may read) the channel, whose frames it then reads. False when
    // the client's socket was seen quiet.
    // What of the client the idle wait watches: its socket; nothing (it has
    // ended its sending side); or the node's credit (a grant ends the wait).
    enum class TClientWatch { Socket, None, AfterGrant };
    bool IdleWait(TChannelNode& node, TCommConn& client, int waitMs, TClientWatch watch);
    // Reads what the client has sent, under flow control no more than
    // allowance bytes (which it spends); the count, 0 or less for nothing.
    int ReceiveFromClient(TChannelNode& node, TCommConn& client, std::size_t allowance, std::string& data);
    // Whether the pump goes on with its client after a pass: while it is
    // connected, and after it has ended only its sending side while it can
    // still be written to (clientEnded then turns true and the node says so).
    bool ClientGoesOn(TChannelNode& node, TCommConn& client, bool& clientEnded);
    // The stop's goodbye: ends the nodes, sends what they posted and then the
    // logout, ends the sending side once it is written, and reads (and drops)
    // until the relay closes, all within logoutWaitMs. Closing over unread
    // data would reset the connection and lose the logout.
    void LogOut();
    // Sleeps for duration, less when the channel stops or HurryReconnect is
    // called (also during the attempt before the sleep).
    bool SleepUnlessStopped(std::chrono::milliseconds duration);
    void StopRunning();
    // A new connection is logged in: counted, and its peer remembered.
    void NoteLoggedIn();
    // The relay's echo with token came (any reading thread).
    void NoteEcho(std::uint32_t token);
    // Sends an echo and waits for it, reading the connection when no other
    // thread does; see ChannelLiveness.cpp.
    enum class TEchoWait { Answered, Silent, ConnectionGone };
    TEchoWait AwaitEcho(std::uint64_t generation);
    bool AnyNodeLive();
    // Closes the connection of generation unless a newer one replaced it, and
    // reconnects at once.
    TConnectionTest Renew(std::uint64_t generation, const char* why);

    const TChannelTimings m_timings;

    mutable std::mutex m_valuesLock;  // m_loginTicket, m_account, m_password, m_relayListHandler
    std::string m_loginTicket;
    std::string m_account;
    std::string m_password;
    std::function<void()> m_relayListHandler;
    std::atomic<int> m_memberLevel{0};
    std::atomic<bool> m_running{false};
    // The stop's logout is under way: the mailbox still goes out, though the
    // channel no longer runs for nodes.
    std::atomic<bool> m_loggingOut{false};
    std::atomic<std::uint32_t> m_peerWindow{0};
    std::atomic<bool> m_echoAgreed{false};
    std::string m_peerAddress;  // guarded by m_valuesLock

    std::unique_ptr<TChannelConn> m_conn;
    std::recursive_mutex m_receiveLock;
    // Bytes read from the connection that do not yet make a whole frame, and
    // the connection they came from (guarded by m_receiveLock). One receive
    // takes whatever has arrived, up to ReadChunk bytes.
    std::string m_readBuffer;
    std::size_t m_readUsed = 0;
    std::uint64_t m_readGeneration = 0;
    TNodeInboxes m_inboxes;

    // Counts logged-in connections; nodes remember the one that carried their
    // open request.
    std::atomic<std::uint64_t> m_generation{0};
    std::atomic<std::uint64_t> m_lostGeneration{0};

    std::mutex m_mailboxLock;  // m_mailbox, m_mailboxBytes, m_writing, m_postersWaiting, m_sparePackets
    std::condition_variable m_mailboxChanged;
    // Bytes to send, oldest first: whole packets, or the rest of a packet
    // whose start a sender wrote itself (resumeOf names the connection that
    // carried the start; the rest is of no use on another). m_mailboxBytes
    // counts them and whatever a sender or the worker is writing; the mailbox
    // is full from MailboxCap bytes on.
    struct TOutgoing {
        std::string bytes;
        std::uint64_t resumeOf = 0;
    };
    std::deque<TOutgoing> m_mailbox;
    std::size_t m_mailboxBytes = 0;
    // One writer at a time, a sender or the worker; while one writes, the
    // rest queue, and the writer hands the queue to the worker when done.
    bool m_writing = false;
    int m_postersWaiting = 0;  // senders waiting for room
    TSpareBuffers m_sparePackets{16};  // written packets' buffers, for reuse
    TWakeSignal m_mailboxFreed;  // signalled when the mailbox has room or the channel stops

    TIndexList m_nodeTable;
    std::uint8_t m_lastNodeId = 0;  // guarded by the node table's lock

    // Lets Activate(false) and HurryReconnect cut a reconnect's sleep short
    // (m_hurries, m_hurriesSeen).
    std::mutex m_stopLock;
    std::condition_variable m_stopped;
    std::uint64_t m_hurries = 0;
    std::uint64_t m_hurriesSeen = 0;

    std::mutex m_testLock;  // one TestConnection at a time
    std::atomic<std::uint32_t> m_echoToken{0};     // the last echo sent
    std::atomic<std::uint32_t> m_echoAnswered{0};  // the last echo answered
    TWakeSignal m_echoWake;  // signalled when an echo's answer is read

    TChannelWorker m_worker;  // last: stopped and joined before the rest goes
};

}  // namespace tarnwix
