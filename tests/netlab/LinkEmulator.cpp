// tarnwix-netlab: a bad network between two network namespaces, in user space
// (for kernels without an emulation queue discipline).
//
// It makes two namespaces, NAME-client and NAME-relay, with one TUN device
// each ("tl0", point-to-point 10.77.0.1 <-> 10.77.0.2, a default route on
// the client side), and carries IP packets between them with a one-way delay,
// jitter that reorders, seeded random loss, a rate cap with a drop-tail queue,
// a link that goes down (the client's interface itself, as a cable pulled),
// a silent black hole and a path-MTU black hole. One thread, one poll loop,
// packets held in a queue ordered by their time of delivery.
//
// Conditions are set by the options below and changed at run time by the same
// words as lines on standard input or on the --control UNIX socket; each line
// is answered with "ok <state>" or "error: <why>". It prints "netlab ready ..."
// once the namespaces are up, and removes them on SIGTERM, SIGINT and (with
// --exit-with-parent) when the process that started it ends. When namespaces
// or TUN devices cannot be made it prints one line "netlab unavailable: <why>"
// and ends with status 77.
//
//   delay MS            one-way delay, each direction
//   jitter MS           each packet's delay varies by up to +-MS (packets overtake)
//   loss PERCENT        random loss, each direction
//   rate MBIT           rate cap, each direction (0: none)
//   queue BYTES         the rate cap's queue (default 262144); a packet that does
//                       not fit is dropped ("show" gives it in ms at the rate too)
//   mtu-blackhole BYTES packets larger than this vanish (0: off)
//   link down [S]       the client's interface goes down (for S seconds)
//   link up
//   blackhole on [S]    everything vanishes, interfaces stay up (for S seconds)
//   blackhole off
//   show                the conditions and counters
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;

constexpr const char* kDevice = "tl0";
constexpr const char* kClientAddress = "10.77.0.1";
constexpr const char* kRelayAddress = "10.77.0.2";
// What the delivery queue may hold at most, whatever the conditions: a bound
// on memory when the delay is long and no rate is set.
constexpr std::size_t kHeldBytesLimit = 64u << 20;

volatile sig_atomic_t g_stop = 0;

// Runs `ip` with these arguments and waits for it; whether it succeeded.
bool RunIp(const std::vector<std::string>& args, bool quiet = false) {
    std::vector<char*> argv{const_cast<char*>("ip")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (quiet) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
        }
        ::execvp("ip", argv.data());
        std::_Exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The link's conditions; the same in both directions.
struct Conditions {
    double delayMs = 0;
    double jitterMs = 0;
    double lossPercent = 0;
    double rateMbit = 0;
    std::size_t queueBytes = 256 * 1024;
    std::size_t mtuBlackhole = 0;
    bool linkDown = false;
    bool blackhole = false;
    std::optional<Clock::time_point> linkBackAt, blackholeEndsAt;
};

struct Counters {
    std::uint64_t packets = 0, bytes = 0, lost = 0, queueFull = 0, blackholed = 0, down = 0, tooLarge = 0,
                  deviceFull = 0;
};

// One direction's rate cap: a serializer that sends a packet after the ones
// before it, and a queue bounded in bytes in front of it.
class RateCap {
public:
    // When the packet has left the serializer; nullopt when the queue is full.
    std::optional<Clock::time_point> Admit(std::size_t size, const Conditions& c, Clock::time_point now) {
        if (c.rateMbit <= 0) return now;
        const Clock::time_point start = std::max(now, m_free);
        const double bytesPerNano = c.rateMbit / 8000.0;
        const double backlog = std::chrono::duration<double, std::nano>(start - now).count() * bytesPerNano;
        if (backlog + double(size) > double(c.queueBytes)) return std::nullopt;
        m_free = start + std::chrono::nanoseconds(static_cast<long long>(double(size) / bytesPerNano));
        return m_free;
    }

private:
    Clock::time_point m_free{};
};

struct HeldPacket {
    Clock::time_point due;
    std::uint64_t order;
    int toSide;  // 0: the client's device, 1: the relay's
    std::vector<unsigned char> bytes;
    bool operator>(const HeldPacket& o) const { return due != o.due ? due > o.due : order > o.order; }
};

// The two namespaces and their devices; removed again by Remove().
class NamespacePair {
public:
    explicit NamespacePair(std::string name) : m_client(name + "-client"), m_relay(name + "-relay") {}

    // Empty when all is up; otherwise why not.
    std::string Create() {
        if (!RunIp({"netns", "add", m_client}) || !RunIp({"netns", "add", m_relay}))
            return "cannot create network namespaces (ip netns add)";
        m_created = true;
        const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        std::string why;
        for (int side = 0; side < 2 && why.empty(); ++side) {
            const std::string ns = side == 0 ? m_client : m_relay;
            why = OpenDeviceIn(ns, m_fds[side]);
        }
        if (home >= 0) {
            ::setns(home, CLONE_NEWNET);
            ::close(home);
        }
        if (!why.empty()) return why;
        for (int side = 0; side < 2; ++side) {
            const std::string& ns = side == 0 ? m_client : m_relay;
            const char* local = side == 0 ? kClientAddress : kRelayAddress;
            const char* peer = side == 0 ? kRelayAddress : kClientAddress;
            if (!RunIp({"-n", ns, "link", "set", "lo", "up"}) ||
                !RunIp({"-n", ns, "addr", "add", local, "peer", peer, "dev", kDevice}) ||
                !RunIp({"-n", ns, "link", "set", kDevice, "up"}))
                return "cannot configure the devices in " + ns;
        }
        if (!AddDefaultRoute()) return "cannot add the client's default route";
        return {};
    }

    void Remove() {
        for (int& fd : m_fds)
            if (fd >= 0) ::close(fd), fd = -1;
        if (!m_created) return;
        RunIp({"netns", "del", m_client}, true);
        RunIp({"netns", "del", m_relay}, true);
        m_created = false;
    }

    // The client's interface down or up, as a pulled cable or a lost Wi-Fi
    // would take it; its default route comes back with it, as DHCP would bring it.
    bool SetClientLink(bool up) {
        if (!RunIp({"-n", m_client, "link", "set", kDevice, up ? "up" : "down"})) return false;
        return !up || AddDefaultRoute();
    }

    int Fd(int side) const { return m_fds[side]; }
    const std::string& ClientName() const { return m_client; }
    const std::string& RelayName() const { return m_relay; }

private:
    bool AddDefaultRoute() { return RunIp({"-n", m_client, "route", "replace", "default", "dev", kDevice}); }

    // A TUN device made while this thread is in the namespace belongs to it.
    static std::string OpenDeviceIn(const std::string& ns, int& fd) {
        const std::string path = "/run/netns/" + ns;
        const int nsFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) {
            if (nsFd >= 0) ::close(nsFd);
            return "cannot enter " + ns + ": " + std::strerror(errno);
        }
        ::close(nsFd);
        fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::snprintf(request.ifr_name, IFNAMSIZ, "%s", kDevice);
        if (::ioctl(fd, TUNSETIFF, &request) != 0) return std::string("cannot make a TUN device: ") + std::strerror(errno);
        return {};
    }

    std::string m_client, m_relay;
    bool m_created = false;
    int m_fds[2] = {-1, -1};
};

// Lines from standard input and from the clients of a UNIX socket; each is
// answered on the connection it came from.
class ControlInput {
public:
    using Handler = std::function<std::string(const std::string&)>;

    bool Listen(const std::string& path) {
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) return false;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ::unlink(path.c_str());
        m_path = path;
        return m_listener >= 0 && ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               ::listen(m_listener, 8) == 0;
    }
    ~ControlInput() {
        for (auto& [fd, buffer] : m_clients)
            if (fd != 0) ::close(fd);
        if (m_listener >= 0) ::close(m_listener), ::unlink(m_path.c_str());
    }

    // Only when standard input is open: a closed one would be the number of the next file opened.
    void AddStandardInput() {
        if (::fcntl(0, F_GETFD) >= 0) m_clients[0];
    }

    void AddTo(std::vector<pollfd>& fds) const {
        if (m_listener >= 0) fds.push_back({m_listener, POLLIN, 0});
        for (const auto& [fd, buffer] : m_clients) fds.push_back({fd, POLLIN, 0});
    }

    void Serve(const std::vector<pollfd>& fds, const Handler& handle) {
        for (const pollfd& p : fds) {
            if (p.revents == 0) continue;
            if (p.fd == m_listener) {
                const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) m_clients[client];
                continue;
            }
            auto it = m_clients.find(p.fd);
            if (it == m_clients.end()) continue;
            char chunk[1024];
            const ssize_t n = ::read(p.fd, chunk, sizeof chunk);
            if (n <= 0 || it->second.size() > 4096) {
                if (p.fd != 0) ::close(p.fd);
                m_clients.erase(it);
                continue;
            }
            it->second.append(chunk, std::size_t(n));
            for (std::size_t nl; (nl = it->second.find('\n')) != std::string::npos;) {
                const std::string reply = handle(it->second.substr(0, nl)) + "\n";
                it->second.erase(0, nl + 1);
                if (p.fd == 0) {
                    [[maybe_unused]] const auto w = ::write(1, reply.data(), reply.size());
                } else {
                    [[maybe_unused]] const auto s = ::send(p.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                }
            }
        }
    }

private:
    int m_listener = -1;
    std::string m_path;
    std::map<int, std::string> m_clients;  // fd -> what came after its last full line
};

class LinkEmulator {
public:
    LinkEmulator(NamespacePair& pair, std::uint64_t seed) : m_pair(pair), m_random(seed) {}

    // One command line; the reply.
    std::string Apply(const std::string& line) {
        std::istringstream in(line);
        std::vector<std::string> w;
        for (std::string word; in >> word;) w.push_back(word);
        if (w.empty()) return "error: empty command";
        try {
            const auto number = [&](std::size_t i) {
                if (w.size() <= i) throw std::invalid_argument("a number is missing");
                char* end = nullptr;
                const double v = std::strtod(w[i].c_str(), &end);
                if (*end != '\0' || !(v >= 0 && v < 1e9)) throw std::invalid_argument("not a number: " + w[i]);
                return v;
            };
            const auto until = [&](std::size_t i) -> std::optional<Clock::time_point> {
                if (w.size() <= i) return std::nullopt;
                return Clock::now() + Micros(static_cast<long long>(number(i) * 1e6));
            };
            const std::string& what = w[0];
            if (what == "delay") m_c.delayMs = number(1);
            else if (what == "jitter") m_c.jitterMs = number(1);
            else if (what == "loss") m_c.lossPercent = std::min(100.0, number(1));
            else if (what == "rate") m_c.rateMbit = number(1);
            else if (what == "queue") m_c.queueBytes = static_cast<std::size_t>(number(1));
            else if (what == "mtu-blackhole") m_c.mtuBlackhole = static_cast<std::size_t>(number(1));
            else if (what == "link" && w.size() >= 2 && w[1] == "down") {
                const auto back = until(2);
                if (!m_c.linkDown && !m_pair.SetClientLink(false)) return "error: ip link set down failed";
                m_c.linkDown = true;
                m_c.linkBackAt = back;
                DropHeld();
            } else if (what == "link" && w.size() == 2 && w[1] == "up") {
                if (!LinkUp()) return "error: ip link set up failed";
            } else if (what == "blackhole" && w.size() >= 2 && w[1] == "on") {
                const auto ends = until(2);
                m_c.blackhole = true;
                m_c.blackholeEndsAt = ends;
                DropHeld();
            } else if (what == "blackhole" && w.size() == 2 && w[1] == "off") {
                m_c.blackhole = false;
                m_c.blackholeEndsAt.reset();
            } else if (what != "show")
                return "error: unknown command: " + line;
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
        return "ok " + Describe();
    }

    std::string Describe() const {
        char text[512];
        std::snprintf(text, sizeof text,
                      "delay %.1f ms, jitter %.1f ms, loss %.2f %%, rate %.1f Mbit/s, queue %zu bytes (%.1f ms), "
                      "mtu-blackhole %zu, link %s, blackhole %s",
                      m_c.delayMs, m_c.jitterMs, m_c.lossPercent, m_c.rateMbit, m_c.queueBytes,
                      m_c.rateMbit > 0 ? double(m_c.queueBytes) * 8 / (m_c.rateMbit * 1000) : 0.0, m_c.mtuBlackhole,
                      m_c.linkDown ? "down" : "up", m_c.blackhole ? "on" : "off");
        std::string all = text;
        for (int to = 0; to < 2; ++to) {
            const Counters& k = m_counters[to];
            std::snprintf(text, sizeof text,
                          "; to %s: %llu packets %llu bytes, dropped: loss %llu, queue %llu, blackhole %llu, "
                          "down %llu, too large %llu, device full %llu",
                          to == 0 ? "client" : "relay", (unsigned long long)k.packets, (unsigned long long)k.bytes,
                          (unsigned long long)k.lost, (unsigned long long)k.queueFull,
                          (unsigned long long)k.blackholed, (unsigned long long)k.down,
                          (unsigned long long)k.tooLarge, (unsigned long long)k.deviceFull);
            all += text;
        }
        return all;
    }

    // Reads what each device has, holds it for its time, writes what is due.
    void Run(ControlInput& control) {
        std::vector<unsigned char> buffer(65536);
        while (!g_stop) {
            EndTimedConditions();
            const Clock::time_point now = Clock::now();
            DeliverDue(now);
            std::vector<pollfd> fds{{m_pair.Fd(0), POLLIN, 0}, {m_pair.Fd(1), POLLIN, 0}};
            control.AddTo(fds);
            timespec wait = WaitUntilNext(now);
            if (::ppoll(fds.data(), fds.size(), &wait, nullptr) < 0 && errno != EINTR) break;
            for (int from = 0; from < 2; ++from) {
                if (fds[from].revents == 0) continue;
                // A bounded batch, so that one busy side does not starve the timer.
                for (int i = 0; i < 64; ++i) {
                    const ssize_t n = ::read(m_pair.Fd(from), buffer.data(), buffer.size());
                    if (n <= 0) break;
                    Take(1 - from, buffer.data(), std::size_t(n), Clock::now());
                }
            }
            control.Serve(fds, [this](const std::string& line) { return Apply(line); });
        }
    }

private:
    bool LinkUp() {
        m_c.linkBackAt.reset();
        if (!m_c.linkDown) return true;
        if (!m_pair.SetClientLink(true)) return false;
        m_c.linkDown = false;
        return true;
    }

    void EndTimedConditions() {
        const Clock::time_point now = Clock::now();
        if (m_c.linkBackAt && now >= *m_c.linkBackAt) {
            std::printf("netlab: link up %s\n", LinkUp() ? "" : "failed");
            std::fflush(stdout);
        }
        if (m_c.blackholeEndsAt && now >= *m_c.blackholeEndsAt) {
            m_c.blackhole = false;
            m_c.blackholeEndsAt.reset();
            std::printf("netlab: blackhole off\n");
            std::fflush(stdout);
        }
    }

    // A packet read from one side, for the other side (to: 0 client, 1 relay).
    void Take(int to, const unsigned char* data, std::size_t size, Clock::time_point now) {
        Counters& k = m_counters[to];
        if (m_c.linkDown) return void(++k.down);
        if (m_c.blackhole) return void(++k.blackholed);
        if (m_c.mtuBlackhole > 0 && size > m_c.mtuBlackhole) return void(++k.tooLarge);
        if (m_c.lossPercent > 0 && std::uniform_real_distribution<double>(0, 100)(m_random) < m_c.lossPercent)
            return void(++k.lost);
        const auto sent = m_rate[to].Admit(size, m_c, now);
        if (!sent || m_heldBytes + size > kHeldBytesLimit) return void(++k.queueFull);
        double delayMs = m_c.delayMs;
        if (m_c.jitterMs > 0)
            delayMs = std::max(0.0, delayMs + std::uniform_real_distribution<double>(-m_c.jitterMs, m_c.jitterMs)(m_random));
        const auto due = *sent + Micros(static_cast<long long>(delayMs * 1000));
        m_held.push(HeldPacket{due, m_order++, to, std::vector<unsigned char>(data, data + size)});
        m_heldBytes += size;
    }

    void DeliverDue(Clock::time_point now) {
        while (!m_held.empty() && m_held.top().due <= now) {
            const HeldPacket& p = m_held.top();
            Counters& k = m_counters[p.toSide];
            if (::write(m_pair.Fd(p.toSide), p.bytes.data(), p.bytes.size()) < 0) ++k.deviceFull;
            else ++k.packets, k.bytes += p.bytes.size();
            m_heldBytes -= p.bytes.size();
            m_held.pop();
        }
    }

    // What is in flight when the link goes away is lost with it.
    void DropHeld() {
        while (!m_held.empty()) {
            Counters& k = m_counters[m_held.top().toSide];
            ++(m_c.linkDown ? k.down : k.blackholed);
            m_held.pop();
        }
        m_heldBytes = 0;
    }

    timespec WaitUntilNext(Clock::time_point now) const {
        Clock::time_point next = now + std::chrono::milliseconds(200);
        if (!m_held.empty()) next = std::min(next, m_held.top().due);
        if (m_c.linkBackAt) next = std::min(next, *m_c.linkBackAt);
        if (m_c.blackholeEndsAt) next = std::min(next, *m_c.blackholeEndsAt);
        const long long ns = std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count());
        return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    }

    NamespacePair& m_pair;
    std::mt19937_64 m_random;
    Conditions m_c;
    RateCap m_rate[2];
    Counters m_counters[2];
    std::priority_queue<HeldPacket, std::vector<HeldPacket>, std::greater<>> m_held;
    std::size_t m_heldBytes = 0;
    std::uint64_t m_order = 0;
};

void OnSignal(int) { g_stop = 1; }

int Usage() {
    std::fprintf(stderr,
                 "usage: tarnwix-netlab --name NAME [--control SOCKET] [--seed N] [--delay MS] [--jitter MS]\n"
                 "       [--loss PERCENT] [--rate MBIT] [--queue BYTES] [--mtu-blackhole BYTES] [--exit-with-parent]\n"
                 "NAME (at most 20 characters) names the namespaces NAME-client and NAME-relay.\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string name, controlPath;
    std::uint64_t seed = 1;
    std::vector<std::string> settings;
    bool exitWithParent = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--exit-with-parent") {
            exitWithParent = true;
            continue;
        }
        if (i + 1 >= argc || a.rfind("--", 0) != 0) return Usage();
        const std::string v = argv[++i];
        if (a == "--name") name = v;
        else if (a == "--control") controlPath = v;
        else if (a == "--seed") {
            char* end = nullptr;
            seed = std::strtoull(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0') return Usage();
        }
        else settings.push_back(a.substr(2) + " " + v);
    }
    if (name.empty() || name.size() > 20) return Usage();

    if (exitWithParent) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    NamespacePair pair(name);
    LinkEmulator link(pair, seed);
    for (const std::string& s : settings) {
        const std::string reply = link.Apply(s);
        if (reply.rfind("ok", 0) != 0) {
            std::fprintf(stderr, "tarnwix-netlab: --%s\n", reply.c_str());
            return 2;
        }
    }
    ControlInput control;
    if (!controlPath.empty() && !control.Listen(controlPath)) {
        std::fprintf(stderr, "tarnwix-netlab: cannot listen on %s\n", controlPath.c_str());
        return 2;
    }
    control.AddStandardInput();
    const std::string why = pair.Create();
    if (!why.empty()) {
        pair.Remove();
        std::printf("netlab unavailable: %s\n", why.c_str());
        return 77;
    }
    std::printf("netlab ready: %s %s, %s %s; %s\n", pair.ClientName().c_str(), kClientAddress,
                pair.RelayName().c_str(), kRelayAddress, link.Describe().c_str());
    std::fflush(stdout);
    link.Run(control);
    pair.Remove();
    return 0;
}
