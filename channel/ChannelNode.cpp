#include "channel/ChannelNode.h"

#include <chrono>

#include "channel/ChannelProtocol.h"
#include "channel/ClientChannel.h"
#include "channel/TrafficCounters.h"
#include "common/ErrorLog.h"
#include "common/FieldList.h"
#include "common/MessageTable.h"

namespace tarnwix {

namespace {
constexpr int EntryConnectFailure = 85;
}

TChannelNode::TChannelNode(TClientChannel& channel, int id, std::uint8_t kind)
    : m_nodeId(id), m_channel(channel), m_nodeKind(kind) {}

TChannelNode::~TChannelNode() {
    Close();
    m_channel.RemoveNode(*this);
}

bool TChannelNode::Connected() const { return m_isOpen && m_channel.IsActive(); }

int TChannelNode::Handle() const { return m_nodeId; }

int TChannelNode::Open(std::string& host, int& port, int timeout) {
    auto id = static_cast<std::uint8_t>(m_nodeId);
    std::string request =
        BuildOpenRequest(id, m_nodeKind, host, static_cast<std::uint16_t>(port));
    auto start = std::chrono::steady_clock::now();
    m_channel.StartFlow(*this);
    if (m_channel.PostFrame(nullptr, request) <= 0) return -1;

    bool answered = false;
    int left = timeout;
    if (timeout != -1) {
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start).count();
        left = timeout - static_cast<int>(spent);
    }
    if (timeout == -1 || left >= -1) {
        if (left < 0) left = 0;
        if (timeout == -1) left = -1;
        answered = WaitData(left) > 0 || !m_pending.empty();
    }
    if (!answered) return m_channel.IsActive() ? -999 : -998;

    if (m_pending.size() == 1 && static_cast<std::uint8_t>(m_pending[0]) == id) {
        ErrorCount.fetch_add(1);
        RaiseCodeError(this, -998, MessageText(EntryConnectFailure));
    }
    if (m_pending[0] != 0) RaiseCodeError(this, -996, MessageText(EntryConnectFailure));
    OpenResult result = ParseOpenResult(m_pending);
    m_isOpen = result.code == 0;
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
    m_channel.PostControl(wire::EncodeGrant(static_cast<std::uint8_t>(m_nodeId), m_untold));
    m_untold = 0;
}

void TChannelNode::EndOfData() {
    if (m_endSent) return;
    m_endSent = true;
    if (m_windowed) m_channel.PostControl(wire::EncodeEndOfData(static_cast<std::uint8_t>(m_nodeId)));
}

int TChannelNode::Close() {
    // One close frame per node: the relay frees the id with the first, and a
    // second could only meet a node that a later open gave the same id.
    if (!m_closeSent && m_channel.PostFrame(this, {}) >= 0) m_closeSent = true;
    m_isOpen = false;
    return 0;
}

int TChannelNode::SendText(const std::string& data) {
    int posted = m_channel.PostFrame(this, data);
    if (posted > 0) BytesSent.fetch_add(static_cast<std::uint32_t>(posted));
    // What the handshake passes on counts against the window like the pump's.
    if (posted > 0 && m_windowed)
        m_channel.m_inboxes.Spend(static_cast<std::uint8_t>(m_nodeId), static_cast<std::size_t>(posted));
    return posted;
}

int TChannelNode::WaitData(int timeout) {
    if (m_pending.empty()) m_channel.ReadNodeFrame(*this, timeout);
    if (m_pending.empty()) return 0;
    auto first = static_cast<std::uint8_t>(m_pending[0]);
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
    if (first != m_nodeId) RaiseCodeError(this, -996, "");
    int n = static_cast<int>(m_pending.size()) - 1;
    m_isOpen = n > 0;
    return n;
}

int TChannelNode::ReceiveText(std::string& data, int timeout) {
    data.clear();
    // A frame fetched here that is no data (close or control) is consumed by
    // the next call.
    if (m_pending.empty() && WaitData(timeout) == 0) return 0;
    if (m_pending.empty()) return 0;
    auto first = static_cast<std::uint8_t>(m_pending[0]);
    if (first == m_nodeId) {
        data = m_pending.substr(1);
        m_pending.clear();
        m_isOpen = !data.empty();
        NoteTaken(data.size());
        return data.empty() ? -1 : static_cast<int>(data.size());
    }
    if (first != 0) RaiseCodeError(this, -996, "on recv");
    OpenResult result = ParseOpenResult(m_pending);
    if (result.messageType != 2) RaiseCodeError(this, -996, "on recv 0");
    m_isOpen = result.code == 0;
    m_pending.clear();
    return result.code;
}

}  // namespace tarnwix
