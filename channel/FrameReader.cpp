#include "channel/FrameReader.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "channel/ChannelConn.h"
#include "channel/ChannelProtocol.h"
#include "channel/ChannelWaits.h"
#include "channel/NodeInboxes.h"
#include "channel/TrafficCounters.h"
#include "common/ErrorLog.h"
#include "common/FieldList.h"
#include "common/GatherCursor.h"

namespace tarnwix {

namespace {
// One receive from the connection takes up to this much.
constexpr std::size_t ReadChunk = 256 * 1024;

std::uint64_t Bit(std::uint8_t id) { return std::uint64_t{1} << id; }
}  // namespace

TFrameReader::TFrameReader(const TObject& reporter, TChannelConn& conn, TNodeInboxes& inboxes,
                           const std::atomic<std::uint64_t>& generation, THooks hooks)
    : m_reporter(reporter), m_conn(conn), m_inboxes(inboxes), m_generation(generation), m_hooks(std::move(hooks)) {
    m_run.reserve(TGatherCursor::MaxPieces);
}

TFrameReader::~TFrameReader() { Stop(); }

void TFrameReader::Start() {
    if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
}

void TFrameReader::Stop() {
    m_stop = true;
    m_wake.Signal();
    if (m_thread.joinable()) m_thread.join();
}

TFrameReader::THold::THold(TFrameReader& reader) : m_reader(reader) {
    ++m_reader.m_holds;
    // The thread leaves its wait (and the lock) at once.
    m_reader.m_wake.Signal();
    m_reader.m_readLock.lock();
}

TFrameReader::THold::~THold() {
    m_reader.m_readLock.unlock();
    --m_reader.m_holds;
    m_reader.m_wake.Signal();
}

bool TFrameReader::MayRead() { return m_conn.IsReady() && !m_inboxes.OverCap(); }

void TFrameReader::Run() {
    std::vector<std::string> answers;
    while (!m_stop) {
        m_wake.Drain();
        if (m_holds == 0) {
            std::lock_guard reading(m_readLock);
            if (m_holds == 0 && !m_stop) ReadOnce(answers);
        } else {
            pollfd fd{m_wake.Fd(), POLLIN, 0};
            ::poll(&fd, 1, channelwaits::ReaderIdleWaitMs);
        }
        // Posted with no reading lock held: the writer may reconnect.
        for (std::string& packet : answers) m_hooks.answer(std::move(packet));
        answers.clear();
    }
}

void TFrameReader::ReadOnce(std::vector<std::string>& answers) {
    pollfd fds[2] = {{m_wake.Fd(), POLLIN, 0}, {-1, POLLIN, 0}};
    if (!MayRead()) {
        // Not logged in, or the backlog is full: a login, a stop or the
        // nodes' taking of their frames wakes the thread.
        fds[1].fd = m_inboxes.RoomSignal().Fd();
        m_inboxes.RoomSignal().Drain();
        if (!MayRead()) ::poll(fds, 2, channelwaits::ReaderIdleWaitMs);
        return;
    }
    std::unique_lock connLock(m_conn.ConnLock());
    fds[1].fd = m_conn.Handle();
    if (fds[1].fd < 0) return;
    // Bytes that wait inside the connection's TLS session are not on the
    // socket: the poll then only looks.
    const bool inputWaiting = m_conn.InputWaiting();
    const int polled = ::poll(fds, 2, inputWaiting ? 0 : channelwaits::ReaderIdleWaitMs);
    if (polled < 0 && errno != EINTR) {
        m_conn.WaitData(0);  // closes a broken connection
    } else if (inputWaiting || (polled > 0 && fds[1].revents != 0)) {
        ReadFrames(answers);
    }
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

bool TFrameReader::ReadFrames(std::vector<std::string>& answers) {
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
    std::uint8_t runId = 0;
    while (m_used - at >= 2) {
        const std::size_t length = DecodeInt16(std::string_view(m_buffer.data() + at, 2));
        if (m_used - at - 2 < length) break;
        const std::string_view payload(m_buffer.data() + at + 2, length);
        at += 2 + length;
        const auto first = payload.empty() ? 0 : static_cast<std::uint8_t>(payload[0]);
        if (first != 0) BytesReceived.fetch_add(static_cast<std::uint32_t>(payload.size() - 1));
        // A node's data frames in a row go on together, in one send where
        // its client takes them.
        const bool data = first != 0 && first <= MaxNodeId && payload.size() >= 2;
        if (!m_run.empty() && (!data || first != runId || m_run.size() == TGatherCursor::MaxPieces))
            HandOnData(runId, answers);
        if (data) {
            runId = first;
            m_run.push_back(payload.substr(1));
        } else {
            Route(payload, answers);
        }
    }
    if (!m_run.empty()) HandOnData(runId, answers);
    if (at > 0) {
        std::copy(m_buffer.begin() + static_cast<std::ptrdiff_t>(at),
                  m_buffer.begin() + static_cast<std::ptrdiff_t>(m_used), m_buffer.begin());
        m_used -= at;
    }
    return true;
}

void TFrameReader::HandOnData(std::uint8_t id, std::vector<std::string>& answers) {
    std::size_t total = 0;
    for (std::string_view piece : m_run) total += piece.size();
    std::size_t sent = 0;
    {
        auto use = m_inboxes.SinkUse();
        const int sink = m_inboxes.SinkFor(id);
        if (sink >= 0) {
            // As much as the client's socket takes now; a client that has
            // failed takes nothing, and its pump finds out with the rest.
            TGatherCursor cursor(m_run.data(), m_run.size());
            for (;;) {
                iovec vector[TGatherCursor::MaxPieces];
                msghdr message{};
                message.msg_iov = vector;
                message.msg_iovlen = cursor.Fill(vector);
                if (message.msg_iovlen == 0) break;
                const ssize_t n = ::sendmsg(sink, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
                cursor.Advance(static_cast<std::size_t>(n));
            }
        }
    }
    if (sent > 0) {
        if (const std::uint32_t grant = m_inboxes.NoteDelivered(id, sent))
            answers.push_back(PacketOf(wire::EncodeGrant(id, grant)));
    }
    // The rest waits for the node's thread, in order.
    for (std::string_view piece : m_run) {
        if (sent >= piece.size()) {
            sent -= piece.size();
            continue;
        }
        std::string frame = m_inboxes.SpareBuffer();
        frame.assign(1, static_cast<char>(id));
        frame.append(piece.substr(sent));
        sent = 0;
        Queue(id, std::move(frame), answers);
    }
    m_run.clear();
}

void TFrameReader::Queue(std::uint8_t id, std::string frame, std::vector<std::string>& answers) {
    const std::size_t length = frame.size();
    if (m_inboxes.Deliver(id, std::move(frame))) {
        m_answeredStrays &= ~Bit(id);
        return;
    }
    // Data for an id without a node: the relay learns once that it is closed
    // (a close frame of its own needs no answer).
    if (length > 1 && !(m_answeredStrays & Bit(id))) {
        m_answeredStrays |= Bit(id);
        answers.push_back(PacketOf(std::string(1, static_cast<char>(id))));
    }
}

void TFrameReader::Route(std::string_view payload, std::vector<std::string>& answers) {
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
        // A grant raises its node's credit at once.
        const auto flow = wire::ParseFlowMessage(payload);
        if (flow && flow->type == wire::msg::Grant) {
            m_inboxes.Grant(flow->node, flow->bytes);
            return;
        }
    }
    // The client hears the acceptance before the node's thread is woken for
    // it, which then finds the open replies' lock free.
    if (payload[0] == 0 && m_inboxes.OpenReplyArmed(*id)) SendOpenReply(*id, payload);
    std::string frame = m_inboxes.SpareBuffer();
    frame.assign(payload);
    Queue(*id, std::move(frame), answers);
}

void TFrameReader::SendOpenReply(std::uint8_t id, std::string_view payload) {
    auto use = m_inboxes.OpenReplyUse();
    TNodeInboxes::TOpenReply* reply = m_inboxes.ArmedOpenReply(id);
    if (reply == nullptr) return;
    const OpenResult result = ParseOpenResult(payload);
    // A refusal is answered by the owner, which logs it too.
    if (result.messageType != wire::msg::OpenResult || result.code != 0) return;
    const std::string bytes = reply->build(result.host, result.port);
    while (reply->sent < bytes.size()) {
        const ssize_t n = ::send(reply->socket, bytes.data() + reply->sent, bytes.size() - reply->sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply->sent += static_cast<std::size_t>(n);
    }
    // Once only, whatever went.
    m_inboxes.ArmedOpenReplyDone(id);
}

}  // namespace tarnwix
