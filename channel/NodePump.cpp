#include "channel/NodePump.h"

#include <poll.h>

#include <algorithm>

#include "channel/ChannelConn.h"
#include "channel/ChannelNode.h"
#include "channel/ChannelWaits.h"
#include "channel/NodeInboxes.h"
#include "channel/TrafficCounters.h"

namespace tarnwix {

using namespace channelwaits;

namespace {
// A windowed node reads its client in pieces of at most this much.
constexpr std::size_t ClientReadChunk = 256 * 1024;
}  // namespace

TNodePump::TNodePump(IChannel& channel, TChannelConn& conn, TNodeInboxes& inboxes)
    : m_channel(channel), m_conn(conn), m_inboxes(inboxes) {}

namespace {
// While the pump runs, the channel's reader may send the node's data to the
// client's socket itself; the socket is detached before the pump ends.
class TSinkAttached {
public:
    TSinkAttached(TNodeInboxes& inboxes, std::uint8_t id, int socket) : m_inboxes(inboxes), m_id(id) {
        if (socket >= 0) m_inboxes.AttachSink(id, socket);
    }
    ~TSinkAttached() { m_inboxes.DetachSink(m_id); }
    TSinkAttached(const TSinkAttached&) = delete;
    TSinkAttached& operator=(const TSinkAttached&) = delete;

private:
    TNodeInboxes& m_inboxes;
    const std::uint8_t m_id;
};
}  // namespace

bool TNodePump::IdleWait(TChannelNode& node, TCommConn& client, int waitMs, TClientWatch watch) {
    const auto id = static_cast<std::uint8_t>(node.NodeId());
    TWakeSignal& wake = m_inboxes.Wake(id);
    wake.Drain();
    if (m_inboxes.HasFrame(id)) return true;
    // A node waiting for credit looks at its client again after every
    // wake-up (a grant wakes it), and at once when a grant came meanwhile.
    if (watch == TClientWatch::AfterGrant && m_inboxes.SendAllowance(id) > 0) return true;
    pollfd fds[2];
    nfds_t count = 0;
    fds[count++] = {wake.Fd(), POLLIN, 0};
    const int clientSocket = watch == TClientWatch::Socket ? client.Handle() : -1;
    if (clientSocket >= 0) fds[count++] = {clientSocket, POLLIN, 0};
    const int polled = m_inboxes.Await(id, fds, count, waitMs);
    if (polled < 0) return true;  // a frame came: the client is looked at as well
    const bool clientReady = clientSocket < 0 || fds[1].revents != 0;
    return polled != 0 && clientReady;
}

void TNodePump::DeliverWaiting(TChannelNode& node, TCommConn& client) {
    if (client.Connected() || client.ReadEnded()) {
        while (node.PassWaitingData(client)) {
        }
    }
    Settle(node);
}

void TNodePump::Settle(TChannelNode& node) {
    if (node.Pending().empty()) m_inboxes.Settle(static_cast<std::uint8_t>(node.NodeId()));
}

void TNodePump::Run(TChannelNode& node, TCommConn& client) {
    const auto id = static_cast<std::uint8_t>(node.NodeId());
    const int steadySocket = client.SteadySocket();
    const TSinkAttached sink(m_inboxes, id, steadySocket);
    std::string data;
    // Each pass looks only at what the last wait saw: frames already taken
    // off the channel for the node, and the client when its socket stirred.
    bool clientStirred = true;
    // The client has ended its sending side: from then on only the node's
    // data goes to it, until the node closes.
    bool clientEnded = false;
    // The target has ended its sending side: so does the client's
    // connection toward it, and the client's data still goes to the node.
    bool peerEnded = false;
    // The last wait watched the client's socket and saw nothing stir: a
    // plain client (one with a steady socket, whose socket tells all of its
    // end) has not ended meanwhile and needs no closer look. Other kinds (a
    // UDP association ends with its control connection) are looked at.
    bool clientSeenQuiet = false;
    do {
        // The relay's ends of the nodes went with a lost connection; the node
        // gets its close frame and the pump ends its client. A new node's
        // traffic reconnects.
        if (!m_conn.Connected()) m_channel.NoteConnectionLost();
        clientSeenQuiet = false;

        int a = 0;
        if (!node.Pending().empty() || m_inboxes.HasFrame(id)) {
            a = node.WaitData(0);
            // What the pump took and handles now (no data) holds nothing back.
            if (a == 0) Settle(node);
        }
        if (node.PeerEnded() && !peerEnded) {
            peerEnded = true;
            // A client that cannot end only its receiving side learns of the
            // end by its close, as without flow control; the node goes too.
            if (!client.EndSending()) {
                node.Close();
                break;
            }
        }
        if (a == 0 && !node.Connected()) break;
        if (a == 0 && !node.Pending().empty()) {
            // A late open result: it sets the node's state.
            node.ReceiveText(data, 0);
            continue;
        }
        // Under flow control the client is read only as far as the relay's
        // grants allow; without credit its bytes wait in its socket.
        const std::size_t allowance = clientEnded ? 0 : m_inboxes.SendAllowance(id);
        int b = 0;
        if (clientStirred && allowance > 0) {
            b = client.WaitData(0);
            if (b == -1 && client.ReadEnded()) {
                clientEnded = true;
                node.EndOfData();
                b = 0;
            } else if (b == -1) {
                return;
            } else if (b == 0 && !client.Connected()) {
                break;
            }
        }

        // The node's data goes to the client straight from its frame, and so
        // does every further data frame already waiting for it.
        if (a > 0) DeliverWaiting(node, client);
        if (b > 0 && ReceiveFromClient(node, client, static_cast<std::size_t>(b), allowance, data) > 0) {
            // While its data waits for the mailbox, the node's own frames keep
            // going to the client: the relay may wait for them to be read
            // before it takes more.
            const int posted = m_channel.PostData(id, data, [&] { DeliverWaiting(node, client); });
            if (posted > 0) BytesSent.fetch_add(static_cast<std::uint32_t>(posted));
        }
        // Whatever comes next (a frame, a grant, the client, a stop) ends the
        // wait at once; only a frame the node holds is looked at without one.
        const TClientWatch watch = clientEnded     ? TClientWatch::None
                                   : allowance > 0 ? TClientWatch::Socket
                                                   : TClientWatch::AfterGrant;
        const int idleMs = steadySocket >= 0 && watch == TClientWatch::Socket ? PumpIdleWaitMs : PumpWaitMs;
        clientStirred = IdleWait(node, client, node.Pending().empty() ? idleMs : 0, watch);
        clientSeenQuiet = steadySocket >= 0 && watch == TClientWatch::Socket && !clientStirred;
    } while (m_channel.Running() && (clientSeenQuiet || ClientGoesOn(node, client, clientEnded)));
    client.Close();
}

bool TNodePump::ClientGoesOn(TChannelNode& node, TCommConn& client, bool& clientEnded) {
    if (clientEnded) return client.ReadEnded();
    if (client.Connected()) return true;
    // Not connected: closed, or only its sending side has ended (a
    // half-close), which its wait tells apart.
    if (client.WaitData(0) != -1 || !client.ReadEnded()) return false;
    clientEnded = true;
    node.EndOfData();
    return true;
}

int TNodePump::ReceiveFromClient(TChannelNode& node, TCommConn& client, std::size_t available,
                                 std::size_t allowance, std::string& data) {
    if (!node.Windowed()) return client.ReceiveText(data, -1);
    // No more than the credit, and no more than a few frames at once.
    const std::size_t count = std::min(allowance, ClientReadChunk);
    const int want = static_cast<int>(std::min(available, count));
    // Only what is there: a small request must not pay for a large buffer.
    data.resize(want > 0 ? static_cast<std::size_t>(want) : 0);
    const int got = want > 0 ? client.ReceiveWaiting(data.data(), want) : 0;
    data.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    if (got > 0) node.NoteSent(static_cast<std::size_t>(got));
    return got;
}

}  // namespace tarnwix
