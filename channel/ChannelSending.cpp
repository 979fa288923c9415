// The channel's sending side: frames posted by nodes and the channel, the
// mailbox, and its writer (a sender itself when nothing waits, else the worker).
#include "channel/ClientChannel.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "channel/ChannelNode.h"
#include "channel/ChannelWaits.h"
#include "common/ErrorLog.h"
#include "common/FieldList.h"

namespace tarnwix {

using namespace channelwaits;

namespace {

// Queued and unwritten frames beyond which a sender waits: a few whole data
// frames, so that the worker writes several at once while senders fill more.
constexpr std::size_t MailboxCap = 256 * 1024;

}  // namespace

int TClientChannel::PostFrame(TChannelNode* target, std::string_view data) {
    return PostData(target, data, {});
}

int TClientChannel::PostData(TChannelNode* target, std::string_view data,
                             const std::function<void()>& whileWaiting) {
    if (!m_running) return -1;
    if (!target) {
        std::string packet = SparePacket();
        packet.assign(3, '\0');
        packet.append(data);
        return PostPacket(std::move(packet)) < 0 ? -1 : static_cast<int>(data.size());
    }
    const char id = static_cast<char>(target->NodeId());
    if (data.empty()) return PostPacket(std::string{'\0', '\0', id}) < 0 ? -1 : 0;
    // Larger stream data goes as several frames, so that no frame is too long
    // to send.
    std::size_t posted = 0;
    while (posted < data.size()) {
        std::size_t piece = std::min(MaxFrameData, data.size() - posted);
        std::string packet = SparePacket();
        packet.assign({'\0', '\0', id});
        packet.append(data.substr(posted, piece));
        if (PostPacket(std::move(packet), true, whileWaiting) < 0) return -1;
        posted += piece;
    }
    return static_cast<int>(posted);
}

int TClientChannel::PostControl(const std::string& payload) {
    if (!m_running) return -1;
    return PostPacket(PacketOf(payload));
}

std::string TClientChannel::SparePacket() {
    std::lock_guard lock(m_mailboxLock);
    return m_sparePackets.Take();
}

int TClientChannel::PostPacket(std::string packet, bool mayRead,
                               const std::function<void()>& whileWaiting) {
    // An oversized packet keeps no length: the writer refuses it with its
    // error line rather than this sender.
    if (packet.size() <= MaxPacketSize) SetPacketLength(packet);
    std::vector<std::string> strays;
    int result = -1;
    bool direct = false;
    bool kickWorker = false;
    for (;;) {
        {
            std::lock_guard lock(m_mailboxLock);
            if (!m_running) break;
            if (!m_writing && m_mailbox.empty() && packet.size() <= MaxPacketSize) {
                // Nothing queued and nobody writing: no need to wake the
                // worker for it (every frame of a request and its answer would
                // wait for a thread switch).
                m_writing = true;
                m_mailboxBytes += packet.size();
                direct = true;
                result = 0;
                break;
            }
            if (m_mailboxBytes < MailboxCap) {
                // Whoever is writing hands over to the worker when done.
                kickWorker = !m_writing;
                m_mailboxBytes += packet.size();
                m_mailbox.push_back({std::move(packet), 0});
                result = 0;
                break;
            }
            // Drained under the lock: the worker makes room under it and
            // signals afterwards, so no freeing is missed.
            m_mailboxFreed.Drain();
            ++m_postersWaiting;
        }
        if (whileWaiting) whileWaiting();
        bool read = false;
        if (mayRead && m_conn->IsReady() && !m_inboxes.OverCap() && m_receiveLock.try_lock()) {
            {
                std::lock_guard reading(m_receiveLock, std::adopt_lock);
                read = ReadWhenReadable(ReaderWaitMs, m_mailboxFreed.Fd(), strays);
            }
            m_inboxes.HandOff();
        }
        if (!read) {
            pollfd fd{m_mailboxFreed.Fd(), POLLIN, 0};
            ::poll(&fd, 1, ReaderWaitMs);
        }
        std::lock_guard lock(m_mailboxLock);
        --m_postersWaiting;
    }
    if (direct) WriteDirectly(std::move(packet));
    if (kickWorker) m_worker.Signal();
    for (auto& close : strays) PostPacket(PacketOf(close), false);
    return result;
}

void TClientChannel::WriteDirectly(std::string packet) {
    std::size_t sent = 0;
    const std::uint64_t generation = m_generation;
    if (m_conn->IsReady()) {
        const std::string_view whole = packet;
        sent = static_cast<std::size_t>(std::max(0, m_conn->SendPieces(&whole, 1, false)));
        if (sent > 0) NoteSent(whole.substr(2));
    }
    bool wakeWorker = false;
    {
        std::lock_guard lock(m_mailboxLock);
        m_writing = false;
        if (sent == packet.size()) {
            m_mailboxBytes -= sent;
            m_sparePackets.Keep(packet);
            // Senders that came meanwhile queued behind this one.
            wakeWorker = !m_mailbox.empty();
        } else {
            // The rest goes first, by the worker, which may wait for the
            // socket (or reconnect when nothing of it went out).
            m_mailboxBytes -= sent;
            m_mailbox.push_front({packet.substr(sent), sent > 0 ? generation : 0});
            wakeWorker = true;
        }
        if (m_postersWaiting > 0) m_mailboxFreed.Signal();
    }
    m_mailboxChanged.notify_all();
    if (wakeWorker) m_worker.Signal();
}

void TClientChannel::FlushMailbox() {
    for (;;) {
        std::deque<TOutgoing> batch;
        {
            std::lock_guard lock(m_mailboxLock);
            m_worker.Reset();
            // A sender writing its own frame hands over when it is done.
            if (m_writing || m_mailbox.empty()) return;
            m_writing = true;
            batch.swap(m_mailbox);
        }
        // The batch still counts as queued while it is written, so that the
        // logout's wait ends only once its frame is out; the mailbox lock is
        // not held, so that a reconnect here never waits on a thread that is
        // posting.
        std::size_t batchBytes = 0;
        for (const TOutgoing& out : batch) batchBytes += out.bytes.size();
        try {
            while (m_running || m_loggingOut) {
                if (!m_conn->IsReady()) {
                    // A connection lost during the logout is not made again.
                    if (!m_running) break;
                    Reconnect();
                    continue;
                }
                std::vector<std::string_view> pieces;
                pieces.reserve(batch.size());
                std::size_t total = 0;
                for (const TOutgoing& out : batch) {
                    // The rest of a packet begun on a lost connection.
                    if (out.resumeOf != 0 && out.resumeOf != m_generation) continue;
                    if (out.resumeOf == 0 && out.bytes.size() > MaxPacketSize) {
                        // It can never be sent (its error line is logged); it
                        // must not block every later frame.
                        try {
                            std::string oversized = out.bytes;
                            SetPacketLength(oversized);  // raises -996
                        } catch (...) {
                        }
                        continue;
                    }
                    pieces.push_back(out.bytes);
                    total += out.bytes.size();
                }
                if (static_cast<std::size_t>(m_conn->SendPieces(pieces.data(), pieces.size())) == total) {
                    for (const TOutgoing& out : batch)
                        if (out.resumeOf == 0) NoteSent(std::string_view(out.bytes).substr(2));
                    break;
                }
            }
        } catch (...) {
            // A reconnect that gave up: its error line is logged; the frames
            // go with the channel.
        }
        {
            std::lock_guard lock(m_mailboxLock);
            m_writing = false;
            m_mailboxBytes -= batchBytes;
            for (TOutgoing& out : batch) m_sparePackets.Keep(out.bytes);
            if (m_postersWaiting > 0) m_mailboxFreed.Signal();
        }
        m_mailboxChanged.notify_all();
    }
}

void TClientChannel::LogOut() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_timings.logoutWaitMs);
    // The nodes end first: none reads the connection for itself any more, and
    // none posts a frame that would follow the logout.
    m_loggingOut = true;
    StopRunning();
    std::lock_guard reading(m_receiveLock);
    std::string logout = PacketOf(std::string(1, '\0'));
    bool posted = false;
    bool sendingEnded = false;
    {
        // Counted as a waiting sender, so that every write that frees the
        // mailbox signals m_mailboxFreed.
        std::lock_guard lock(m_mailboxLock);
        ++m_postersWaiting;
    }
    char scratch[16 * 1024];
    for (;;) {
        bool written = false;
        bool kickWorker = false;
        {
            std::lock_guard lock(m_mailboxLock);
            m_mailboxFreed.Drain();
            if (!posted && m_mailboxBytes < MailboxCap) {
                // Behind whatever the nodes posted before the stop.
                m_mailboxBytes += logout.size();
                m_mailbox.push_back({std::move(logout), 0});
                posted = true;
                kickWorker = !m_writing;
            }
            written = posted && m_mailboxBytes == 0;
        }
        if (kickWorker) m_worker.Signal();
        if (written && !sendingEnded) sendingEnded = m_conn->EndSending();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        // Meanwhile what the relay still sends is read and dropped: it may
        // take our frames only once its own are read, and the relay closes
        // once it has read the logout.
        std::lock_guard connLock(m_conn->ConnLock());
        const int socket = m_conn->Handle();
        if (socket < 0) break;
        pollfd fds[2] = {{socket, POLLIN, 0}, {m_mailboxFreed.Fd(), POLLIN, 0}};
        const int ready = ::poll(fds, sendingEnded ? 1 : 2, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0 && fds[0].revents != 0 && m_conn->ReceiveWaiting(scratch, sizeof scratch) < 0) break;
    }
    {
        std::lock_guard lock(m_mailboxLock);
        --m_postersWaiting;
    }
    m_readUsed = 0;
    m_loggingOut = false;
}

void TClientChannel::PostStrays(std::vector<std::string>& strays) {
    for (auto& close : strays) PostPacket(PacketOf(close), false);
    strays.clear();
}

}  // namespace tarnwix
