/*
 * Test support that runs a relay, a web server and the client daemon at the two ends of an
 * emulated link. TNetLab owns a scratch directory and the emulator process that makes the two
 * namespaces; TLabDeployment starts its programs inside them through InRelay and InClient. The
 * relay must come up before the daemon, whose settings carry the relay's port and, with TLS, its
 * pin. A fetch runs curl on the client side, through the daemon's SOCKS port, to a web server on
 * the relay side's loopback.
 */
#include "NetLab.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>

#include "common/FieldList.h"
#include "common/TextHelpers.h"
#include "platform/SettingsIndex.h"
#include "platform/SettingsStore.h"
#include "tests/channel/RelayProcess.h"
#include "tests/support/BuiltBinaries.h"

namespace tarnwix::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIp = "/bin/ip";
// Can be fixed: the daemon has a network namespace of its own, so labs running side by side don't
// compete for the port.
constexpr int kSocksPort = 1080;

}  // namespace

TNetLab::TNetLab(const std::vector<std::string>& conditions) {
    static int count = 0;
    // The process id keeps test processes apart, the count the labs within one: the second lab of
    // process 4321 is "tw4321n2". The emulator refuses names over 20 characters.
    m_name = "tw" + std::to_string(::getpid()) + "n" + std::to_string(++count);
    m_dir = fs::temp_directory_path() / ("tarnwix-" + m_name);
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    // Failure here is recorded, not thrown; m_emulator stays null, which the destructor allows
    // for.
    if (::access(Bin("tarnwix-netlab").c_str(), X_OK) != 0 || ::access(kIp, X_OK) != 0) {
        m_unavailable = "tarnwix-netlab is not built or " + std::string(kIp) + " is missing";
        return;
    }
    std::vector<std::string> argv = {Bin("tarnwix-netlab"), "--name", m_name, "--control",
                                     (m_dir / "control").string(), "--exit-with-parent"};
    // These are the emulator's own options, name and value as separate elements: "--delay", "40"
    // is applied there as the command "delay 40".
    argv.insert(argv.end(), conditions.begin(), conditions.end());
    m_emulator = std::make_unique<Process>(argv, std::vector<std::string>{}, (m_dir / "netlab.err").string());
    std::string line;
    // The emulator prints one line either way, so a line other than "netlab ready" is itself the
    // reason. No line at all means it ended early or took over 20 seconds, and its error output
    // has to explain.
    if (!m_emulator->ReadLine(line, 20000) || line.rfind("netlab ready", 0) != 0)
        m_unavailable = line.empty() ? "tarnwix-netlab did not start: " + m_emulator->ErrorOutput() : line;
}

TNetLab::~TNetLab() {
    if (m_emulator) {
        m_emulator->Signal(SIGTERM);  // it removes its namespaces
        // Gives the emulator time to delete the namespaces and its control socket before the
        // directory holding that socket goes.
        m_emulator->Wait(10000);
        m_emulator.reset();
    }
    fs::remove_all(m_dir);
}

// Makes one connection per command and returns the emulator's answer, "ok <state>" or "error:
// <why>", without its newline.
std::string TNetLab::Control(const std::string& command) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (m_dir / "control").string();
    // A path too long for sun_path would be cut here, but the emulator already refuses to start
    // with one.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    std::string reply;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string line = command + "\n";
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size())) {
            char buffer[1024];
            ssize_t n;
            // The answer may arrive in pieces, so reading goes on until its newline or the end of
            // the connection.
            while (reply.find('\n') == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                reply.append(buffer, std::size_t(n));
        }
    }
    if (fd >= 0) ::close(fd);
    return reply.empty() ? "error: no reply from the emulator" : reply.substr(0, reply.find('\n'));
}

// "ip netns exec" enters the namespace and then becomes the given program, so signals and output
// of the Process are the program's own.
std::vector<std::string> TNetLab::InClient(const std::vector<std::string>& argv) const {
    std::vector<std::string> all = {kIp, "netns", "exec", m_name + "-client"};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

std::vector<std::string> TNetLab::InRelay(const std::vector<std::string>& argv) const {
    std::vector<std::string> all = {kIp, "netns", "exec", m_name + "-relay"};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

// The lab is only referred to, so it must outlive the deployment.
TLabDeployment::TLabDeployment(TNetLab& lab, bool tls) : m_lab(lab), m_tls(tls) {}

TLabDeployment::~TLabDeployment() {
    m_daemon.reset();
    m_web.reset();
    m_relay.reset();
}

std::string TLabDeployment::Start() {
    if (!fs::exists(Bin("tarnwix-relay")) || !fs::exists(Bin("tarnwixd"))) return "tarnwix-relay or tarnwixd is not built";
    std::string why = StartRelay();
    if (why.empty()) why = StartWeb();
    if (why.empty()) why = StartDaemon();
    return why;
}

std::string TLabDeployment::StartRelay() {
    std::vector<std::string> args = {Bin("tarnwix-relay"), "--no-entry", "--open", "--allow", "127.0.0.0/8",
                                     "--key-file", (Dir() / "ticket.key").string(), "--threads", "1"};
    // Port 0 leaves the choice to the system; the real port is taken from the relay's announcement
    // below.
    const std::string listen = std::string(TNetLab::RelayAddress) + ":0";
    std::string announcement = "relay listening on ";
    if (m_tls) {
        TRelayCertificate certificate({TNetLab::RelayAddress});
        fs::copy_file(certificate.certFile, Dir() / "relay.crt");
        fs::copy_file(certificate.keyFile, Dir() / "relay.key");
        m_pin = certificate.pin;
        args.insert(args.end(), {"--tls-listen", listen, "--cert", (Dir() / "relay.crt").string(), "--key",
                                 (Dir() / "relay.key").string()});
        announcement = "relay listening with TLS on ";
    } else {
        args.insert(args.end(), {"--listen", listen});
    }
    m_relay = std::make_unique<Process>(m_lab.InRelay(args), std::vector<std::string>{}, (Dir() / "relay.err").string());
    std::string line;
    // The announcement is awaited first because its line holds the port; "ready" follows it.
    if (!m_relay->WaitForLine(announcement, 10000, &line) || !m_relay->WaitForLine("ready", 10000))
        return "the relay did not start: " + m_relay->ErrorOutput();
    m_relayPort = PortAfter(line, ":");
    return {};
}

std::string TLabDeployment::StartWeb() {
    fs::create_directories(Dir() / "www");
    {
        std::string big(BigBytes, '\0');
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = PatternByte(i);
        std::ofstream(Dir() / "www" / "big", std::ios::binary) << big;
        // Bytes 1000 to 3047 of the big file, so BigBytes must be at least 3048 for a full 2048.
        std::ofstream(Dir() / "www" / "small", std::ios::binary) << big.substr(1000, 2048);
    }
    // With -u Python doesn't buffer its output, so the "Serving HTTP" line with the chosen port
    // arrives at once.
    m_web = std::make_unique<Process>(m_lab.InRelay({"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind",
                                                     "127.0.0.1", "--directory", (Dir() / "www").string()}),
                                      std::vector<std::string>{}, (Dir() / "web.err").string());
    std::string line;
    if (!m_web->WaitForLine("Serving HTTP", 10000, &line)) return "the web server did not start: " + m_web->ErrorOutput();
    m_webPort = PortAfter(line, "port ");
    return {};
}

std::string TLabDeployment::StartDaemon() {
    {
        // The block ends the store's life before the daemon starts on the same settings, which it
        // finds through XDG_CONFIG_HOME.
        SettingsStore store((Dir() / "xdg" / "Brindlecom" / "registry.db").string());
        if (!store.OpenKey("\\Software\\Brindlecom\\Tarnwix\\", true)) return "cannot write the settings";
        store.WriteString(settings::User, "lab@example.org");
        store.WriteInteger(settings::SocksPort, kSocksPort);
        store.WriteInteger(settings::HttpPort, kSocksPort + 1);
        std::string list;
        AppendField(list, 1, EncodeAddress(TNetLab::RelayAddress));
        AppendField(list, 2, EncodeInt16(static_cast<std::uint16_t>(m_relayPort)));
        AppendField(list, 9, "lab relay");
        if (m_tls) AppendField(list, 11, "TLS:" + m_pin);
        store.WriteString(settings::Lists, EncodeBase64(list));
        store.WriteInteger(settings::ListsUpdated, 1718);
    }
    m_daemon = std::make_unique<Process>(m_lab.InClient({Bin("tarnwixd")}),
                                         std::vector<std::string>{"XDG_CONFIG_HOME=" + (Dir() / "xdg").string()},
                                         (Dir() / "daemon.err").string());
    if (!m_daemon->WaitForLine("System Started", 20000))
        return "tarnwixd did not start: " + m_daemon->Seen() + m_daemon->ErrorOutput();
    return {};
}

std::vector<std::string> TLabDeployment::CurlCommand(const std::string& file, const std::string& out,
                                                     int maxSeconds) const {
    return m_lab.InClient({"/usr/bin/curl", "-s", "-S", "--max-time", std::to_string(maxSeconds), "-w",
                           "%{time_total}\n", "-o", (Dir() / out).string(), "--socks5",
                           "127.0.0.1:" + std::to_string(kSocksPort),
                           "http://127.0.0.1:" + std::to_string(m_webPort) + "/" + file});
}

std::unique_ptr<Process> TLabDeployment::StartFetch(const std::string& file, const std::string& out, int maxSeconds) {
    // Otherwise a failed fetch could leave an earlier result that still compares equal.
    fs::remove(Dir() / out);
    return std::make_unique<Process>(CurlCommand(file, out, maxSeconds), std::vector<std::string>{},
                                     (Dir() / (out + ".err")).string());
}

TFetch TLabDeployment::Fetch(const std::string& file, const std::string& out, int maxSeconds) {
    const std::unique_ptr<Process> curl = StartFetch(file, out, maxSeconds);
    TFetch result;
    std::string line;
    // Waits ten seconds longer than curl's own limit, 40000 ms for 30 seconds, so that curl times
    // out first and reports why.
    curl->ReadLine(line, (maxSeconds + 10) * 1000);
    result.status = curl->Wait(10000);
    result.seconds = std::atof(line.c_str());
    result.error = curl->ErrorOutput();
    return result;
}

bool TLabDeployment::SameAsServed(const std::string& out, const std::string& file) const {
    // Comparing sizes first spares reading both files when a fetch was cut short.
    return SizeOf(out) == fs::file_size(Dir() / "www" / file) && ReadFile(Dir() / out) == ReadFile(Dir() / "www" / file);
}

// A file that doesn't exist yet counts as 0 instead of throwing, so progress can be polled right
// after StartFetch.
std::uintmax_t TLabDeployment::SizeOf(const std::string& out) const {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(Dir() / out, error);
    return error ? 0 : size;
}

}  // namespace tarnwix::test
