// The pump: a node and its local client, both ways, until either ends.
#include "channel/ClientChannel.h"

#include <poll.h>

#include <algorithm>
#include <cstdint>

#include "channel/ChannelNode.h"
#include "channel/ChannelWaits.h"
#include "channel/TrafficCounters.h"
#include "common/ErrorLog.h"

namespace tarnwix {

using namespace channelwaits;

namespace {
// A windowed node reads its client in pieces of at most this much.
constexpr std::size_t ClientReadChunk = 256 * 1024;
}  // namespace

bool TClientChannel::IdleWait(TChannelNode& node, TCommConn& client, int waitMs, TClientWatch watch) {
    const auto id = static_cast<std::uint8_t>(node.NodeId());
    TWakeSignal& wake = m_inboxes.Wake(id);
    wake.Drain();
    if (m_inboxes.HasFrame(id)) return true;
    // A node waiting for credit looks at its client again after every
    // wake-up (a grant wakes it), and at once when a grant came meanwhile.
    if (watch == TClientWatch::AfterGrant && m_inboxes.SendAllowance(id) > 0) return true;
    const bool watchClient = watch == TClientWatch::Socket;
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {wake.Fd(), POLLIN, 0};
    const int clientSocket = watchClient ? client.Handle() : -1;
    if (clientSocket >= 0) fds[count++] = {clientSocket, POLLIN, 0};
    const bool clientPolled = clientSocket >= 0;
    auto clientReady = [&] { return !clientPolled || fds[1].revents != 0; };

    std::vector<std::string> strays;
    if (m_conn->IsReady() && !m_inboxes.OverCap() && m_receiveLock.try_lock()) {
        // This thread reads the channel for every node while it idles.
        bool ready = false;
        {
            std::lock_guard reading(m_receiveLock, std::adopt_lock);
            std::unique_lock connLock(m_conn->ConnLock());
            int channelSocket = m_conn->Handle();
            if (channelSocket >= 0) fds[count++] = {channelSocket, POLLIN, 0};
            int polled = ::poll(fds, count, waitMs);
            if (polled > 0 && channelSocket >= 0 && fds[count - 1].revents != 0) ReadChannelFrames(strays);
            ready = polled != 0 && clientReady();
        }
        m_inboxes.HandOff();
        PostStrays(strays);
        return ready;
    }
    int polled = 0;
    if (!m_inboxes.BeginWaiting(id)) polled = ::poll(fds, count, waitMs);
    else polled = -1;  // a frame came: the client is looked at as well
    m_inboxes.EndWaiting(id);
    return polled != 0 && (polled < 0 || clientReady());
}

bool TClientChannel::SendPendingData(TChannelNode& node, TCommConn& client) {
    std::string& frame = node.m_pending;
    const int size = static_cast<int>(frame.size() - 1);
    const bool sent = client.Send(frame.data() + 1, size) == size;
    frame.clear();
    // Taken by the client: the relay may send as much again.
    if (sent) node.NoteTaken(static_cast<std::size_t>(size));
    return sent;
}

void TClientChannel::DeliverWaiting(TChannelNode& node, TCommConn& client) {
    const char id = static_cast<char>(node.NodeId());
    if (!client.Connected() && !client.ReadEnded()) return;
    for (;;) {
        if (node.m_pending.empty() && !TakeInto(node)) return;
        if (node.m_pending.size() < 2 || node.m_pending[0] != id) return;
        if (!SendPendingData(node, client)) return;
    }
}

void TClientChannel::Pump(TChannelNode* node, TCommConn& client) {
    if (!node) RaiseCodeError(this, -994, "");
    const auto id = static_cast<std::uint8_t>(node->NodeId());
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
    do {
        // The relay's ends of the nodes went with a lost connection; the node
        // gets its close frame and the pump ends its client. A new node's
        // traffic reconnects.
        if (!m_conn->Connected()) NoteConnectionLost();

        int a = 0;
        if (!node->m_pending.empty() || m_inboxes.HasFrame(id)) a = node->WaitData(0);
        if (node->PeerEnded() && !peerEnded) {
            peerEnded = true;
            // A client that cannot end only its receiving side learns of the
            // end by its close, as without flow control; the node goes too.
            if (!client.EndSending()) {
                node->Close();
                break;
            }
        }
        if (a == 0 && !node->Connected()) break;
        if (a == 0 && !node->m_pending.empty()) {
            // A late open result: it sets the node's state.
            node->ReceiveText(data, 0);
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
                node->EndOfData();
                b = 0;
            } else if (b == -1) {
                return;
            } else if (b == 0 && !client.Connected()) {
                break;
            }
        }

        // The node's data goes to the client straight from its frame, and so
        // does every further data frame already waiting for it.
        if (a > 0) DeliverWaiting(*node, client);
        if (b > 0 && ReceiveFromClient(*node, client, allowance, data) > 0) {
            // While its data waits for the mailbox, the node's own frames keep
            // going to the client: the relay may wait for them to be read
            // before it takes more.
            int posted = PostData(node, data, [&] { DeliverWaiting(*node, client); });
            if (posted > 0) BytesSent.fetch_add(static_cast<std::uint32_t>(posted));
        }
        // A pass that moved something only looks whether more has come.
        const TClientWatch watch =
            clientEnded ? TClientWatch::None : allowance > 0 ? TClientWatch::Socket : TClientWatch::AfterGrant;
        clientStirred = IdleWait(*node, client, a > 0 || b > 0 ? 0 : PumpWaitMs, watch);
    } while (m_running && ClientGoesOn(*node, client, clientEnded));
    client.Close();
}

bool TClientChannel::ClientGoesOn(TChannelNode& node, TCommConn& client, bool& clientEnded) {
    if (clientEnded) return client.ReadEnded();
    if (client.Connected()) return true;
    // Not connected: closed, or only its sending side has ended (a
    // half-close), which its wait tells apart.
    if (client.WaitData(0) != -1 || !client.ReadEnded()) return false;
    clientEnded = true;
    node.EndOfData();
    return true;
}

int TClientChannel::ReceiveFromClient(TChannelNode& node, TCommConn& client, std::size_t allowance,
                                      std::string& data) {
    if (!node.Windowed()) return client.ReceiveText(data, -1);
    // No more than the credit, and no more than a few frames at once.
    const std::size_t count = std::min(allowance, ClientReadChunk);
    const int available = client.WaitData(0);
    const int want = std::min(available, static_cast<int>(count));
    // Only what is there: a small request must not pay for a large buffer.
    data.resize(want > 0 ? static_cast<std::size_t>(want) : 0);
    const int got = want > 0 ? client.Receive(data.data(), want, 0) : 0;
    data.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    if (got > 0) m_inboxes.Spend(static_cast<std::uint8_t>(node.NodeId()), static_cast<std::size_t>(got));
    return got;
}

}  // namespace tarnwix
