#include "channel/ChannelNode.h"

#include <chrono>

#include "channel/ChannelProtocol.h"
#include "channel/TrafficCounters.h"
#include "common/ErrorLog.h"
#include "common/MessageTable.h"

namespace tarnwix {

TChannelNode::TChannelNode(INodeLink& link, int id, std::uint8_t kind) : m_link(link), m_nodeId(id), m_nodeKind(kind) {}

TChannelNode::~TChannelNode() {
    Close();
    m_link.Release(Id());
}

bool TChannelNode::Connected() const { return m_state == TNodeState::Open && m_link.Active(); }

int TChannelNode::Handle() const { return m_nodeId; }

void TChannelNode::Apply(TNodeEvent event) {
    const TNodeStep step = NextNodeState(m_state, event);
    if (step.sendClose && m_link.PostNodeData(Id(), {}) < 0) {
        // Nothing can go on a stopped channel, and its connection took the
        // relay's end of the node with it.
        m_state = NextNodeState(m_state, TNodeEvent::ChannelStopped).next;
        return;
    }
    m_state = step.next;
}

void TChannelNode::NoteFrame(std::size_t dataBytes) {
    Apply(dataBytes > 0 ? TNodeEvent::DataReceived : TNodeEvent::CloseReceived);
}

namespace {
// The longest wait for an acceptance whose reply the reader has already sent:
// it comes within microseconds, unless the channel stops meanwhile.
constexpr int kAcceptanceUnderWayMs = 1000;
}  // namespace

void TChannelNode::SetOpenReply(int socket, INodeLink::TOpenReplyBuilder build) {
    m_openReplySocket = socket;
    m_openReply = std::move(build);
}

int TChannelNode::Open(std::string& host, int& port, int timeout) {
    const std::string request =
        std::string(1, '\0') + BuildOpenRequest(Id(), m_nodeKind, host, static_cast<std::uint16_t>(port));
    const auto start = std::chrono::steady_clock::now();
    const INodeLink::TFlowTerms terms = m_link.StartFlow(Id(), m_nodeKind);
    m_windowed = terms.windowed;
    m_grantStep = terms.grantStep;
    m_untold = 0;
    m_openReplySent = 0;
    const bool replyArmed = m_openReplySocket >= 0 && m_openReply;
    if (replyArmed) m_link.ArmOpenReply(Id(), m_openReplySocket, m_openReply);
    if (m_link.PostControl(request) < 0) {
        if (replyArmed) m_link.DisarmOpenReply(Id());
        return code::OperationFailed;
    }

    bool answered = false;
    int left = timeout;
    if (timeout != -1) {
        auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        left = timeout - static_cast<int>(spent);
    }
    if (timeout == -1 || left >= -1) {
        if (left < 0) left = 0;
        if (timeout == -1) left = -1;
        answered = WaitData(left) > 0 || !m_pending.empty();
    }
    if (replyArmed) {
        m_openReplySent = m_link.DisarmOpenReply(Id());
        // The reader sent the reply and is about to queue the acceptance: a
        // wait that ended just before it waits for it.
        if (m_openReplySent > 0 && !answered) answered = WaitData(kAcceptanceUnderWayMs) > 0 || !m_pending.empty();
    }
    if (!answered) return m_link.Active() ? code::ConnectTimeout : code::ConnectionClosed;

    if (m_pending.size() == 1 && static_cast<std::uint8_t>(m_pending[0]) == Id()) {
        // The relay's close (or the lost connection's) instead of a result.
        ErrorCount.fetch_add(1);
        RaiseCodeError(this, code::ConnectionClosed, MessageText(entry::ConnectFailure));
    }
    if (m_pending[0] != 0) RaiseCodeError(this, code::InvalidData, MessageText(entry::ConnectFailure));
    const OpenResult result = ParseOpenResult(m_pending);
    Apply(result.code == 0 ? TNodeEvent::OpenAccepted : TNodeEvent::OpenRefused);
    if (result.code == 0) {
        host = result.host;
        port = result.port;
    }
    m_pending.clear();
    return result.code;
}

void TChannelNode::NoteTaken(std::size_t bytes) {
    if (!m_windowed || bytes == 0) return;
    m_untold += static_cast<std::uint32_t>(bytes);
    if (m_untold < m_grantStep) return;
    m_link.PostControl(wire::EncodeGrant(Id(), m_untold));
    m_untold = 0;
}

void TChannelNode::NoteSent(std::size_t bytes) {
    if (m_windowed && bytes > 0) m_link.Spend(Id(), bytes);
}

void TChannelNode::EndOfData() {
    if (m_endSent) return;
    m_endSent = true;
    if (m_windowed) m_link.PostControl(wire::EncodeEndOfData(Id()));
}

int TChannelNode::Close() {
    Apply(TNodeEvent::LocalClose);
    return 0;
}

int TChannelNode::SendText(const std::string& data) {
    const int posted = m_link.PostNodeData(Id(), data);
    if (posted > 0) BytesSent.fetch_add(static_cast<std::uint32_t>(posted));
    // What the handshake passes on counts against the window like the pump's.
    if (posted > 0) NoteSent(static_cast<std::size_t>(posted));
    return posted;
}

bool TChannelNode::PendingIsData() const {
    return m_pending.size() >= 2 && static_cast<std::uint8_t>(m_pending[0]) == Id();
}

bool TChannelNode::PassWaitingData(TCommConn& client) {
    if (m_pending.empty() && !m_link.TakeFrame(Id(), m_pending)) return false;
    if (!PendingIsData()) return false;
    m_gathered[0].swap(m_pending);
    m_pending.clear();
    std::size_t count = 1;
    while (count < MaxGathered && m_link.TakeFrame(Id(), m_gathered[count])) {
        const std::string& frame = m_gathered[count];
        if (frame.size() < 2 || static_cast<std::uint8_t>(frame[0]) != Id()) {
            // A close or control frame: it waits, behind the data before it.
            m_pending.swap(m_gathered[count]);
            break;
        }
        ++count;
    }
    std::array<std::string_view, MaxGathered> pieces;
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        pieces[i] = std::string_view(m_gathered[i]).substr(1);
        total += pieces[i].size();
    }
    const bool sent = static_cast<std::size_t>(client.SendGathered(pieces.data(), count)) == total;
    m_link.ReturnBuffers(m_gathered.data(), count);
    // Taken by the client: the relay may send as much again.
    if (sent) NoteTaken(total);
    return sent && m_pending.empty();
}

int TChannelNode::WaitData(int timeout) {
    if (m_pending.empty()) m_link.NextFrame(Id(), m_pending, timeout);
    if (m_pending.empty()) return 0;
    const auto first = static_cast<std::uint8_t>(m_pending[0]);
    if (first == 0) {
        // Only an open result and the relay's end of data are expected on a
        // node; anything else would stay pending and hold back the node's
        // later frames, so it goes now. The end of data is noted for the
        // owner, which ends its client's receiving side in turn.
        const int type = ParseOpenResult(m_pending).messageType;
        if (type == wire::msg::EndOfData) {
            m_peerEnded = true;
            m_pending.clear();
        } else if (type != wire::msg::OpenResult) {
            FormatErrorText(this, 0, "Unexpected control frame dropped");
            m_pending.clear();
        }
        return 0;
    }
    if (first != Id()) RaiseCodeError(this, code::InvalidData, "");
    const int n = static_cast<int>(m_pending.size()) - 1;
    NoteFrame(static_cast<std::size_t>(n));
    return n;
}

int TChannelNode::ReceiveText(std::string& data, int timeout) {
    data.clear();
    // A frame fetched here that is no data (close or control) is consumed by
    // the next call.
    if (m_pending.empty() && WaitData(timeout) == 0) return 0;
    if (m_pending.empty()) return 0;
    const auto first = static_cast<std::uint8_t>(m_pending[0]);
    if (first == Id()) {
        data = m_pending.substr(1);
        m_pending.clear();
        NoteFrame(data.size());
        NoteTaken(data.size());
        return data.empty() ? -1 : static_cast<int>(data.size());
    }
    if (first != 0) RaiseCodeError(this, code::InvalidData, "on recv");
    const OpenResult result = ParseOpenResult(m_pending);
    if (result.messageType != wire::msg::OpenResult) RaiseCodeError(this, code::InvalidData, "on recv 0");
    Apply(result.code == 0 ? TNodeEvent::OpenAccepted : TNodeEvent::OpenRefused);
    m_pending.clear();
    return result.code;
}

}  // namespace tarnwix
