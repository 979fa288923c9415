/*
 * Holds the relay's frames per node id until the node threads take them, and counts the queued
 * bytes that tell the reader when to pause. Deliver adds a frame and Take removes one; a removal
 * that brings the backlog from the cap to below it signals m_roomFreed. Beside the queues run the
 * send credit and a direct path, on which the reader gets a socket from SinkFor, sends, and
 * reports through NoteDelivered. Once a pump has taken frames, that path stays shut until Settle
 * finds the queue empty.
 */
#include "channel/NodeInboxes.h"

#include <algorithm>
#include <utility>
#include <cstdint>

namespace tarnwix {

namespace {
// The id must be below 64, or the shift is undefined; Deliver and Await check it against Slots
// first. Id 5 gives 32.
std::uint64_t Bit(std::uint8_t id) { return std::uint64_t{1} << id; }
}  // namespace

TNodeInboxes::TNodeInboxes(std::size_t backlogCap) : m_cap(backlogCap), m_spare(MaxSpare) {
    for (auto& wake : m_wake) wake = std::make_unique<TWakeSignal>();
    // Zero is a valid descriptor, so "no socket" has to be -1.
    m_sink.fill(-1);
}

void TNodeInboxes::AddQueuedLocked(std::size_t bytes) {
    m_queuedBytes.store(m_queuedBytes.load(std::memory_order_relaxed) + bytes);
}

// True only for the removal that crosses the cap. With a cap of 100, going from 120 to 90 gives
// true, from 90 to 60 false, so the reader is not signalled for every frame. Removing more than is
// queued stops at 0 instead of wrapping.
bool TNodeInboxes::RemoveQueuedLocked(std::size_t bytes) {
    const std::size_t before = m_queuedBytes.load(std::memory_order_relaxed);
    const std::size_t after = before - std::min(before, bytes);
    m_queuedBytes.store(after);
    const std::size_t cap = m_cap.load();
    return before >= cap && after < cap;
}

// Clears the id's state whether it goes live or dead, so a new node inherits no frames, credit or
// sink from the last one. StartFlow and AttachSink therefore have to follow it.
void TNodeInboxes::SetLive(std::uint8_t id, bool live) {
    if (id >= Slots) return;
    bool roomFreed = false;
    {
        std::lock_guard lock(m_lock);
        m_live[id] = live;
        m_generation[id] = 0;
        m_windowed[id] = false;
        m_credit[id] = 0;
        m_sink[id] = -1;
        m_pumpHolds[id] = false;
        m_deliveredUntold[id] = 0;
        std::size_t bytes = 0;
        for (auto& frame : m_frames[id]) bytes += frame.size();
        m_frames[id].clear();
        m_frameCount[id] = 0;
        roomFreed = RemoveQueuedLocked(bytes);
        // A signal left from the previous node would wake the next one for nothing.
        m_wake[id]->Drain();
    }
    if (roomFreed) WakeWaiters();
}

bool TNodeInboxes::IsLive(std::uint8_t id) {
    if (id >= Slots) return false;
    std::lock_guard lock(m_lock);
    return m_live[id];
}

bool TNodeInboxes::Deliver(std::uint8_t id, std::string payload) {
    if (id >= Slots) return false;
    {
        std::lock_guard lock(m_lock);
        if (!m_live[id]) return false;
        // The size is counted before the move empties payload.
        AddQueuedLocked(payload.size());
        m_frames[id].push_back(std::move(payload));
        m_frameCount[id].fetch_add(1);
    }
    // A node's thread that is not waiting takes its frames before it waits.
    if (m_waiting.load() & Bit(id)) m_wake[id]->Signal();
    return true;
}

bool TNodeInboxes::Take(std::uint8_t id, std::string& payload) {
    // A look without the lock spares idle passes the mutex; the queue is checked again once the
    // lock is held.
    if (id >= Slots || m_frameCount[id].load() == 0) return false;
    bool roomFreed = false;
    {
        std::lock_guard lock(m_lock);
        auto& queue = m_frames[id];
        if (queue.empty()) return false;
        std::string used = std::move(payload);
        payload = std::move(queue.front());
        queue.pop_front();
        m_frameCount[id].fetch_sub(1);
        // Until it settles, the reader queues behind what the pump holds.
        if (m_sink[id] >= 0) m_pumpHolds[id] = true;
        m_spare.Keep(used);
        // Below the cap again: the reader reads the channel once more.
        roomFreed = RemoveQueuedLocked(payload.size());
    }
    if (roomFreed) WakeWaiters();
    return true;
}

std::string TNodeInboxes::SpareBuffer() {
    std::lock_guard lock(m_lock);
    return m_spare.Take();
}

void TNodeInboxes::KeepBuffers(std::string* buffers, std::size_t count) {
    std::lock_guard lock(m_lock);
    for (std::size_t i = 0; i < count; ++i) {
        m_spare.Keep(buffers[i]);
        // One the spares had no room for goes (a node keeps no frame memory).
        buffers[i] = std::string();
    }
}

bool TNodeInboxes::HasFrame(std::uint8_t id) { return id < Slots && m_frameCount[id].load() > 0; }

bool TNodeInboxes::OverCap() { return m_queuedBytes.load() >= m_cap.load(); }

std::size_t TNodeInboxes::Room() {
    const std::size_t queued = m_queuedBytes.load();
    const std::size_t cap = m_cap.load();
    // Without the comparison, a backlog of 130 against a cap of 100 would wrap to a huge room.
    return queued >= cap ? 0 : cap - queued;
}

std::size_t TNodeInboxes::QueuedBytes() { return m_queuedBytes.load(); }

void TNodeInboxes::SetGeneration(std::uint8_t id, std::uint64_t generation) {
    if (id >= Slots) return;
    std::lock_guard lock(m_lock);
    m_generation[id] = generation;
}

void TNodeInboxes::CloseGeneration(std::uint64_t generation) {
    std::lock_guard lock(m_lock);
    for (int id = 1; id < Slots; ++id) {
        if (!m_live[id] || m_generation[id] != generation) continue;
        // Cleared so that a second call for the same generation queues no second close frame. The
        // close goes behind the data already queued, which the node still gets first.
        m_generation[id] = 0;
        // The relay's end of the node went with the connection: the node sees
        // the close frame the relay can no longer send.
        m_frames[id].push_back(std::string(1, static_cast<char>(id)));
        m_frameCount[id].fetch_add(1);
        AddQueuedLocked(1);
        m_wake[id]->Signal();
    }
}

void TNodeInboxes::SetCap(std::size_t cap) {
    bool roomFreed = false;
    {
        std::lock_guard lock(m_lock);
        const std::size_t queued = m_queuedBytes.load();
        // Only a raised cap can free room: with 80 bytes queued, going from 50 to 100 wakes the
        // reader, while lowering the cap does not.
        roomFreed = queued >= m_cap.load() && queued < cap;
        m_cap = cap;
    }
    if (roomFreed) WakeWaiters();
}

void TNodeInboxes::StartFlow(std::uint8_t id, bool windowed, std::uint32_t credit, std::uint32_t grantStep) {
    if (id >= Slots) return;
    std::lock_guard lock(m_lock);
    m_windowed[id] = windowed;
    m_credit[id] = credit;
    m_grantStep[id] = grantStep;
}

void TNodeInboxes::Grant(std::uint8_t id, std::uint32_t bytes) {
    if (id >= Slots) return;
    {
        std::lock_guard lock(m_lock);
        if (!m_live[id] || !m_windowed[id]) return;
        // The credit has 64 bits, so adding up 32-bit grants does not wrap it in practice.
        m_credit[id].fetch_add(bytes);
    }
    // Always woken: a node without credit waits for exactly this.
    m_wake[id]->Signal();
}

std::size_t TNodeInboxes::SendAllowance(std::uint8_t id) {
    if (id >= Slots) return 0;
    if (!m_windowed[id].load()) return SIZE_MAX;
    return static_cast<std::size_t>(m_credit[id].load());
}

// Load and store are separate steps, so the lock is needed to keep a Grant between them from being
// lost. Spending 1200 of a credit of 1000 leaves 0.
void TNodeInboxes::Spend(std::uint8_t id, std::size_t bytes) {
    if (id >= Slots || !m_windowed[id].load()) return;
    std::lock_guard lock(m_lock);
    if (!m_windowed[id]) return;
    const std::uint64_t credit = m_credit[id].load();
    m_credit[id] = credit - std::min<std::uint64_t>(credit, bytes);
}

int TNodeInboxes::Await(std::uint8_t id, pollfd* fds, nfds_t count, int waitMs) {
    if (id >= Slots) return ::poll(fds, count, waitMs);
    // Said before the look, and Deliver looks after it queued: a frame that
    // comes meanwhile is seen here or signals the wake.
    m_waiting.fetch_or(Bit(id));
    const int polled = m_frameCount[id].load() > 0 ? -1 : ::poll(fds, count, waitMs);
    m_waiting.fetch_and(~Bit(id));
    return polled;
}

// Frames already queued still go through the pump: SinkFor gives -1 until the queue is empty.
void TNodeInboxes::AttachSink(std::uint8_t id, int socket) {
    if (id >= Slots) return;
    std::lock_guard lock(m_lock);
    if (!m_live[id]) return;
    m_sink[id] = socket;
    m_deliveredUntold[id] = 0;
    m_pumpHolds[id] = false;
}

void TNodeInboxes::ArmOpenReply(std::uint8_t id, int socket, INodeLink::TOpenReplyBuilder build) {
    if (id >= Slots) return;
    std::lock_guard use(m_openReplyLock);
    // The reply is stored before the flag is set, so a reader that sees the flag and then takes
    // the lock finds it complete.
    m_openReply[id] = TOpenReply{socket, std::move(build), 0};
    m_openReplyArmed[id] = true;
}

std::size_t TNodeInboxes::DisarmOpenReply(std::uint8_t id) {
    if (id >= Slots) return 0;
    std::lock_guard use(m_openReplyLock);
    m_openReplyArmed[id] = false;
    // Tells how much of the reply went out, and releases the builder and socket. A second call
    // returns 0.
    return std::exchange(m_openReply[id], TOpenReply{}).sent;
}

// The pointer leads into the shared array and holds only while the caller keeps OpenReplyUse.
TNodeInboxes::TOpenReply* TNodeInboxes::ArmedOpenReply(std::uint8_t id) {
    if (id >= Slots || !m_openReplyArmed[id].load() || m_openReply[id].socket < 0) return nullptr;
    return &m_openReply[id];
}

void TNodeInboxes::DetachSink(std::uint8_t id) {
    if (id >= Slots) return;
    // Taken first, as the reader does: it holds this lock while SinkFor takes m_lock, and the
    // opposite order could deadlock.
    std::lock_guard use(m_sinkLock);
    std::lock_guard lock(m_lock);
    m_sink[id] = -1;
}

int TNodeInboxes::SinkFor(std::uint8_t id) {
    if (id >= Slots) return -1;
    std::lock_guard lock(m_lock);
    // Sending past a queued or held frame would put the client's bytes out of order.
    if (!m_live[id] || m_pumpHolds[id] || !m_frames[id].empty()) return -1;
    return m_sink[id];
}

// Gathers small deliveries into one grant. With a step of 1000, 600 bytes return 0; 500 more
// return the whole 1100 and the count starts again at 0.
std::uint32_t TNodeInboxes::NoteDelivered(std::uint8_t id, std::size_t bytes) {
    if (id >= Slots) return 0;
    std::lock_guard lock(m_lock);
    if (!m_windowed[id]) return 0;
    m_deliveredUntold[id] += static_cast<std::uint32_t>(bytes);
    if (m_deliveredUntold[id] < m_grantStep[id]) return 0;
    return std::exchange(m_deliveredUntold[id], 0);
}

void TNodeInboxes::Settle(std::uint8_t id) {
    if (id >= Slots) return;
    std::lock_guard lock(m_lock);
    // With frames still queued the mark stays, and the pump has to take them and settle again.
    if (m_frames[id].empty()) m_pumpHolds[id] = false;
}

void TNodeInboxes::WakeWaiters() { m_roomFreed.Signal(); }

// Signals each slot whether or not its thread waits, so a thread about to wait on its wake signal
// notices too.
void TNodeInboxes::WakeAll() {
    for (auto& wake : m_wake) wake->Signal();
}

}  // namespace tarnwix
