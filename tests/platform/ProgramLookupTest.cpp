// The local program behind a connection to one of our ports, found through
// the real /proc for a real socket of a child process.
#include "platform/ProgramLookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/LoopbackListener.h"

extern char** environ;

namespace tarnwix {
namespace {

// A child process (python3) connected to port, holding the connection until killed.
class ConnectedChild {
public:
    explicit ConnectedChild(int port) {
        const std::string script =
            "import socket, time\ns = socket.create_connection(('127.0.0.1', " + std::to_string(port) +
            "))\ntime.sleep(60)\n";
        std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>("-c"),
                                   const_cast<char*>(script.c_str()), nullptr};
        if (::posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
    }
    ~ConnectedChild() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

int PeerPort(int fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length);
    return ntohs(peer.sin_port);
}

TEST(ProgramLookup, FindsTheChildProcessThatHoldsTheClientSocket) {
    test::LoopbackListener listener;
    ASSERT_NE(listener.Port(), 0);
    ConnectedChild child(listener.Port());
    ASSERT_GT(child.Pid(), 0);
    const int accepted = listener.Accept();
    ASSERT_GE(accepted, 0);
    const int clientPort = PeerPort(accepted);

    TProgramLookup lookup;
    const std::vector<TLocalProgram> programs =
        lookup.Find({{clientPort, listener.Port()}, {1, listener.Port()}, {listener.Port(), clientPort}});
    ASSERT_EQ(programs.size(), 3u);
    EXPECT_EQ(programs[0].pid, child.Pid());
    EXPECT_EQ(programs[0].name, "python3");
    // No such connection; and our own accepted side is never taken for the program's.
    EXPECT_EQ(programs[1].pid, 0);
    EXPECT_EQ(programs[2].pid, getpid());  // the pair read the other way is our socket, held by us

    // Known sockets are answered from the cache: the processes are walked once.
    const int walks = lookup.Walks();
    EXPECT_EQ(lookup.Find({{clientPort, listener.Port()}})[0].pid, child.Pid());
    EXPECT_EQ(lookup.Walks(), walks);
    ::close(accepted);
}

TEST(ProgramLookup, ASocketNobodyReadableHoldsIsUnknownAndWalkedForOnce) {
    // A proc tree whose socket table names a socket that no process holds
    // (as another user's program looks to us).
    const std::string root = ::testing::TempDir() + "/proc-" + std::to_string(::getpid());
    std::system(("rm -rf " + root + " && mkdir -p " + root + "/net " + root + "/42/fd").c_str());
    {
        FILE* tcp = std::fopen((root + "/net/tcp").c_str(), "w");
        std::fputs("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
                   "   0: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 777 1 0\n",
                   tcp);
        std::fclose(tcp);
    }
    TProgramLookup lookup(root);
    EXPECT_EQ(lookup.Find({{0xC350, 0x1F90}})[0].pid, 0);
    EXPECT_EQ(lookup.Find({{0xC350, 0x1F90}})[0].pid, 0);
    EXPECT_EQ(lookup.Walks(), 1);
    std::system(("rm -rf " + root).c_str());
}

}  // namespace
}  // namespace tarnwix
