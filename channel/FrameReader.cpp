#include "channel/FrameReader.h"

#include <algorithm>

#include "channel/ChannelConn.h"
#include "channel/ChannelProtocol.h"
#include "channel/NodeInboxes.h"
#include "channel/TrafficCounters.h"
#include "common/ErrorLog.h"
#include "common/FieldList.h"

namespace tarnwix {

namespace {
// One receive from the connection takes up to this much.
constexpr std::size_t ReadChunk = 256 * 1024;
}  // namespace

TFrameReader::TFrameReader(const TObject& reporter, TChannelConn& conn, TNodeInboxes& inboxes,
                           const std::atomic<std::uint64_t>& generation, THooks hooks)
    : m_reporter(reporter), m_conn(conn), m_inboxes(inboxes), m_generation(generation), m_hooks(std::move(hooks)) {}

bool TFrameReader::MayRead() { return m_conn.IsReady() && !m_inboxes.OverCap(); }

TFrameReader::TWaitResult TFrameReader::Wait(std::uint8_t node, pollfd* fds, nfds_t count, int waitMs) {
    if (MayRead() && m_readLock.try_lock()) return ReadAndWait(node, fds, count, waitMs);
    TWaitResult result;
    if (node != 0 && m_inboxes.BeginWaiting(node)) {
        result.polled = -1;  // a frame came: the caller takes it
    } else if (node != 0 && MayRead() && m_readLock.try_lock()) {
        // The reader stopped between this thread's first look and its saying
        // that it waits, and handed the reading to nobody: this thread reads.
        m_inboxes.EndWaiting(node);
        return ReadAndWait(node, fds, count, waitMs);
    } else {
        result.polled = ::poll(fds, count, waitMs);
    }
    if (node != 0) m_inboxes.EndWaiting(node);
    return result;
}

TFrameReader::TWaitResult TFrameReader::ReadAndWait(std::uint8_t node, pollfd* fds, nfds_t count, int waitMs) {
    TWaitResult result;
    std::vector<std::uint8_t> strays;
    {
        std::lock_guard reading(m_readLock, std::adopt_lock);
        std::unique_lock connLock(m_conn.ConnLock());
        const int socket = m_conn.Handle();
        if (node != 0 && m_inboxes.HasFrame(node)) {
            result.polled = -1;  // taken by the caller at once
        } else if (socket >= 0) {
            pollfd all[MaxCallerFds + 1];
            std::copy(fds, fds + count, all);
            all[count] = {socket, POLLIN, 0};
            // Bytes that wait inside the connection's TLS session are not on
            // the socket: the poll then only looks.
            const bool inputWaiting = m_conn.InputWaiting();
            result.polled = ::poll(all, count + 1, inputWaiting ? 0 : waitMs);
            if (inputWaiting && result.polled >= 0 && all[count].revents == 0) {
                all[count].revents = POLLIN;
                ++result.polled;
            }
            std::copy(all, all + count, fds);
            if (result.polled < 0) {
                m_conn.WaitData(0);  // closes a broken connection
            } else if (result.polled > 0 && all[count].revents != 0) {
                result.read = ReadFrames(strays);
            }
        } else {
            result.polled = ::poll(fds, count, waitMs);
        }
    }
    // Another waiting thread takes the reading on.
    m_inboxes.HandOff();
    for (std::uint8_t id : strays) m_hooks.answerStray(id);
    return result;
}

bool TFrameReader::DropIncoming(int extraFd, int waitMs) {
    std::lock_guard reading(m_readLock);
    std::lock_guard connLock(m_conn.ConnLock());
    const int socket = m_conn.Handle();
    if (socket < 0) return false;
    pollfd fds[2] = {{socket, POLLIN, 0}, {extraFd, POLLIN, 0}};
    const bool inputWaiting = m_conn.InputWaiting();
    const int ready = ::poll(fds, extraFd >= 0 ? 2 : 1, inputWaiting ? 0 : waitMs);
    if (!inputWaiting && (ready <= 0 || fds[0].revents == 0)) return true;
    char scratch[16 * 1024];
    // What was half read belongs to nothing now either.
    m_used = 0;
    return m_conn.ReceiveWaiting(scratch, sizeof scratch) >= 0;
}

bool TFrameReader::ReadFrames(std::vector<std::uint8_t>& strays) {
    // Bytes left from an earlier connection belong to no frame of this one.
    if (m_bufferGeneration != m_generation) {
        m_bufferGeneration = m_generation;
        m_used = 0;
    }
    if (m_buffer.size() < m_used + ReadChunk) m_buffer.resize(m_used + ReadChunk);
    // No more than the backlog may still take, so that the cap holds to
    // within the one frame that a read may complete.
    const std::size_t want = std::clamp<std::size_t>(m_inboxes.Room(), 1, ReadChunk);
    const int got = m_conn.ReceiveWaiting(m_buffer.data() + m_used, static_cast<int>(want));
    if (got == 0) return false;
    if (got < 0) {
        // A frame cut short goes with the connection; one whose length had
        // arrived says so (a lone length byte is no frame yet).
        if (m_used >= 2) FormatErrorText(&m_reporter, code::ReceiveFailed, "");
        m_used = 0;
        m_hooks.connectionLost();
        return false;
    }
    m_used += static_cast<std::size_t>(got);
    std::size_t at = 0;
    while (m_used - at >= 2) {
        const std::size_t length = DecodeInt16(std::string_view(m_buffer.data() + at, 2));
        if (m_used - at - 2 < length) break;
        std::string payload = m_inboxes.SpareBuffer();
        payload.assign(m_buffer.data() + at + 2, length);
        at += 2 + length;
        if (!payload.empty() && payload[0] != 0)
            BytesReceived.fetch_add(static_cast<std::uint32_t>(payload.size() - 1));
        Route(std::move(payload), strays);
    }
    if (at > 0) {
        std::copy(m_buffer.begin() + static_cast<std::ptrdiff_t>(at),
                  m_buffer.begin() + static_cast<std::ptrdiff_t>(m_used), m_buffer.begin());
        m_used -= at;
    }
    return true;
}

void TFrameReader::Route(std::string payload, std::vector<std::uint8_t>& strays) {
    if (payload.empty()) return;
    // The answer to a connection test belongs to no node.
    if (payload[0] == 0 && payload.size() <= wire::MaxEchoPayload) {
        if (const auto token = wire::ParseEcho(payload)) {
            if (m_hooks.echoAnswered) m_hooks.echoAnswered(*token);
            return;
        }
    }
    const auto id = FrameNodeId(payload);
    if (!id || *id == 0 || *id > MaxNodeId) {
        // No node can take it, and answering would name no node (or node 0,
        // which is the logout).
        FormatErrorText(&m_reporter, 0, "Frame without a node id dropped");
        return;
    }
    if (payload[0] == 0) {
        // A grant raises its node's credit at once, whichever thread reads.
        const auto flow = wire::ParseFlowMessage(payload);
        if (flow && flow->type == wire::msg::Grant) {
            m_inboxes.Grant(flow->node, flow->bytes);
            return;
        }
    }
    const std::size_t length = payload.size();
    if (!m_inboxes.Deliver(*id, std::move(payload)) && length > 1) strays.push_back(*id);
}

}  // namespace tarnwix
