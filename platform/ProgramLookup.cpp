/*
 * Joins two views of proc: the socket tables lead from a pair of ports to an inode, and the
 * processes' descriptor links lead from an inode to a program. Find reads the tables afresh on
 * each call, but walks the processes at most once per call, and only for an inode that is neither
 * cached nor known as unseen. A connection without a match keeps pid 0 at its own index.
 */
#include "platform/ProgramLookup.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace tarnwix {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Ports 50000 (0xC350) and 443 (0x01BB) give 0xC35001BB. The order matters: the service's end of a
// local connection is listed with the ports swapped and so gets another key.
std::uint32_t Key(int clientPort, int servicePort) {
    return (static_cast<std::uint32_t>(clientPort) << 16) | static_cast<std::uint32_t>(servicePort & 0xFFFF);
}

// The port of "0100007F:C350" (any address length).
int PortOf(const char* field, const char* end) {
    // The field is not terminated, hence the bounded search; strtol stops by itself at the blank
    // after the port. "0100007F:C350" gives 50000.
    const char* colon = static_cast<const char*>(std::memchr(field, ':', static_cast<std::size_t>(end - field)));
    if (!colon) return -1;
    return static_cast<int>(std::strtol(colon + 1, nullptr, 16));
}

// Splits a line of /proc/net/tcp into its blank-separated fields.
int Fields(const std::string& line, const char* starts[], const char* ends[], int most) {
    // The pointers lead into line and are valid only until it changes.
    int n = 0;
    const char* p = line.c_str();
    while (*p && n < most) {
        while (*p == ' ') ++p;
        if (!*p) break;
        starts[n] = p;
        while (*p && *p != ' ') ++p;
        ends[n++] = p;
    }
    return n;
}

}  // namespace

TProgramLookup::TProgramLookup(std::string procRoot) : m_procRoot(std::move(procRoot)) {}

std::unordered_map<std::uint32_t, std::uint64_t> TProgramLookup::ReadSocketTables() const {
    std::unordered_map<std::uint32_t, std::uint64_t> sockets;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream in(m_procRoot + table);
        std::string line;
        std::getline(in, line);  // the header
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        const char* starts[10];
        const char* ends[10];
        while (std::getline(in, line)) {
            if (Fields(line, starts, ends, 10) < 10) continue;
            const int local = PortOf(starts[1], ends[1]);
            const int remote = PortOf(starts[2], ends[2]);
            const std::uint64_t inode = std::strtoull(starts[9], nullptr, 10);
            // Listening sockets have remote port 0, and connections in TIME_WAIT have inode 0;
            // neither leads to a program.
            if (local > 0 && remote > 0 && inode != 0) sockets[Key(local, remote)] = inode;
        }
    }
    return sockets;
}

void TProgramLookup::WalkProcesses() {
    ++m_walks;
    // Both sets describe a single walk, so they are emptied together; if proc cannot be opened
    // they stay empty.
    m_byInode.clear();
    m_unseen.clear();
    Dir proc(::opendir(m_procRoot.c_str()));
    if (!proc) return;
    char link[64];
    while (dirent* process = ::readdir(proc.get())) {
        char* end = nullptr;
        const long pid = std::strtol(process->d_name, &end, 10);
        // Only wholly numeric names are processes; "self" or "net" gives 0.
        if (pid <= 0 || *end != '\0') continue;
        std::string base = m_procRoot;
        base.append("/").append(process->d_name);
        Dir fds(::opendir(std::string(base).append("/fd").c_str()));
        if (!fds) continue;  // another user's process, or gone
        TLocalProgram program{static_cast<int>(pid), {}};
        while (dirent* fd = ::readdir(fds.get())) {
            if (fd->d_name[0] == '.') continue;
            const ssize_t n = ::readlinkat(::dirfd(fds.get()), fd->d_name, link, sizeof link - 1);
            // readlinkat does not terminate the text, so the length is checked before the prefix.
            // In "socket:[12345]" the number starts at offset 8 and ends at the bracket.
            if (n <= 8 || std::strncmp(link, "socket:[", 8) != 0) continue;
            link[n] = '\0';
            // Read at the first socket only, so processes without sockets cost no extra file. The
            // "?" also keeps an unreadable name from being tried again for each descriptor.
            if (program.name.empty()) {
                std::ifstream comm(std::string(base).append("/comm"));
                std::getline(comm, program.name);
                if (program.name.empty()) program.name.assign(1, '?');
            }
            // emplace keeps the first entry: a socket shared by several processes belongs to the
            // one met first.
            m_byInode.emplace(std::strtoull(link + 8, nullptr, 10), program);
        }
    }
}

std::vector<TLocalProgram> TProgramLookup::Find(const std::vector<TLocalPorts>& connections) {
    const auto sockets = ReadSocketTables();
    std::vector<TLocalProgram> programs(connections.size());
    bool walked = false;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        const auto socket = sockets.find(Key(connections[i].clientPort, connections[i].servicePort));
        if (socket == sockets.end()) continue;  // not on this machine, or not ours to see
        const std::uint64_t inode = socket->second;
        auto found = m_byInode.find(inode);
        if (found == m_byInode.end() && !walked && !m_unseen.contains(inode)) {
            WalkProcesses();
            walked = true;
            found = m_byInode.find(inode);
        }
        if (found != m_byInode.end()) {
            programs[i] = found->second;
        } else if (walked) {
            // Recorded only after a walk in this call. With two new foreign sockets, the first
            // causes the walk and both are noted, so the next call does not walk for them.
            m_unseen.insert(inode);
        }
    }
    return programs;
}

}  // namespace tarnwix
