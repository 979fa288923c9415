// The channel's sending side: the mailbox of packets that nodes and the channel
// post, and its writer. With the mailbox idle a sender writes its packet itself,
// as far as the socket takes it without waiting; otherwise packets queue and the
// worker thread writes them, as many at once as are queued. Packets leave in
// the order in which they were posted.
//
// m_lock guards the mailbox alone: no other lock is taken while it is held.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "channel/ChannelWorker.h"
#include "channel/SpareBuffers.h"
#include "channel/WakeSignal.h"

namespace tarnwix {

class TChannelConn;

class TFrameWriter {
public:
    // What the writer asks of the channel it writes for.
    class IOwner {
    public:
        virtual ~IOwner() = default;
        // Nodes and the channel may post (the channel runs).
        virtual bool MayPost() const = 0;
        // What is queued may still go out (it runs, or its logout is under way).
        virtual bool MayWrite() const = 0;
        // The connection is not ready while the channel runs: reconnect (raises
        // when every attempt failed).
        virtual void RepairConnection() = 0;
        // A packet's payload went out on the connection.
        virtual void NoteSent(std::string_view payload) = 0;
        // The logged-in connection's number; a packet begun on one is of no
        // use on another.
        virtual std::uint64_t Generation() const = 0;
    };

    // Queued and unwritten bytes beyond which a sender waits: a few whole data
    // frames, so that the worker writes several at once while senders fill more.
    static constexpr std::size_t MailboxCap = 256 * 1024;

    TFrameWriter(IOwner& owner, TChannelConn& conn);
    ~TFrameWriter();
    TFrameWriter(const TFrameWriter&) = delete;
    TFrameWriter& operator=(const TFrameWriter&) = delete;

    // How a sender waits for room: given the descriptor that turns readable
    // when the mailbox frees room (or the channel stops), it waits a short
    // while, and may do other work (a pump hands on its node's frames).
    // Without one the sender only polls the descriptor.
    using TRoomWait = std::function<void(int freedFd)>;

    // Queues a packet (two bytes for its length, which this fills in, then
    // the payload), waiting while the mailbox is full: 0, or -1 when the
    // channel does not let it post.
    int Post(std::string packet, const TRoomWait& waitForRoom = {});
    // Queues a packet behind everything at once, full mailbox or not (one
    // small packet that must never wait, such as the logout, a grant).
    void PostNow(std::string packet);
    // An empty string with room from an earlier packet when one is spare.
    std::string SparePacket();

    // Nothing is queued or being written. Also drains FreedFd, which then
    // turns readable with the next write that frees the mailbox (while
    // watched), so that a watcher polls it again between looks.
    bool Idle();
    // Turns readable whenever a write frees the mailbox while somebody
    // watches (Watch(true) .. Watch(false)), and when the channel stops.
    int FreedFd() const { return m_freed.Fd(); }
    void Watch(bool on);
    // The channel no longer lets senders post: every waiting sender looks again.
    void WakeSenders();

private:
    struct TOutgoing {
        std::string bytes;
        // The connection that carried the start of a packet of which this is
        // the rest; 0 for a whole packet.
        std::uint64_t resumeOf = 0;
    };

    // The worker's job.
    void Flush();
    void WriteDirectly(std::string packet);
    // Writes a batch, reconnecting as needed while the channel runs.
    void WriteBatch(const std::deque<TOutgoing>& batch);

    IOwner& m_owner;
    TChannelConn& m_conn;

    std::mutex m_lock;  // the mailbox: m_mailbox, m_bytes, m_writing, m_watchers, m_spare
    std::deque<TOutgoing> m_mailbox;
    // The mailbox's bytes and whatever a sender or the worker is writing.
    std::size_t m_bytes = 0;
    // One writer at a time, a sender or the worker; while one writes, the
    // rest queue, and the writer hands the queue to the worker when done.
    bool m_writing = false;
    int m_watchers = 0;         // senders waiting for room, and the logout
    TSpareBuffers m_spare{16};  // written packets' buffers, for reuse
    TWakeSignal m_freed;

    TChannelWorker m_worker;  // last: stopped and joined before the rest goes
};

}  // namespace tarnwix
