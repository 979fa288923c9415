#include "channel/NodeInboxes.h"

#include <algorithm>
#include <cstdint>

namespace tarnwix {

TNodeInboxes::TNodeInboxes(std::size_t backlogCap) : m_cap(backlogCap), m_spare(MaxSpare) {
    for (auto& wake : m_wake) wake = std::make_unique<TWakeSignal>();
}

void TNodeInboxes::SetLive(std::uint8_t id, bool live) {
    if (id >= Slots) return;
    std::lock_guard lock(m_lock);
    m_live[id] = live;
    m_generation[id] = 0;
    m_windowed[id] = false;
    m_credit[id] = 0;
    bool wasOver = m_queuedBytes >= m_cap;
    for (auto& frame : m_frames[id]) m_queuedBytes -= frame.size();
    m_frames[id].clear();
    if (wasOver && m_queuedBytes < m_cap) WakeWaitersLocked();
    m_wake[id]->Drain();
}

bool TNodeInboxes::IsLive(std::uint8_t id) {
    if (id >= Slots) return false;
    std::lock_guard lock(m_lock);
    return m_live[id];
}

bool TNodeInboxes::Deliver(std::uint8_t id, std::string payload) {
    if (id >= Slots) return false;
    std::lock_guard lock(m_lock);
    if (!m_live[id]) return false;
    m_queuedBytes += payload.size();
    m_frames[id].push_back(std::move(payload));
    // A node's thread that is not waiting takes its frames before it waits.
    if (m_waiting & (std::uint64_t{1} << id)) m_wake[id]->Signal();
    return true;
}

bool TNodeInboxes::Take(std::uint8_t id, std::string& payload) {
    if (id >= Slots) return false;
    std::lock_guard lock(m_lock);
    auto& queue = m_frames[id];
    if (queue.empty()) return false;
    bool wasOver = m_queuedBytes >= m_cap;
    std::string used = std::move(payload);
    payload = std::move(queue.front());
    queue.pop_front();
    m_spare.Keep(used);
    m_queuedBytes -= payload.size();
    // Below the cap again: whoever waits may read the channel once more.
    if (wasOver && m_queuedBytes < m_cap) WakeWaitersLocked();
    return true;
}

std::string TNodeInboxes::SpareBuffer() {
    std::lock_guard lock(m_lock);
    return m_spare.Take();
}

bool TNodeInboxes::HasFrame(std::uint8_t id) {
    if (id >= Slots) return false;
    std::lock_guard lock(m_lock);
    return !m_frames[id].empty();
}

bool TNodeInboxes::OverCap() {
    std::lock_guard lock(m_lock);
    return m_queuedBytes >= m_cap;
}

std::size_t TNodeInboxes::Room() {
    std::lock_guard lock(m_lock);
    return m_queuedBytes >= m_cap ? 0 : m_cap - m_queuedBytes;
}

std::size_t TNodeInboxes::QueuedBytes() {
    std::lock_guard lock(m_lock);
    return m_queuedBytes;
}

void TNodeInboxes::SetGeneration(std::uint8_t id, std::uint64_t generation) {
    if (id >= Slots) return;
    std::lock_guard lock(m_lock);
    m_generation[id] = generation;
}

void TNodeInboxes::CloseGeneration(std::uint64_t generation) {
    std::lock_guard lock(m_lock);
    for (int id = 1; id < Slots; ++id) {
        if (!m_live[id] || m_generation[id] != generation) continue;
        m_generation[id] = 0;
        // The relay's end of the node went with the connection: the node sees
        // the close frame the relay can no longer send.
        m_frames[id].push_back(std::string(1, static_cast<char>(id)));
        m_queuedBytes += 1;
        m_wake[id]->Signal();
    }
}

void TNodeInboxes::SetCap(std::size_t cap) {
    std::lock_guard lock(m_lock);
    bool wasOver = m_queuedBytes >= m_cap;
    m_cap = cap;
    if (wasOver && m_queuedBytes < m_cap) WakeWaitersLocked();
}

void TNodeInboxes::StartFlow(std::uint8_t id, bool windowed, std::uint32_t credit) {
    if (id >= Slots) return;
    std::lock_guard lock(m_lock);
    m_windowed[id] = windowed;
    m_credit[id] = credit;
}

void TNodeInboxes::Grant(std::uint8_t id, std::uint32_t bytes) {
    if (id >= Slots) return;
    std::lock_guard lock(m_lock);
    if (!m_live[id] || !m_windowed[id]) return;
    m_credit[id] += bytes;
    // Always woken: a node without credit waits for exactly this.
    m_wake[id]->Signal();
}

std::size_t TNodeInboxes::SendAllowance(std::uint8_t id) {
    if (id >= Slots) return 0;
    std::lock_guard lock(m_lock);
    if (!m_windowed[id]) return SIZE_MAX;
    return static_cast<std::size_t>(m_credit[id]);
}

void TNodeInboxes::Spend(std::uint8_t id, std::size_t bytes) {
    if (id >= Slots) return;
    std::lock_guard lock(m_lock);
    if (!m_windowed[id]) return;
    m_credit[id] -= std::min<std::uint64_t>(m_credit[id], bytes);
}

bool TNodeInboxes::BeginWaiting(std::uint8_t id) {
    if (id >= Slots) return false;
    std::lock_guard lock(m_lock);
    m_waiting |= (std::uint64_t{1} << id);
    return !m_frames[id].empty();
}

void TNodeInboxes::EndWaiting(std::uint8_t id) {
    if (id >= Slots) return;
    std::lock_guard lock(m_lock);
    m_waiting &= ~(std::uint64_t{1} << id);
}

void TNodeInboxes::HandOff() {
    std::lock_guard lock(m_lock);
    for (int id = 1; id < Slots; ++id) {
        if ((m_waiting & (std::uint64_t{1} << id)) && m_frames[id].empty()) {
            m_wake[id]->Signal();
            return;
        }
    }
}

void TNodeInboxes::WakeAll() {
    for (auto& wake : m_wake) wake->Signal();
}

void TNodeInboxes::WakeWaitersLocked() {
    for (int id = 1; id < Slots; ++id)
        if (m_waiting & (std::uint64_t{1} << id)) m_wake[id]->Signal();
}

}  // namespace tarnwix
