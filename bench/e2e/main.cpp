// End-to-end speed of the proxy service: one bulk stream of 1 GiB, 8 parallel
// streams, 500 sequential new connections with one small request each, and
// 32 concurrent clients, each through SOCKS5 via tarnwixd and our relay and,
// for comparison, directly to the same local target. Reports ratios against
// direct, the time added per new connection, and the CPU seconds per GiB and
// peak memory of tarnwixd and the relay (both run as child processes).
// With --tls the relay speaks TLS and the relay entry pins its key, so the
// channel is encrypted (the handshake is paid once per channel, not per
// connection).
//
// The part "idle" (run only when named) holds 100 and then 10,000 idle
// connections for BENCH_IDLE_SECONDS (60 by default) each and reports
// tarnwixd's resident memory, threads and wake-ups a second meanwhile.
//
// The part "soak" (run only when named) holds one connection whose client
// reads nothing while its target has 100 MiB to send, and keeps 31 others
// busy beside it for BENCH_SOAK_SECONDS (300 by default): it reports the
// others' throughput against the same 31 without the stalled one, whether
// the channel still serves new connections, whether the stalled client then
// reads every byte, and the peak memory against one window per connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ChannelWire.h"
#include "common/FieldList.h"
#include "common/RelayEntryTls.h"
#include "common/TextHelpers.h"
#include "platform/SettingsIndex.h"
#include "platform/SettingsStore.h"
#include "tests/support/FreePort.h"

// Spawn copies this list, so that a child gets this process's variables along with the extra ones.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace tarnwix;
using tarnwix::test::FreePort;

// Both the default size of a bulk run and the unit to which the CPU seconds are scaled.
constexpr std::uint64_t kGiB = 1ull << 30;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Returns a connected loopback socket that the caller has to close, or -1. TCP_NODELAY sends a
// small request at once; otherwise it could wait for an earlier acknowledgement and distort the
// latency figures.
int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// send may take only part of the data, so the loop moves on by what was taken. MSG_NOSIGNAL turns
// a peer that has closed into a false result; without it SIGPIPE would end the whole benchmark.
bool WriteAll(int fd, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// A stream may deliver its bytes in pieces of any size, so this collects until n are there. False
// means that the peer closed or an error came first; data may then be partly filled.
bool ReadExact(int fd, void* data, std::size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// The target: reads an 8-byte count, sends that many bytes, then waits for
// the client to close.
class Target {
public:
    Target() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_fd, 512);
        // The address was bound with port 0, so the kernel chose a free port; it has to be asked
        // for before Port can tell it.
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        // Started last, because Accept uses the listening socket at once.
        m_thread = std::thread([this] { Accept(); });
    }
    ~Target() {
        // The flag comes before the shutdown, which wakes a blocked accept4 with an error; the
        // loop then sees the flag and ends. With the flag alone, join could wait for a connection
        // that never comes.
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        // The socket is closed only after the join, so that Accept cannot call accept4 on a number
        // that was given to another file meanwhile.
        m_thread.join();
        ::close(m_fd);
    }
    int Port() const { return m_port; }

private:
    void Accept() {
        while (!m_stop) {
            const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // Each connection gets its own detached thread. It captures only the descriptor, by
            // value, and touches no member, so it may outlive the Target.
            std::thread([c] {
                const int one = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                // One block shared by all connections, so that sending costs no allocation. The
                // soak part checks that received bytes are 'x'; change both together.
                static const std::string chunk(1 << 20, 'x');
                std::uint64_t want = 0;
                if (ReadExact(c, &want, 8)) {
                    while (want > 0) {
                        // The last block is cut to what remains: a request for 2.5 MiB goes out as
                        // 1 MiB, 1 MiB and 512 KiB.
                        const std::size_t n = std::min<std::uint64_t>(want, chunk.size());
                        if (!WriteAll(c, chunk.data(), n)) break;
                        want -= n;
                    }
                    char b;
                    // Whatever the client still sends is dropped; 0 at its close, or an error,
                    // ends the loop. The target therefore does not hang up first on a client that
                    // is still reading.
                    while (::recv(c, &b, 1, 0) > 0) {
                    }
                }
                ::close(c);
            }).detach();
        }
    }
    int m_fd = -1;
    int m_port = 0;
    // Written by the destructor's thread and read by the accepting one, hence atomic.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Opens a connection to the target, directly or through the SOCKS5 port.
int OpenStream(int targetPort, int socksPort) {
    // A socksPort of 0 stands for a direct connection throughout this file, so each measurement
    // can run both ways with the same code.
    if (socksPort == 0) return Connect(targetPort);
    const int fd = Connect(socksPort);
    if (fd < 0) return -1;
    unsigned char hello[] = {5,
                             1,
                             0,
                             5,
                             1,
                             0,
                             1,
                             127,
                             0,
                             0,
                             1,
                             static_cast<unsigned char>(targetPort >> 8),
                             static_cast<unsigned char>(targetPort & 0xFF)};
    // Two bytes answer the greeting and ten the request, the length of a reply with an IPv4
    // address. Index 3 is thus the second byte of the second answer, its result code, where 0
    // means success. Reading exactly twelve leaves the target's data untouched in the socket.
    unsigned char reply[12];
    if (!WriteAll(fd, hello, sizeof hello) || !ReadExact(fd, reply, sizeof reply) || reply[3] != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request of n bytes on a new connection; false on failure.
bool Fetch(int targetPort, int socksPort, std::uint64_t n) {
    const int fd = OpenStream(targetPort, socksPort);
    if (fd < 0) return false;
    // The count travels as the raw eight bytes of n in this machine's byte order, which fits
    // because the target reads them in the same process.
    bool ok = WriteAll(fd, &n, 8);
    // Kept per thread, so that a worker that fetches again and again allocates its 1 MiB only once
    // and threads never share a buffer.
    static thread_local std::vector<char> buf(1 << 20);
    std::uint64_t got = 0;
    while (ok && got < n) {
        // Never asks for more than is still due, so got ends at exactly n. A close before that
        // makes the fetch a failure.
        const ssize_t r = ::recv(fd, buf.data(), std::min<std::uint64_t>(buf.size(), n - got), 0);
        if (r <= 0) ok = false;
        got += r > 0 ? static_cast<std::uint64_t>(r) : 0;
    }
    ::close(fd);
    return ok;
}

// Shares total among the streams, each on its own connection and thread, and returns millions of
// bytes per second. With 1 GiB and 8 streams each fetches 128 MiB; if all are done after 0.5 s the
// result is about 2147. One failed stream makes the whole result 0.
double Throughput(int targetPort, int socksPort, int streams, std::uint64_t total) {
    std::vector<std::thread> threads;
    std::atomic<bool> ok{true};
    // The clock starts before the threads do, so opening the connections is part of the measured
    // time.
    const auto start = Clock::now();
    for (int i = 0; i < streams; ++i) {
        threads.emplace_back([&] {
            if (!Fetch(targetPort, socksPort, total / static_cast<std::uint64_t>(streams))) ok = false;
        });
    }
    for (auto& t : threads) t.join();
    if (!ok) return 0;
    return static_cast<double>(total) / Seconds(Clock::now() - start) / 1e6;
}

// Runs one request after the other and returns their times in microseconds, sorted as Percentile
// needs them. Each time spans connecting, the 512-byte answer and the close.
std::vector<double> SmallRequests(int targetPort, int socksPort, int count) {
    std::vector<double> us;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        // A failed request leaves no time behind, so the result can hold fewer than count entries;
        // the report prints the number it has.
        if (!Fetch(targetPort, socksPort, 512)) continue;
        us.push_back(Seconds(Clock::now() - start) * 1e6);
    }
    std::sort(us.begin(), us.end());
    return us;
}

// Takes the value at index p times the size, without interpolation. With 500 times, 0.5 gives
// index 250 and 0.99 gives index 495. The upper bound keeps p = 1 inside the vector, and an empty
// one gives 0.
double Percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

// Requests per second of clients that each open a new connection per request,
// with every request's time (microseconds, sorted) in latencies.
double RequestsPerSecond(int targetPort, int socksPort, int clients, double seconds,
                         std::vector<double>& latencies) {
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // One vector for each client, made before the threads start: each writes only to its own, so
    // no lock is needed, and they are merged after the joins.
    std::vector<std::vector<double>> times(static_cast<std::size_t>(clients));
    for (int i = 0; i < clients; ++i) {
        // i is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference and outlives them, as they are joined below.
        threads.emplace_back([&, i] {
            while (!stop) {
                const auto start = Clock::now();
                if (!Fetch(targetPort, socksPort, 1024)) continue;
                ++done;
                times[static_cast<std::size_t>(i)].push_back(Seconds(Clock::now() - start) * 1e6);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    // The caller's vector is replaced, not added to, and sorted again as a whole, since the
    // clients' times arrive one client after the other.
    latencies.clear();
    for (const auto& each : times) latencies.insert(latencies.end(), each.begin(), each.end());
    std::sort(latencies.begin(), latencies.end());
    return static_cast<double>(done) / seconds;
}

// Bytes per second that `streams` clients move together for `seconds`, each
// fetching `each` bytes per connection, again and again; failed is set when a
// fetch failed.
double SustainedRate(int targetPort, int socksPort, int streams, std::uint64_t each, double seconds,
                     std::atomic<bool>& failed) {
    std::atomic<std::uint64_t> moved{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < streams; ++i) {
        threads.emplace_back([&] {
            while (!stop) {
                if (!Fetch(targetPort, socksPort, each)) {
                    // A failure ends this stream for good, while the others go on; the rate then
                    // covers fewer streams, which is why the caller has to look at failed.
                    failed = true;
                    return;
                }
                // Only complete fetches count, so the bytes of one that broke off do not enter the
                // rate.
                moved += each;
            }
        });
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    // Fetches under way when stop is set still finish and count, so the time is taken after the
    // joins and not from the seconds asked for.
    return static_cast<double>(moved) / Seconds(Clock::now() - start);
}

struct Usage {
    double cpu = 0;    // user + system seconds
    long peakKiB = 0;  // VmHWM
};

// Reads the totals of a process since its start from /proc; callers subtract two readings to get
// the cost of a phase. A process that is gone leaves the fields at 0.
Usage UsageOf(pid_t pid) {
    Usage u;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The program name stands in parentheses and may itself hold spaces or a ")", so fields can be
    // counted only from the last ")".
    const std::size_t close = text.rfind(')');
    if (close != std::string::npos) {
        // Skipping the ")" and the space after it lands on field 3, the state, which is why the
        // count starts at 3. Fields 14 and 15 are user and system time.
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        unsigned long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoul(field);
            if (i == 15) stime = std::stoul(field);
        }
        // The kernel gives both times in clock ticks: at 100 ticks a second, 200 user and 50
        // system ticks make 2.5 seconds.
        u.cpu = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // stol skips the blanks before the number and stops at the unit after it.
        if (line.rfind("VmHWM:", 0) == 0) u.peakKiB = std::stol(line.substr(6));
    }
    return u;
}

// Starts a program with its standard output in the file out and its errors in a second file beside
// it, so WaitForText searches only standard output. The caller has to wait for the child.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, const std::string& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // args and envp only point into the strings of argv and env. env must be complete before this
    // loop, since a string added later could move the others.
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the first argument has to be the path of the program.
    posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Polls up to 300 times with 50 ms between, about 15 seconds, then gives up. The file is opened
// and read from its start each time, so it may still be missing at the first tries. The first line
// with the text goes to line, if given.
bool WaitForText(const std::string& file, const std::string& text, std::string* line = nullptr) {
    for (int i = 0; i < 300; ++i) {
        std::ifstream in(file);
        for (std::string l; std::getline(in, l);) {
            if (l.find(text) != std::string::npos) {
                if (line) *line = l;
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace

// Idle connections: a target in a process of its own (the descriptors of
// thousands of connections count against each process's limit) that accepts
// and holds every connection without reading; nothing is ever sent.
pid_t StartIdleTarget(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4096);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // The socket listens before the fork, so the port is already known to the parent, and
    // connections that come before the child's first accept4 wait in the backlog.
    const pid_t child = ::fork();
    if (child == 0) {
        // The child never leaves this loop and has to be killed. The vector keeps the descriptors
        // on record; nothing closes them before the process ends.
        std::vector<int> held;
        for (;;) {
            const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) held.push_back(c);
        }
    }
    ::close(fd);
    return child;
}

// A process's resident memory, its threads, and the context switches of all
// its threads (each a wake-up) so far.
struct Footprint {
    long rssKiB = 0;
    long threads = 0;
    long switches = 0;
};

Footprint FootprintOf(pid_t pid) {
    Footprint f;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) f.rssKiB = std::stol(line.substr(6));
        if (line.rfind("Threads:", 0) == 0) f.threads = std::stol(line.substr(8));
    }
    // Context switches are kept for each thread, so the sum needs every entry under task. It
    // covers the threads that are alive at this moment.
    for (const auto& task : fs::directory_iterator(base + "/task")) {
        std::ifstream taskStatus(task.path() / "status");
        for (std::string line; std::getline(taskStatus, line);) {
            // The test for a match at position 0 keeps this line apart from the next:
            // "nonvoluntary_ctxt_switches:" contains this word, but not at its start. 24 and 27
            // are the lengths of the two labels.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) f.switches += std::stol(line.substr(24));
            if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) f.switches += std::stol(line.substr(27));
        }
    }
    return f;
}

// Opens count idle connections through the SOCKS5 port, holds them for
// seconds, and prints what tarnwixd holds meanwhile; false when one failed.
bool HoldIdle(pid_t client, int socksPort, int count, double seconds) {
    int targetPort = 0;
    const pid_t target = StartIdleTarget(targetPort);
    std::vector<int> fds;
    fds.reserve(static_cast<std::size_t>(count));
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const int fd = OpenStream(targetPort, socksPort);
        // The first failure ends the opening; what did open is still held and measured, and the
        // result is false.
        if (fd < 0) break;
        fds.push_back(fd);
    }
    const double opening = Seconds(Clock::now() - start);
    // Read only after the last connection is open, so the wake-ups of opening them stay out of the
    // rate: 120 more switches after 60 s are 2.00 a second.
    const Footprint before = FootprintOf(client);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const Footprint after = FootprintOf(client);
    std::printf(
        "%d idle connections (%zu opened in %.1f s), held %.0f s: tarnwixd %ld KiB resident, %ld threads, %.2f "
        "wake-ups a second\n",
        count, fds.size(), opening, seconds, after.rssKiB, after.threads,
        static_cast<double>(after.switches - before.switches) / seconds);
    // The clients' ends close before the target is killed; SIGKILL is needed because its loop has
    // no way out, and waitpid then reaps it.
    for (int fd : fds) ::close(fd);
    ::kill(target, SIGKILL);
    ::waitpid(target, nullptr, 0);
    return static_cast<int>(fds.size()) == count;
}

int main(int argc, char** argv) {
    // The relay and tarnwixd are looked for in the directory from which this program was started.
    const fs::path bin = fs::path(argv[0]).parent_path();
    std::vector<std::string> args(argv + 1, argv + argc);
    // Taken out first, so --tls may stand anywhere and the size and the parts keep their places.
    const bool tls = std::erase(args, std::string("--tls")) > 0;
    // The size is given in MiB: 64 means 67,108,864 bytes for each bulk run.
    const std::uint64_t bulk = !args.empty() ? std::stoull(args[0]) * (1ull << 20) : kGiB;
    // An optional second argument runs only the named parts: any of
    // "1" (one stream), "8" (eight streams), "new" (new connections), "32";
    // "soak" runs only when named.
    const std::string only = args.size() > 1 ? "," + args[1] + "," : "";
    // With no list every part that asks here runs. The idle and soak parts search the list
    // themselves, so an empty one leaves them out.
    auto runs = [&](const char* part) {
        return only.empty() || only.find(std::string(",") + part + ",") != std::string::npos;
    };
    // The process number in the name keeps two runs at the same time apart.
    const fs::path dir = fs::temp_directory_path() / ("bench-e2e-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    std::string pin;
    // Port 0 lets the kernel choose a free port; the relay's own output tells which one it was.
    std::vector<std::string> relayArgs{(bin / "tarnwix-relay").string(), "--listen", "127.0.0.1:0", "--no-entry",
                                       "--key-file", (dir / "key").string()};
    if (tls) {
        // The certificate has to exist before the relay starts, so this child is waited for, and
        // its output then holds the pin for the relay entry.
        const pid_t create = Spawn({(bin / "tarnwix-relay").string(), "cert", "create", "--cert",
                                    (dir / "relay.crt").string(), "--key", (dir / "relay.key").string()},
                                   {}, (dir / "cert.out").string());
        ::waitpid(create, nullptr, 0);
        std::string printed;
        if (!WaitForText((dir / "cert.out").string(), "pin: ", &printed)) {
            std::cerr << "no certificate for the relay\n";
            return 1;
        }
        // Skips the five characters of "pin: " and takes the 44 after them, leaving out whatever
        // else the line holds.
        pin = printed.substr(printed.find("pin: ") + 5, 44);
        relayArgs = {(bin / "tarnwix-relay").string(), "--tls-listen", "127.0.0.1:0", "--cert",
                     (dir / "relay.crt").string(), "--key", (dir / "relay.key").string(), "--no-entry", "--key-file",
                     (dir / "key").string()};
    }
    const pid_t relay = Spawn(relayArgs, {}, (dir / "relay.out").string());
    std::string line;
    if (!WaitForText((dir / "relay.out").string(), tls ? "relay listening with TLS on" : "relay listening on", &line)) {
        std::cerr << "the relay did not start\n";
        return 1;
    }
    const int relayPort = std::atoi(line.c_str() + line.rfind(':') + 1);
    // Chosen here and not by tarnwixd, because the settings below must name the port and every
    // proxied stream connects to it.
    const int socksPort = FreePort();
    {
        // The store lies below the directory that tarnwixd gets as XDG_CONFIG_HOME, so the run
        // uses settings of its own. The block destroys the store object before tarnwixd starts.
        SettingsStore store((dir / "xdg" / "Brindlecom" / "registry.db").string());
        store.OpenKey(SettingsRoot, true);
        store.WriteString(settings::User, "bench@example.org");
        store.WriteInteger(settings::SocksPort, socksPort);
        store.WriteInteger(settings::HttpPort, FreePort());
        std::string list;
        AppendField(list, 1, EncodeAddress("127.0.0.1"));
        AppendField(list, 2, EncodeInt16(static_cast<std::uint16_t>(relayPort)));
        AppendField(list, 9, "bench");
        // Without this field the entry carries only address, port and name; with --tls it also
        // carries the pin printed when the certificate was made.
        if (tls) AppendField(list, RelayTlsTag, EncodeRelayTls(TRelayTls{true, pin}));
        store.WriteString(settings::Lists, EncodeBase64(list));
        store.WriteInteger(settings::ListsUpdated, 1718);
    }
    // Started after the relay and the settings, since the relay's port is known only once it
    // listens and the entry has to hold it.
    const pid_t client = Spawn({(bin / "tarnwixd").string()}, {"XDG_CONFIG_HOME=" + (dir / "xdg").string()},
                               (dir / "client.out").string());
    if (!WaitForText((dir / "client.out").string(), "System Started")) {
        std::cerr << "tarnwixd did not start\n";
        return 1;
    }

    Target target;
    const int t = target.Port();
    std::printf("bulk: %.0f MiB per run; channel %s\n", static_cast<double>(bulk) / (1 << 20),
                tls ? "over TLS, pinned key" : "plain");

    // Taken once both processes are up, so their start does not count as cost of the bulk runs.
    const Usage c0 = UsageOf(client), r0 = UsageOf(relay);
    double gib = 0;
    for (const int streams : {1, 8}) {
        if (!runs(std::to_string(streams).c_str())) continue;
        const double direct = Throughput(t, 0, streams, bulk);
        const double proxied = Throughput(t, socksPort, streams, bulk);
        // Only the proxied run is counted, because the direct one passes through neither process.
        // With the default size and both parts, gib ends at 2.
        gib += static_cast<double>(bulk) / static_cast<double>(kGiB);
        std::printf("%d stream%s %*sdirect %8.0f MB/s, proxied %8.0f MB/s, ratio %.2f\n", streams,
                    streams == 1 ? ": " : "s:", 1, "", direct, proxied, proxied / direct);
    }
    const Usage c1 = UsageOf(client), r1 = UsageOf(relay);
    // When neither bulk part ran there is nothing to divide by.
    if (gib > 0)
        std::printf("CPU per GiB: tarnwixd %.2f s, relay %.2f s, together %.2f s\n", (c1.cpu - c0.cpu) / gib,
                    (r1.cpu - r0.cpu) / gib, (c1.cpu - c0.cpu + r1.cpu - r0.cpu) / gib);

    if (runs("new")) {
        const std::vector<double> direct = SmallRequests(t, 0, 500);
        const std::vector<double> proxied = SmallRequests(t, socksPort, 500);
        // Counts the slow outliers on their own, as a few of them among 500 would hardly move the
        // median.
        const std::size_t stalls = static_cast<std::size_t>(
            std::count_if(proxied.begin(), proxied.end(), [](double us) { return us >= 20000; }));
        std::printf(
            "500 new connections, 512-byte answer: direct median %.0f us p99 %.0f us; proxied median %.0f us p99 %.0f "
            "us; added median %.0f us, p99 %.0f us; %zu of %zu at 20 ms or more\n",
            Percentile(direct, 0.5), Percentile(direct, 0.99), Percentile(proxied, 0.5), Percentile(proxied, 0.99),
            Percentile(proxied, 0.5) - Percentile(direct, 0.5), Percentile(proxied, 0.99) - Percentile(direct, 0.99),
            stalls, proxied.size());
    }

    if (runs("32")) {
        std::vector<double> direct, proxied;
        // The direct run is over before the proxied one begins, so the two do not compete for the
        // processor.
        const double rpsDirect = RequestsPerSecond(t, 0, 32, 3.0, direct);
        const double rpsProxied = RequestsPerSecond(t, socksPort, 32, 3.0, proxied);
        const std::size_t slow = static_cast<std::size_t>(
            std::count_if(proxied.begin(), proxied.end(), [](double us) { return us > 20000; }));
        std::printf(
            "32 concurrent clients, new connection per 1 KiB request: direct %.0f req/s (p99 %.0f us), proxied %.0f "
            "req/s, ratio %.2f; proxied median %.0f us, p99 %.0f us, max %.0f us; %zu of %zu over 20 ms\n",
            rpsDirect, Percentile(direct, 0.99), rpsProxied, rpsProxied / rpsDirect, Percentile(proxied, 0.5),
            Percentile(proxied, 0.99), proxied.empty() ? 0.0 : proxied.back(), slow, proxied.size());
    }

    // The peak covers the whole life of each process up to here, not only the last part.
    const Usage c2 = UsageOf(client), r2 = UsageOf(relay);
    std::printf("peak memory: tarnwixd %ld KiB, relay %ld KiB\n", c2.peakKiB, r2.peakKiB);

    // Idle connections, as browsers keep them: what they cost tarnwixd, and
    // its wake-ups meanwhile (run only when named).
    if (only.find(",idle,") != std::string::npos) {
        const char* configured = std::getenv("BENCH_IDLE_SECONDS");
        const double seconds = configured ? std::atof(configured) : 60.0;
        for (const int count : {100, 10000})
            if (!HoldIdle(client, socksPort, count, seconds)) std::printf("not every idle connection opened\n");
    }

    if (only.find(",soak,") != std::string::npos) {
        const char* configured = std::getenv("BENCH_SOAK_SECONDS");
        const double seconds = configured ? std::atof(configured) : 300.0;
        // Together with the stalled one these make the 32 connections by which the memory line
        // multiplies the window.
        constexpr int kOthers = 31;
        constexpr std::uint64_t kEach = 16ull << 20;
        constexpr std::uint64_t kStalled = 100ull << 20;
        // Shared by both rates below and never reset, so a failed fetch in either of them shows in
        // the report.
        std::atomic<bool> failed{false};
        // The baseline: the same streams for 10 seconds with no stalled connection beside them.
        const double alone = SustainedRate(t, socksPort, kOthers, kEach, 10.0, failed);
        // Read after the baseline, so that the growth printed at the end leaves out what the busy
        // streams had already needed by themselves.
        const long clientBefore = UsageOf(client).peakKiB, relayBefore = UsageOf(relay).peakKiB;

        // The stalled download: asked for, then never read.
        const int stalled = OpenStream(t, socksPort);
        const bool asked = stalled >= 0 && WriteAll(stalled, &kStalled, 8);
        // Gives the unread download time to fill the buffers on its way before the other streams
        // are measured.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double beside = SustainedRate(t, socksPort, kOthers, kEach, seconds, failed);
        // A new connection, opened while the stalled one is still unread, shows whether the
        // channel has room for others.
        const bool stillServes = Fetch(t, socksPort, 1024);

        std::uint64_t got = 0;
        bool exact = asked;
        std::vector<char> buffer(1 << 20);
        // Now the stalled client reads at last. The run passes only if every byte is 'x' and the
        // count reaches the full 100 MiB; a wrong byte, a close or an error ends the loop early.
        while (exact && got < kStalled) {
            const ssize_t r = ::recv(stalled, buffer.data(), std::min<std::uint64_t>(buffer.size(), kStalled - got), 0);
            if (r <= 0) break;
            exact = std::all_of(buffer.data(), buffer.data() + r, [](char c) { return c == 'x'; });
            got += static_cast<std::uint64_t>(r);
        }
        if (stalled >= 0) ::close(stalled);
        // Taken after the late reading, so the peaks include the delivery of the data that was
        // held back.
        const Usage c3 = UsageOf(client), r3 = UsageOf(relay);
        const long window = static_cast<long>(wire::DefaultWindow / 1024);
        std::printf(
            "soak %.0f s: %d streams beside a stalled one %.0f MB/s, alone %.0f MB/s, kept %.0f%%%s; channel %s; "
            "stalled client then read %llu of %llu bytes%s\n",
            seconds, kOthers, beside / 1e6, alone / 1e6, alone > 0 ? 100.0 * beside / alone : 0.0,
            failed ? " (a fetch failed)" : "", stillServes ? "still serves" : "DOWN",
            static_cast<unsigned long long>(got), static_cast<unsigned long long>(kStalled),
            exact && got == kStalled ? ", all of it" : ", NOT ALL");
        std::printf(
            "soak memory: tarnwixd peak %ld KiB (%+ld during the soak), relay peak %ld KiB (%+ld); one window per "
            "connection for 32 connections is %ld KiB\n",
            c3.peakKiB, c3.peakKiB - clientBefore, r3.peakKiB, r3.peakKiB - relayBefore, 32 * window);
    }

    ::kill(client, SIGTERM);
    ::waitpid(client, nullptr, 0);
    ::kill(relay, SIGTERM);
    ::waitpid(relay, nullptr, 0);
    // Both children have been waited for by now, so neither still uses the files in here.
    fs::remove_all(dir);
    return 0;
}
