// The frames that the relay sent and that their nodes have not taken yet: one
// queue per node id, in arrival order, each with a wake signal that the node's
// thread waits on (alone or in poll() beside its local socket). Replaces one
// shared receive buffer: a frame read by any thread wakes its own node at once.
//
// Memory is bounded: once the queued bytes reach the cap, OverCap() tells the
// channel's readers to stop reading the channel connection until the nodes have
// taken enough (TCP then pushes back on the relay); nothing is dropped.
//
// The queues and every change are guarded by one mutex (the inboxes' lock); no
// other lock is taken while it is held but the wake signals' own. The looks
// that every pass of a node's thread makes (a frame waiting, its credit, the
// backlog) read atomic copies without the lock, so that the node threads and
// the reader do not queue for it. Safe from any thread.
#pragma once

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
    // (no flow control, or a UDP association) may always send.
    void StartFlow(std::uint8_t id, bool windowed, std::uint32_t credit);
    // Adds to the node's credit and wakes its thread.
    void Grant(std::uint8_t id, std::uint32_t bytes);
    // Bytes the node may send now: SIZE_MAX when not windowed.
    std::size_t SendAllowance(std::uint8_t id);
    void Spend(std::uint8_t id, std::size_t bytes);

    TWakeSignal& Wake(std::uint8_t id) { return *m_wake[id]; }
    // A thread of this id waits for frames (on its wake signal) and would read
    // the channel if the reading were free; only such a thread is woken by a
    // frame, and HandOff wakes one of them after a reader stops. BeginWaiting
    // tells whether a frame already waits (then it must not sleep).
    bool BeginWaiting(std::uint8_t id);
    void EndWaiting(std::uint8_t id);
    void HandOff();
    void WakeAll();

private:
    static constexpr int Slots = MaxNodeId + 1;
    static constexpr std::size_t MaxSpare = 32;

    // Change the queued bytes (with m_lock held); Remove tells whether the
    // backlog went from the cap to below it (then the waiting threads, one of
    // which will read the channel again, are woken).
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
};

}  // namespace tarnwix
