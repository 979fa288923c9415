// The channel's reading side: frames taken off the connection and routed to
// the nodes' queues by whichever thread may read, and a node's wait for its own.
#include "channel/ClientChannel.h"

#include <poll.h>

#include <algorithm>
#include <chrono>

#include "channel/ChannelNode.h"
#include "channel/ChannelWaits.h"
#include "channel/TrafficCounters.h"
#include "common/ErrorLog.h"
#include "common/FieldList.h"

namespace tarnwix {

using namespace channelwaits;

namespace {

// One receive from the connection takes up to this much.
constexpr std::size_t ReadChunk = 256 * 1024;

using Clock = std::chrono::steady_clock;

int ElapsedMs(Clock::time_point start) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

bool TClientChannel::TakeInto(TChannelNode& node) {
    return m_inboxes.Take(static_cast<std::uint8_t>(node.NodeId()), node.m_pending);
}

bool TClientChannel::ReadChannelFrames(std::vector<std::string>& strays) {
    // Bytes left from an earlier connection belong to no frame of this one.
    if (m_readGeneration != m_generation) {
        m_readGeneration = m_generation;
        m_readUsed = 0;
    }
    if (m_readBuffer.size() < m_readUsed + ReadChunk) m_readBuffer.resize(m_readUsed + ReadChunk);
    // No more than the backlog may still take, so that the cap holds to
    // within the one frame that a read may complete.
    const std::size_t want = std::clamp<std::size_t>(m_inboxes.Room(), 1, ReadChunk);
    const int got = m_conn->ReceiveWaiting(m_readBuffer.data() + m_readUsed, static_cast<int>(want));
    if (got == 0) return false;
    if (got < 0) {
        // A frame cut short goes with the connection; one whose length had
        // arrived says so (a lone length byte is no frame yet).
        if (m_readUsed >= 2) FormatErrorText(this, code::ReceiveFailed, "");
        m_readUsed = 0;
        NoteConnectionLost();
        return false;
    }
    m_readUsed += static_cast<std::size_t>(got);
    std::size_t at = 0;
    while (m_readUsed - at >= 2) {
        const std::size_t length = DecodeInt16(std::string_view(m_readBuffer.data() + at, 2));
        if (m_readUsed - at - 2 < length) break;
        std::string payload = m_inboxes.SpareBuffer();
        payload.assign(m_readBuffer.data() + at + 2, length);
        at += 2 + length;
        if (!payload.empty() && payload[0] != 0)
            BytesReceived.fetch_add(static_cast<std::uint32_t>(payload.size() - 1));
        Route(std::move(payload), strays);
    }
    if (at > 0) {
        std::copy(m_readBuffer.begin() + static_cast<std::ptrdiff_t>(at),
                  m_readBuffer.begin() + static_cast<std::ptrdiff_t>(m_readUsed), m_readBuffer.begin());
        m_readUsed -= at;
    }
    return true;
}

void TClientChannel::Route(std::string payload, std::vector<std::string>& strays) {
    if (payload.empty()) return;
    // The relay's answer to a connection test belongs to no node.
    if (payload[0] == 0 && payload.size() <= wire::MaxEchoPayload) {
        if (auto token = wire::ParseEcho(payload)) {
            NoteEcho(*token);
            return;
        }
    }
    auto id = FrameNodeId(payload);
    if (!id || *id == 0 || *id > MaxNodeId) {
        // No node can take it, and answering would name no node (or node 0,
        // which is the logout).
        FormatErrorText(this, 0, "Frame without a node id dropped");
        return;
    }
    if (payload[0] == 0) {
        // A grant raises its node's credit at once, whichever thread reads.
        auto flow = wire::ParseFlowMessage(payload);
        if (flow && flow->type == wire::msg::Grant) {
            m_inboxes.Grant(flow->node, flow->bytes);
            return;
        }
    }
    std::size_t length = payload.size();
    if (!m_inboxes.Deliver(*id, std::move(payload)) && length > 1)
        strays.push_back(std::string(1, static_cast<char>(*id)));
}

bool TClientChannel::ReadWhenReadable(int waitMs, int extraFd,
                                      std::vector<std::string>& strays) {
    std::unique_lock connLock(m_conn->ConnLock());
    int socket = m_conn->Handle();
    if (socket < 0) {
        connLock.unlock();
        return false;
    }
    pollfd fds[2] = {{socket, POLLIN, 0}, {extraFd, POLLIN, 0}};
    int ready = ::poll(fds, extraFd >= 0 ? 2 : 1, waitMs);
    if (ready < 0) {
        m_conn->WaitData(0);  // closes a broken connection
        return false;
    }
    if (ready == 0 || fds[0].revents == 0) return false;
    return ReadChannelFrames(strays);
}

int TClientChannel::ReadNodeFrame(TChannelNode& node, int timeout) {
    const auto start = Clock::now();
    const auto id = static_cast<std::uint8_t>(node.NodeId());
    TWakeSignal& wake = m_inboxes.Wake(id);
    bool firstPass = true;
    while (firstPass || m_running) {
        firstPass = false;
        wake.Drain();
        if (TakeInto(node)) return static_cast<int>(node.m_pending.size());
        if (!m_running) return -1;
        if (!m_conn->IsReady()) {
            Reconnect();
            continue;
        }
        int waitMs = ReaderWaitMs;
        if (timeout != -1) waitMs = std::clamp(timeout - ElapsedMs(start), 0, ReaderWaitMs);

        if (m_receiveLock.try_lock()) {
            std::vector<std::string> strays;
            bool taken = false, read = false;
            {
                std::lock_guard reading(m_receiveLock, std::adopt_lock);
                taken = TakeInto(node);
                if (!taken) {
                    if (m_inboxes.OverCap()) {
                        pollfd fd{wake.Fd(), POLLIN, 0};
                        ::poll(&fd, 1, waitMs);
                    } else {
                        read = ReadWhenReadable(waitMs, wake.Fd(), strays);
                    }
                }
            }
            m_inboxes.HandOff();
            PostStrays(strays);
            if (taken) return static_cast<int>(node.m_pending.size());
            if (read) continue;
        } else {
            if (!m_inboxes.BeginWaiting(id)) {
                pollfd fd{wake.Fd(), POLLIN, 0};
                ::poll(&fd, 1, waitMs);
            }
            m_inboxes.EndWaiting(id);
        }
        if (timeout != -1 && ElapsedMs(start) >= timeout) {
            if (TakeInto(node)) return static_cast<int>(node.m_pending.size());
            return 0;
        }
    }
    return -1;
}

}  // namespace tarnwix
