// The encrypted bytes between a TLS session and its socket, kept where the
// owner of the session reads the socket into and writes the socket from: the
// session sees them as its BIO, reading the records that arrived and
// appending the records it makes. Nothing is copied on the way but into and
// out of the session itself, and nothing is cleared or reallocated per
// record (as OpenSSL's memory BIO does).
//
// Threads: every call of the session (which reads and appends through the
// BIO) and every call below but the filling of ReceiveSpace's room is made
// under the owner's one lock for the session. The room that ReceiveSpace
// returns lies past every byte the session may read, so one reader may fill
// it without that lock, and publishes it with Received (under the lock).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

struct bio_st;

namespace tarnwix {

class TTlsWireBuffers {
public:
    TTlsWireBuffers() = default;
    TTlsWireBuffers(const TTlsWireBuffers&) = delete;
    TTlsWireBuffers& operator=(const TTlsWireBuffers&) = delete;

    // A new BIO over these buffers, for SSL_set_bio (which takes it). The
    // buffers must outlive the session that holds it.
    bio_st* NewBio();

    // Room for one socket read of up to `want` bytes after the bytes that
    // wait; moves them to the front or grows as needed.
    std::span<char> ReceiveSpace(std::size_t want);
    // `count` bytes of that room were filled.
    void Received(std::size_t count);
    // Received bytes that the session has not read yet.
    std::size_t Incoming() const { return m_inEnd - m_inStart; }

    // Records the session has made and the owner has not taken.
    bool HasOutgoing() const { return !m_out.empty(); }
    // Appends them to `records` (a swap when that is empty) and forgets them.
    void TakeOutgoing(std::string& records);

private:
    static int Read(bio_st* bio, char* into, std::size_t size, std::size_t* read);
    static int Write(bio_st* bio, const char* from, std::size_t size, std::size_t* written);
    static long Control(bio_st* bio, int command, long number, void* pointer);

    std::vector<char> m_in;
    std::size_t m_inStart = 0;  // the next byte the session reads
    std::size_t m_inEnd = 0;    // the end of what was received
    std::string m_out;
};

}  // namespace tarnwix
