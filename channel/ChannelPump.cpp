// The pump: a node and its local client, both ways, until either ends.
#include "channel/ClientChannel.h"

#include <poll.h>

#include "channel/ChannelNode.h"
#include "channel/ChannelWaits.h"
#include "channel/TrafficCounters.h"
#include "common/ErrorLog.h"

namespace tarnwix {

using namespace channelwaits;

bool TClientChannel::IdleWait(TChannelNode& node, TCommConn& client, int waitMs) {
    const auto id = static_cast<std::uint8_t>(node.NodeId());
    TWakeSignal& wake = m_inboxes.Wake(id);
    wake.Drain();
    if (m_inboxes.HasFrame(id)) return true;
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {wake.Fd(), POLLIN, 0};
    const int clientSocket = client.Handle();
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
    return sent;
}

void TClientChannel::DeliverWaiting(TChannelNode& node, TCommConn& client) {
    const char id = static_cast<char>(node.NodeId());
    if (!client.Connected()) return;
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
    do {
        // The relay's ends of the nodes went with a lost connection; the node
        // gets its close frame and the pump ends its client. A new node's
        // traffic reconnects.
        if (!m_conn->Connected()) NoteConnectionLost();

        int a = 0;
        if (!node->m_pending.empty() || m_inboxes.HasFrame(id)) a = node->WaitData(0);
        if (a == 0 && !node->Connected()) break;
        if (a == 0 && !node->m_pending.empty()) {
            // A late open result: it sets the node's state.
            node->ReceiveText(data, 0);
            continue;
        }
        int b = 0;
        if (clientStirred) {
            b = client.WaitData(0);
            if (b == -1) return;
            if (b == 0 && !client.Connected()) break;
        }

        // The node's data goes to the client straight from its frame, and so
        // does every further data frame already waiting for it.
        if (a > 0) DeliverWaiting(*node, client);
        if (b > 0 && client.ReceiveText(data, -1) > 0) {
            // While its data waits for the mailbox, the node's own frames keep
            // going to the client: the relay may wait for them to be read
            // before it takes more.
            int posted = PostData(node, data, [&] { DeliverWaiting(*node, client); });
            if (posted > 0) BytesSent.fetch_add(static_cast<std::uint32_t>(posted));
        }
        // A pass that moved something only looks whether more has come.
        clientStirred = IdleWait(*node, client, a > 0 || b > 0 ? 0 : PumpWaitMs);
    } while (m_running && client.Connected());
    client.Close();
}

}  // namespace tarnwix
