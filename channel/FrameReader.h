// The channel's reading side: one thread of the channel's own reads the
// connection for every node, in large reads, and routes each whole frame. A
// node's data goes straight from the read buffer to its local client's socket
// when the node has a sink (its pump runs, NodeInboxes.h) and nothing of the
// node waits before it; what the client cannot take at once, and every other
// frame, goes to the node's inbox, which wakes the node's thread. The reader
// grants the relay what it sent to the clients itself.
//
// m_readLock is held by the thread around each wait and read, and by a
// reconnect, a start and the stop's logout for their whole length (Hold: the
// thread then waits until they are done).
#pragma once

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "channel/WakeSignal.h"

namespace tarnwix {

class TChannelConn;
class TNodeInboxes;
class TObject;

class TFrameReader {
public:
    struct THooks {
        // The connection ended or failed under a read.
        std::function<void()> connectionLost;
        // Frames the reader must send: a node's close for a frame that came
        // for an id without a live node, and grants for data it handed on.
        // Called with no lock of the reader held; must not wait for room.
        std::function<void(std::string packet)> answer;
        // The relay's answer to an echo came, with its token.
        std::function<void(std::uint32_t token)> echoAnswered;
    };

    // reporter: the object whose error lines these are. generation: the
    // logged-in connection's number; bytes of a frame begun on an earlier
    // connection are dropped. The thread starts with Start.
    TFrameReader(const TObject& reporter, TChannelConn& conn, TNodeInboxes& inboxes,
                 const std::atomic<std::uint64_t>& generation, THooks hooks);
    ~TFrameReader();
    TFrameReader(const TFrameReader&) = delete;
    TFrameReader& operator=(const TFrameReader&) = delete;

    void Start();
    // Ends and joins the thread; the owner calls it before the parts that the
    // hooks use go.
    void Stop();

    // Keeps the reader from reading while it lives (a reconnect, a start, the
    // logout). Recursive.
    class THold {
    public:
        explicit THold(TFrameReader& reader);
        ~THold();
        THold(const THold&) = delete;
        THold& operator=(const THold&) = delete;

    private:
        TFrameReader& m_reader;
    };
    THold Hold() { return THold(*this); }

    // With the reading held: waits up to waitMs for the connection (and
    // extraFd when it is not -1) and drops what has arrived. False once the
    // connection has ended.
    bool DropIncoming(int extraFd, int waitMs);

private:
    void Run();
    // One wait for the connection (or the wake) and what it read, with
    // m_readLock held.
    void ReadOnce(std::vector<std::string>& answers);
    // The connection is ready and the backlog has room.
    bool MayRead();
    // With m_readLock and the connection's lock held, once the socket is
    // readable: false when nothing came or the connection ended.
    bool ReadFrames(std::vector<std::string>& answers);
    void Route(std::string_view payload, std::vector<std::string>& answers);
    // Data of one node read in a row: sent to its sink when it may be, the
    // rest queued.
    void HandOnData(std::uint8_t id, std::vector<std::string>& answers);
    void Queue(std::uint8_t id, std::string frame, std::vector<std::string>& answers);
    // The relay's answer to an open request has been queued for the node:
    // when it accepts and the node's owner armed its reply, the reply goes to
    // the client now (as much as its socket takes at once).
    void SendOpenReply(std::uint8_t id, std::string_view payload);

    const TObject& m_reporter;
    TChannelConn& m_conn;
    TNodeInboxes& m_inboxes;
    const std::atomic<std::uint64_t>& m_generation;
    const THooks m_hooks;

    std::recursive_mutex m_readLock;
    std::atomic<int> m_holds{0};  // Hold objects alive: the thread keeps off
    std::atomic<bool> m_stop{false};
    TWakeSignal m_wake;  // a hold ended, a login, a stop
    // The thread's own, guarded by m_readLock: bytes read that do not yet
    // make a whole frame, and the connection they came from. One receive
    // takes whatever has arrived, up to ReadChunk bytes.
    std::string m_buffer;
    std::size_t m_used = 0;
    std::uint64_t m_bufferGeneration = 0;
    // The data pieces of one node read in a row, not yet handed on.
    std::vector<std::string_view> m_run;
    // Ids whose stray frames were answered since the id was last live: each
    // is answered once (bit per id).
    std::uint64_t m_answeredStrays = 0;
    std::thread m_thread;
};

}  // namespace tarnwix
