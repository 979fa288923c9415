// The local program behind a TCP connection to one of our ports: the
// connection's client-side socket is found in /proc/net/tcp and tcp6 by its
// two ports (its own local port, the service port it reached), which gives
// the socket's inode; the process that holds "socket:[inode]" among its
// /proc/PID/fd links is the program. Only the user's own processes can be
// read, so another user's program is unknown.
//
// Threads: one object per thread (a connections monitor keeps one on its
// own thread); it caches what it found, so that a second look at the same
// connections reads only the socket tables.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tarnwix {

struct TLocalProgram {
    int pid = 0;       // 0: unknown
    std::string name;  // the process's command name (/proc/PID/comm); empty when unknown
};

// One connection seen from our side: the program's port and our port.
struct TLocalPorts {
    int clientPort = 0;
    int servicePort = 0;
};

class TProgramLookup {
public:
    // procRoot: where proc is mounted (tests may pass another tree).
    explicit TProgramLookup(std::string procRoot = "/proc");

    // The program of every connection, in the order given: one read of the
    // socket tables, and one walk of the processes' descriptors only when a
    // socket is not in the cache yet.
    std::vector<TLocalProgram> Find(const std::vector<TLocalPorts>& connections);

    // How often the processes were walked (a cache that works walks rarely).
    int Walks() const { return m_walks; }

private:
    // (client port << 16 | service port) -> inode of the client's socket.
    std::unordered_map<std::uint32_t, std::uint64_t> ReadSocketTables() const;
    // Every socket inode held by a readable process -> its program.
    void WalkProcesses();

    const std::string m_procRoot;
    std::unordered_map<std::uint64_t, TLocalProgram> m_byInode;
    // Sockets that no readable process held at the last walk (another
    // user's): they do not make every look walk again.
    std::unordered_set<std::uint64_t> m_unseen;
    int m_walks = 0;
};

}  // namespace tarnwix
