// The frames that the relay sent and that their nodes have not taken yet: one
// queue per node id, in arrival order, each with a wake signal that the node's
// thread waits on (alone or in poll() beside its local socket).
//
// A node whose pump runs has a sink: its local client's socket, to which the
// channel's reader sends the node's data itself as long as nothing of the
// node waits before it (its queue is empty and its pump holds no frame it has
// taken). Only what the client cannot take at once is queued for the pump.
//
// Memory is bounded: once the queued bytes reach the cap, OverCap() tells the
// channel's reader to stop reading the channel connection until the nodes have
// taken enough (TCP then pushes back on the relay); nothing is dropped.
//
// The queues and every change are guarded by one mutex (the inboxes' lock); no
// other lock is taken while it is held but the wake signals' own. The looks
// that every pass of a node's thread makes (a frame waiting, its credit, the
// backlog) read atomic copies without the lock, so that the node threads and
// the reader do not queue for it. The sinks' lock (SinkUse) keeps a sink's
// socket attached while the reader sends to it; it comes before the inboxes'
// lock. The open replies' lock stands alone. Safe from any thread.
#pragma once

#include <poll.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channel/ChannelProtocol.h"
#include "channel/NodeLink.h"
#include "channel/SpareBuffers.h"
#include "channel/WakeSignal.h"

namespace tarnwix {

class TNodeInboxes {
public:
    explicit TNodeInboxes(std::size_t backlogCap);

    // A live id accepts frames; making an id dead drops what waits for it.
    void SetLive(std::uint8_t id, bool live);
    bool IsLive(std::uint8_t id);
    // Queues a frame payload for a live id and wakes its node; false (and
    // nothing queued) when the id has no live node.
    bool Deliver(std::uint8_t id, std::string payload);
    // The oldest frame for the id, if any. What payload held before is kept
    // for reuse (a frame's buffer goes round instead of being allocated anew).
    bool Take(std::uint8_t id, std::string& payload);
    // An empty string, with room from an earlier frame when one is spare.
    std::string SpareBuffer();
    // Keeps used frame buffers for the next frames (each is left empty,
    // without memory).
    void KeepBuffers(std::string* buffers, std::size_t count);
    bool HasFrame(std::uint8_t id);
    bool OverCap();
    // Bytes that may still be queued before the cap is reached.
    std::size_t Room();
    std::size_t QueuedBytes();

    // The connection generation on which the node of an id sent its open
    // request; when that connection is lost its nodes get a close frame.
    void SetGeneration(std::uint8_t id, std::uint64_t generation);
    void CloseGeneration(std::uint64_t generation);

    // With flow control on, the cap only guards against a relay that sends
    // beyond its windows.
    void SetCap(std::size_t cap);

    // The sending side of a node under flow control: it may send at most its
    // credit, which the relay's grants raise. A node that is not windowed
    // (no flow control, or a UDP association) may always send. Its receiving
    // side grants the relay more once grantStep bytes are taken.
    void StartFlow(std::uint8_t id, bool windowed, std::uint32_t credit, std::uint32_t grantStep);
    // Adds to the node's credit and wakes its thread.
    void Grant(std::uint8_t id, std::uint32_t bytes);
    // Bytes the node may send now: SIZE_MAX when not windowed.
    std::size_t SendAllowance(std::uint8_t id);
    void Spend(std::uint8_t id, std::size_t bytes);

    TWakeSignal& Wake(std::uint8_t id) { return *m_wake[id]; }
    // Waits up to waitMs for the caller's descriptors (its first is usually
    // the node's wake signal); a frame queued for the id meanwhile ends the
    // wait. poll's result, or -1 when a frame for the id already waits.
    int Await(std::uint8_t id, pollfd* fds, nfds_t count, int waitMs);
    void WakeAll();
    // Signalled whenever the backlog drops below the cap, so that the reader
    // waiting for room reads again.
    TWakeSignal& RoomSignal() { return m_roomFreed; }

    // The sink of a node whose pump runs: the client's socket, which must stay
    // open (shut down at most) until DetachSink returns. Detaching waits for
    // a send of the reader's to that socket.
    void AttachSink(std::uint8_t id, int socket);
    void DetachSink(std::uint8_t id);
    // Held by the reader around SinkFor and its send to the socket found.
    std::unique_lock<std::mutex> SinkUse() { return std::unique_lock(m_sinkLock); }
    // With SinkUse held: the socket to which the reader may send the id's
    // next data itself, or -1 (no sink, or something of the node waits).
    int SinkFor(std::uint8_t id);
    // The reader sent bytes of the id's data to its sink: the grant the relay
    // is now due (0 until a grant step has been taken).
    std::uint32_t NoteDelivered(std::uint8_t id, std::size_t bytes);
    // The open reply of a node (INodeLink::ArmOpenReply), kept under a lock
    // of its own that the reader holds while it sends the reply (OpenReplyUse),
    // so that disarming waits for a send under way.
    struct TOpenReply {
        int socket = -1;
        INodeLink::TOpenReplyBuilder build;
        std::size_t sent = 0;
    };
    void ArmOpenReply(std::uint8_t id, int socket, INodeLink::TOpenReplyBuilder build);
    std::size_t DisarmOpenReply(std::uint8_t id);
    // A cheap look without the lock: whether the id's open reply may be armed.
    bool OpenReplyArmed(std::uint8_t id) const { return id < Slots && m_openReplyArmed[id].load(); }
    std::unique_lock<std::mutex> OpenReplyUse() { return std::unique_lock(m_openReplyLock); }
    // With OpenReplyUse held: the id's armed reply, or nullptr; once the reader has
    // sent it, ArmedOpenReplyDone keeps it from going again (its count of
    // bytes sent stays for the disarming).
    TOpenReply* ArmedOpenReply(std::uint8_t id);
    void ArmedOpenReplyDone(std::uint8_t id) { m_openReplyArmed[id] = false; }

    // The pump has handed on (or dropped) every frame it took: unless more are
    // queued, the reader may send to the sink itself again.
    void Settle(std::uint8_t id);

private:
    static constexpr int Slots = MaxNodeId + 1;
    static constexpr std::size_t MaxSpare = 32;

    // Change the queued bytes (with m_lock held); Remove tells whether the
    // backlog went from the cap to below it (then the reader is woken).
    void AddQueuedLocked(std::size_t bytes);
    bool RemoveQueuedLocked(std::size_t bytes);

    std::mutex m_lock;
    std::array<std::deque<std::string>, Slots> m_frames;
    std::array<bool, Slots> m_live{};
    std::array<std::uint64_t, Slots> m_generation{};
    // Written with m_lock held, read without it.
    std::array<std::atomic<std::uint32_t>, Slots> m_frameCount{};
    std::array<std::atomic<bool>, Slots> m_windowed{};
    std::array<std::atomic<std::uint64_t>, Slots> m_credit{};
    std::atomic<std::size_t> m_queuedBytes{0};
    std::atomic<std::size_t> m_cap;
    void WakeWaiters();
    // A bit per id whose thread waits: set and read by the waiting thread and
    // by Deliver in opposite order (both sequentially consistent), so that a
    // frame queued while the thread goes to sleep is seen by one of them.
    std::atomic<std::uint64_t> m_waiting{0};
    TSpareBuffers m_spare;
    std::array<std::unique_ptr<TWakeSignal>, Slots> m_wake;
    TWakeSignal m_roomFreed;

    std::mutex m_sinkLock;  // a sink stays attached while the reader sends to it
    // Guards m_openReply; the flags are set under it and read without. No
    // other lock is taken while it is held.
    std::mutex m_openReplyLock;
    std::array<TOpenReply, Slots> m_openReply;
    std::array<std::atomic<bool>, Slots> m_openReplyArmed{};
    // Guarded by m_lock: the sink socket (-1 none), whether the pump holds
    // frames it took, and the bytes the reader sent that are not yet granted.
    std::array<int, Slots> m_sink;
    std::array<bool, Slots> m_pumpHolds{};
    std::array<std::uint32_t, Slots> m_grantStep{};
    std::array<std::uint32_t, Slots> m_deliveredUntold{};
};

}  // namespace tarnwix
