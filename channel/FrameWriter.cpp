#include "channel/FrameWriter.h"

#include <poll.h>

#include <algorithm>

#include "channel/ChannelConn.h"
#include "channel/ChannelWaits.h"
#include "common/FieldList.h"

namespace tarnwix {

TFrameWriter::TFrameWriter(IOwner& owner, TChannelConn& conn) : m_owner(owner), m_conn(conn) {
    m_worker.SetJob([this] { Flush(); });
}

TFrameWriter::~TFrameWriter() {
    m_worker.RequestStop();
    m_worker.Signal();
}

std::string TFrameWriter::SparePacket() {
    std::lock_guard lock(m_lock);
    return m_spare.Take();
}

bool TFrameWriter::Idle() {
    std::lock_guard lock(m_lock);
    m_freed.Drain();
    return m_bytes == 0;
}

void TFrameWriter::Watch(bool on) {
    std::lock_guard lock(m_lock);
    m_watchers += on ? 1 : -1;
}

void TFrameWriter::WakeSenders() {
    // Taken and released: a sender between its look at the channel and its
    // drain sees the signal.
    { std::lock_guard lock(m_lock); }
    m_freed.Signal();
}

int TFrameWriter::Post(std::string packet, const TRoomWait& waitForRoom) {
    // An oversized packet keeps no length: the writer refuses it with its
    // error line rather than this sender.
    if (packet.size() <= MaxPacketSize) SetPacketLength(packet);
    bool direct = false;
    bool kickWorker = false;
    for (;;) {
        {
            std::lock_guard lock(m_lock);
            if (!m_owner.MayPost()) return -1;
            if (!m_writing && m_mailbox.empty() && packet.size() <= MaxPacketSize) {
                // Nothing queued and nobody writing: no need to wake the
                // worker for it (every frame of a request and its answer would
                // wait for a thread switch).
                m_writing = true;
                m_bytes += packet.size();
                direct = true;
                break;
            }
            if (m_bytes < MailboxCap) {
                // Whoever is writing hands over to the worker when done.
                kickWorker = !m_writing;
                m_bytes += packet.size();
                m_mailbox.push_back({std::move(packet), 0});
                break;
            }
            // Drained under the lock: a write makes room under it and
            // signals afterwards, so no freeing is missed.
            m_freed.Drain();
            ++m_watchers;
        }
        if (waitForRoom) {
            waitForRoom(m_freed.Fd());
        } else {
            pollfd fd{m_freed.Fd(), POLLIN, 0};
            ::poll(&fd, 1, channelwaits::ReaderWaitMs);
        }
        std::lock_guard lock(m_lock);
        --m_watchers;
    }
    if (direct) WriteDirectly(std::move(packet));
    if (kickWorker) m_worker.Signal();
    return 0;
}

void TFrameWriter::PostNow(std::string packet) {
    SetPacketLength(packet);
    bool direct = false;
    bool kickWorker = false;
    {
        std::lock_guard lock(m_lock);
        m_bytes += packet.size();
        // Nothing queued and nobody writing: written by this thread, as Post
        // does, without a switch to the worker.
        direct = !m_writing && m_mailbox.empty();
        if (direct) {
            m_writing = true;
        } else {
            m_mailbox.push_back({std::move(packet), 0});
            kickWorker = !m_writing;
        }
    }
    if (direct) WriteDirectly(std::move(packet));
    if (kickWorker) m_worker.Signal();
}

void TFrameWriter::WriteDirectly(std::string packet) {
    std::size_t sent = 0;
    const std::uint64_t generation = m_owner.Generation();
    if (m_conn.IsReady()) {
        const std::string_view whole = packet;
        sent = static_cast<std::size_t>(std::max(0, m_conn.SendPieces(&whole, 1, false)));
        if (sent > 0) m_owner.NoteSent(whole.substr(2));
    }
    bool wakeWorker = false;
    {
        std::lock_guard lock(m_lock);
        m_writing = false;
        m_bytes -= sent;
        if (sent == packet.size()) {
            m_spare.Keep(packet);
            // Senders that came meanwhile queued behind this one.
            wakeWorker = !m_mailbox.empty();
        } else {
            // The rest goes first, by the worker, which may wait for the
            // socket (or reconnect when nothing of it went out).
            m_mailbox.push_front({packet.substr(sent), sent > 0 ? generation : 0});
            wakeWorker = true;
        }
        if (m_watchers > 0) m_freed.Signal();
    }
    if (wakeWorker) m_worker.Signal();
}

void TFrameWriter::Flush() {
    for (;;) {
        std::deque<TOutgoing> batch;
        {
            std::lock_guard lock(m_lock);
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
            WriteBatch(batch);
        } catch (...) {
            // A reconnect that gave up: its error line is logged; the frames
            // go with the channel.
        }
        {
            std::lock_guard lock(m_lock);
            m_writing = false;
            m_bytes -= batchBytes;
            for (TOutgoing& out : batch) m_spare.Keep(out.bytes);
            if (m_watchers > 0) m_freed.Signal();
        }
    }
}

void TFrameWriter::WriteBatch(const std::deque<TOutgoing>& batch) {
    std::vector<std::string_view> pieces;
    pieces.reserve(batch.size());
    while (m_owner.MayWrite()) {
        if (!m_conn.IsReady()) {
            // A connection lost during the logout is not made again.
            if (!m_owner.MayPost()) return;
            m_owner.RepairConnection();
            continue;
        }
        const std::uint64_t generation = m_owner.Generation();
        pieces.clear();
        std::size_t total = 0;
        for (const TOutgoing& out : batch) {
            // The rest of a packet begun on a lost connection.
            if (out.resumeOf != 0 && out.resumeOf != generation) continue;
            if (out.resumeOf == 0 && out.bytes.size() > MaxPacketSize) {
                // It can never be sent (its error line is logged); it must
                // not block every later frame.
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
        if (static_cast<std::size_t>(m_conn.SendPieces(pieces.data(), pieces.size())) == total) {
            for (const TOutgoing& out : batch)
                if (out.resumeOf == 0) m_owner.NoteSent(std::string_view(out.bytes).substr(2));
            return;
        }
    }
}

}  // namespace tarnwix
