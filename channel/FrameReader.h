// The channel's reading side. No thread of the channel's own reads: whoever
// waits for something the relay sends (a node for its frames, a pump for its
// node and client, a sender for room in the mailbox) runs Wait, which reads
// the connection for every node while no other thread does, and routes each
// whole frame to its node's inbox. A thread that may not read sleeps until its
// own frame comes or a reader stops and hands the reading on.
//
// m_readLock is held while frames are read, and by a reconnect, a start and
// the stop's logout for their whole length (no thread reads meanwhile).
#pragma once

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tarnwix {

class TChannelConn;
class TNodeInboxes;
class TObject;

class TFrameReader {
public:
    struct THooks {
        // The connection ended or failed under a read.
        std::function<void()> connectionLost;
        // A frame came for an id without a live node: the relay learns that
        // the node is closed. Called with no lock of the reader held.
        std::function<void(std::uint8_t id)> answerStray;
        // The relay's answer to an echo came, with its token.
        std::function<void(std::uint32_t token)> echoAnswered;
    };

    // reporter: the object whose error lines these are. generation: the
    // logged-in connection's number; bytes of a frame begun on an earlier
    // connection are dropped.
    TFrameReader(const TObject& reporter, TChannelConn& conn, TNodeInboxes& inboxes,
                 const std::atomic<std::uint64_t>& generation, THooks hooks);

    // Keeps every other thread from reading (a reconnect, a start, the
    // logout). Recursive.
    std::unique_lock<std::recursive_mutex> Hold() { return std::unique_lock(m_readLock); }

    struct TWaitResult {
        // poll's result over the caller's descriptors and (when this thread
        // read) the connection; the caller's revents tell which of its own
        // stirred. -1 also when a frame for the waiting node already waits.
        int polled = 0;
        bool read = false;  // this thread read frames off the connection
    };
    // Waits up to waitMs for the caller's descriptors and, when this thread
    // may read (no other thread reads, the connection is ready and the backlog
    // has room), for the connection, whose frames it then reads. node: the id
    // whose thread waits (its frames end the wait), 0 for none.
    // At most MaxCallerFds descriptors of the caller's own.
    static constexpr nfds_t MaxCallerFds = 3;
    TWaitResult Wait(std::uint8_t node, pollfd* fds, nfds_t count, int waitMs);

    // With the reading held: waits up to waitMs for the connection (and
    // extraFd when it is not -1) and drops what has arrived. False once the
    // connection has ended.
    bool DropIncoming(int extraFd, int waitMs);

private:
    // The connection is ready and the backlog has room.
    bool MayRead();
    // Wait's part for the thread that has taken m_readLock (released here).
    TWaitResult ReadAndWait(std::uint8_t node, pollfd* fds, nfds_t count, int waitMs);
    // With m_readLock and the connection's lock held, once the socket is
    // readable: false when nothing came or the connection ended.
    bool ReadFrames(std::vector<std::uint8_t>& strays);
    void Route(std::string payload, std::vector<std::uint8_t>& strays);

    const TObject& m_reporter;
    TChannelConn& m_conn;
    TNodeInboxes& m_inboxes;
    const std::atomic<std::uint64_t>& m_generation;
    const THooks m_hooks;

    std::recursive_mutex m_readLock;
    // Bytes read that do not yet make a whole frame, and the connection they
    // came from (guarded by m_readLock). One receive takes whatever has
    // arrived, up to ReadChunk bytes.
    std::string m_buffer;
    std::size_t m_used = 0;
    std::uint64_t m_bufferGeneration = 0;
};

}  // namespace tarnwix
