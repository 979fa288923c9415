// tarnwixd against our real relay, with real clients: curl for every proxy
// kind, a port mapping, PySocks for UDP ASSOCIATE and a small client for BIND.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "tests/support/UdpEchoScript.h"
#include "../proxy/TestSockets.h"
#include "Process.h"
#include "channel/CommSettings.h"
#include "common/FieldList.h"
#include "common/TextHelpers.h"
#include "platform/KdeProxySetting.h"
#include "platform/SettingsIndex.h"
#include "platform/SettingsStore.h"
#include "tests/support/BuiltBinaries.h"
#include "tests/support/KerberosRealm.h"
#include "tests/support/LoopbackAddress.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/SilentForwarder.h"
#include "tests/support/SilentHost.h"
#include "tests/support/SquidProxy.h"

namespace tarnwix {
namespace {

using namespace test;
namespace fs = std::filesystem;

// A relay, a web server and the settings of one tarnwixd, in a fresh directory.
class Deployment {
public:
    explicit Deployment(const std::vector<std::string>& relayOptions = {}) {
        dir =
            fs::temp_directory_path() / ("tarnwixd-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
        fs::remove_all(dir);
        fs::create_directories(dir / "www");
        std::vector<std::string> relayArgs = {Bin("tarnwix-relay"), "--listen",   "127.0.0.1:0",
                                              "--no-entry",         "--key-file", (dir / "ticket.key").string()};
        relayArgs.insert(relayArgs.end(), relayOptions.begin(), relayOptions.end());
        relay = std::make_unique<Process>(relayArgs, std::vector<std::string>{}, (dir / "relay.err").string());
        std::string line;
        if (relay->WaitForLine("relay listening on", 10000, &line)) relayPort = PortAfter(line, ":");
        for (const std::string& option : relayOptions)
            if (option == "--tls-listen" && relay->WaitForLine("relay listening with TLS on", 10000, &line))
                tlsPort = PortAfter(line, ":");
        relay->WaitForLine("ready", 10000);

        socksPort = FreePort();
        httpPort = FreePort();
        mappedPort = FreePort();
    }
    ~Deployment() {
        daemon.reset();
        web.reset();
        relay.reset();
        fs::remove_all(dir);
    }

    void StartWeb() {
        std::mt19937 random(7);
        std::string blob(6 << 20, '\0');
        for (char& c : blob) c = static_cast<char>(random());
        std::ofstream(dir / "www" / "blob", std::ios::binary) << blob;
        web = std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                     "--directory", (dir / "www").string()},
            std::vector<std::string>{}, (dir / "web.err").string());
        std::string line;
        if (web->WaitForLine("Serving HTTP", 10000, &line)) webPort = PortAfter(line, "port ");
    }

    void WriteSettings(const std::string& account) {
        SettingsStore store((dir / "xdg" / "Brindlecom" / "registry.db").string());
        ASSERT_TRUE(store.OpenKey("\\Software\\Brindlecom\\Tarnwix\\", true));
        store.WriteString(settings::User, account);
        store.WriteInteger(settings::SocksPort, socksPort);
        store.WriteInteger(settings::HttpPort, httpPort);
        std::string list;
        AppendField(list, 1, EncodeAddress(relayHost));
        AppendField(list, 2, EncodeInt16(static_cast<std::uint16_t>(tlsField.empty() ? relayPort : tlsPort)));
        AppendField(list, 9, "test relay");
        if (!tlsField.empty()) AppendField(list, 11, tlsField);
        store.WriteString(settings::Lists, EncodeBase64(list));
        store.WriteInteger(settings::ListsUpdated, 1718);
        ASSERT_TRUE(store.OpenKey(settings::MappingsKey, true));
        store.WriteString(std::to_string(mappedPort), "127.0.0.1:" + std::to_string(webPort));
    }

    void StartDaemon(const std::vector<std::string>& extraEnv = {}) {
        std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (dir / "xdg").string()};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        daemon =
            std::make_unique<Process>(std::vector<std::string>{Bin("tarnwixd")}, env, (dir / "daemon.err").string());
    }

    static inline int count = 0;
    fs::path dir;
    std::unique_ptr<Process> relay, web, daemon;
    std::string relayHost = "127.0.0.1";
    int relayPort = 0, webPort = 0, socksPort = 0, httpPort = 0, mappedPort = 0;
    // The relay entry's TLS field; with it the entry names the relay's TLS port.
    std::string tlsField;
    int tlsPort = 0;
};

class DaemonEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!fs::exists(Bin("tarnwix-relay"))) return;
        d = new Deployment();
        d->StartWeb();
        d->WriteSettings("u1@example.org");
        d->StartDaemon();
        started = d->daemon->WaitForLine("System Started", 20000);
    }
    static void TearDownTestSuite() {
        delete d;
        d = nullptr;
    }
    void SetUp() override {
        if (!d) GTEST_SKIP() << "tarnwix-relay is not built";
        ASSERT_TRUE(started) << d->daemon->Seen() << d->daemon->ErrorOutput();
    }

    // Runs curl and returns what it fetched; "" when it failed.
    static std::string Curl(const std::vector<std::string>& options, const std::string& url) {
        const fs::path out = d->dir / "curl.out";
        fs::remove(out);
        std::vector<std::string> args = {"/usr/bin/curl", "-s", "-S", "--max-time", "30", "-o", out.string()};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(url);
        Process curl(args, {}, (d->dir / "curl.err").string());
        if (curl.Wait(40000) != 0) return "curl failed: " + curl.ErrorOutput();
        return ReadFile(out);
    }

    static inline Deployment* d = nullptr;
    static inline bool started = false;
};

TEST_F(DaemonEndToEnd, CurlThroughEverySocksKindAndTheHttpProxy) {
    const std::string blob = ReadFile(d->dir / "www" / "blob");
    const std::string socks = "127.0.0.1:" + std::to_string(d->socksPort);
    const std::string http = "http://127.0.0.1:" + std::to_string(d->httpPort);
    const std::string byName = "http://localhost:" + std::to_string(d->webPort) + "/blob";
    const std::string byAddress = "http://127.0.0.1:" + std::to_string(d->webPort) + "/blob";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--socks4", socks}, byAddress},
        {{"--socks4a", socks}, byName},
        {{"--socks5", socks}, byAddress},
        {{"--socks5-hostname", socks}, byName},
        {{"--socks5-hostname", socks, "--proxy-user", "someone:secret"}, byName},
        {{"-x", http}, byName},
        {{"-p", "-x", http}, byName},
    };
    for (const auto& [options, url] : cases) {
        const std::string got = Curl(options, url);
        EXPECT_TRUE(got == blob) << options[0] << " " << options[1] << ": " << got.substr(0, 200);
    }
}

TEST_F(DaemonEndToEnd, PortMappingCarriesTheStream) {
    const std::string got = Curl({}, "http://127.0.0.1:" + std::to_string(d->mappedPort) + "/blob");
    EXPECT_TRUE(got == ReadFile(d->dir / "www" / "blob")) << got.substr(0, 200);
}

TEST_F(DaemonEndToEnd, UdpAssociateWithPySocks) {
    const std::string script = test::kUdpEchoScript;
    std::ofstream(d->dir / "udp.py") << script;
    Process py({"/usr/bin/python3", "-u", (d->dir / "udp.py").string(), std::to_string(d->socksPort)}, {},
               (d->dir / "udp.err").string());
    EXPECT_TRUE(py.WaitForLine("udp ok", 20000)) << py.ErrorOutput();
    EXPECT_EQ(py.Wait(10000), 0);
}

TEST_F(DaemonEndToEnd, BindLetsARelaySidePeerConnectBack) {
    const int fd = ConnectTo(d->socksPort);
    SendAll(fd, B({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 0}));
    const std::string first = ReadN(fd, 12);
    ASSERT_EQ(first.size(), 12u);
    ASSERT_EQ(first.substr(0, 4), B({5, 0, 5, 0}));
    const int listenPort = static_cast<unsigned char>(first[10]) << 8 | static_cast<unsigned char>(first[11]);
    const int peer = ConnectTo(listenPort);
    ASSERT_GE(peer, 0);
    const std::string second = ReadN(fd, 10);
    ASSERT_EQ(second.substr(0, 8), B({5, 0, 0, 1, 127, 0, 0, 1}));
    SendAll(peer, "from the peer");
    EXPECT_EQ(ReadN(fd, 13), "from the peer");
    SendAll(fd, "from the client");
    EXPECT_EQ(ReadN(peer, 15), "from the client");
    ::close(peer);
    ::close(fd);
}

// A target that answers only once its client has ended its sending side (as
// a server reading a request to its end does): "read N" and a long answer.
class TAnswerAfterEnd {
public:
    static constexpr std::size_t AnswerBytes = 1u << 20;
    TAnswerAfterEnd() {
        m_thread = std::thread([this] {
            for (;;) {
                const int fd = m_listener.Accept();
                if (fd < 0) return;
                std::string request;
                char buffer[4096];
                ssize_t n;
                while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                    request.append(buffer, static_cast<std::size_t>(n));
                SendAll(fd, Answer(request.size()));
                ::close(fd);
            }
        });
    }
    ~TAnswerAfterEnd() {
        ::shutdown(m_listener.Fd(), SHUT_RDWR);
        m_thread.join();
    }
    int Port() const { return m_listener.Port(); }
    static std::string Answer(std::size_t requestBytes) {
        std::string answer = "read " + std::to_string(requestBytes) + "\n";
        for (std::size_t i = 0; i < AnswerBytes; ++i) answer.push_back(static_cast<char>((i * 131 + (i >> 16)) & 0xFF));
        return answer;
    }

private:
    LoopbackListener m_listener;
    std::thread m_thread;
};

// Runs ncat through the proxy with the request on its standard input; ncat
// half-closes when its input ends and prints what comes back.
std::string NcatThrough(const fs::path& dir, const std::string& proxyType, int proxyPort, int targetPort,
                        const std::string& request) {
    std::ofstream(dir / "ncat.in", std::ios::binary) << request;
    const std::string command = "/usr/bin/ncat --proxy 127.0.0.1:" + std::to_string(proxyPort) + " --proxy-type " +
                                proxyType + " 127.0.0.1 " + std::to_string(targetPort) + " < " +
                                (dir / "ncat.in").string() + " > " + (dir / "ncat.out").string();
    Process ncat({"/bin/sh", "-c", command}, {}, (dir / "ncat.err").string());
    if (ncat.Wait(30000) != 0) return "ncat failed: " + ncat.ErrorOutput();
    return ReadFile(dir / "ncat.out");
}

// A plain HTTP proxy request whose client ends its sending side right after it.
std::string HalfClosedProxyGet(int httpPort, int webPort) {
    const int fd = ConnectTo(httpPort);
    SendAll(fd, "GET http://127.0.0.1:" + std::to_string(webPort) + "/blob HTTP/1.0\r\n\r\n");
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return reply;
}

TEST_F(DaemonEndToEnd, AClientThatEndsItsSendingSideGetsTheWholeReply) {
    TAnswerAfterEnd target;
    const std::string request = "request";
    const std::string answer = TAnswerAfterEnd::Answer(request.size());
    for (const char* type : {"socks4", "socks5"}) {
        const std::string got = NcatThrough(d->dir, type, d->socksPort, target.Port(), request);
        EXPECT_TRUE(got == answer) << type << ": " << got.size() << " bytes: " << got.substr(0, 100);
    }
    // Through the HTTP proxy's CONNECT the answer follows the proxy's reply.
    const std::string tunnelled = NcatThrough(d->dir, "http", d->httpPort, target.Port(), request);
    EXPECT_TRUE(tunnelled.size() >= answer.size() && tunnelled.substr(tunnelled.size() - answer.size()) == answer)
        << tunnelled.size() << " bytes: " << tunnelled.substr(0, 100);
    // A plain proxy request, half-closed.
    const std::string blob = ReadFile(d->dir / "www" / "blob");
    const std::string reply = HalfClosedProxyGet(d->httpPort, d->webPort);
    EXPECT_TRUE(reply.size() > blob.size() && reply.substr(reply.size() - blob.size()) == blob)
        << reply.size() << " bytes: " << reply.substr(0, 200);
}

// A target that answers, ends its sending side and then reads what else its
// client has to say: the client reads the end of the reply (not a close),
// and what it sends after that still reaches the target.
TEST_F(DaemonEndToEnd, ATargetThatEndsItsSendingSideStillHearsTheClient) {
    LoopbackListener listener;
    std::string heard;
    std::thread target([&] {
        const int fd = listener.Accept();
        if (fd < 0) return;
        SendAll(fd, "reply");
        ::shutdown(fd, SHUT_WR);
        char buffer[256];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) heard.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
    });
    const int fd = ConnectTo(d->socksPort);
    SendAll(fd, B({5, 1, 0}));
    EXPECT_EQ(ReadN(fd, 2), B({5, 0}));
    SendAll(fd, B({5, 1, 0, 1, 127, 0, 0, 1, listener.Port() >> 8, listener.Port() & 0xFF}));
    EXPECT_EQ(ReadN(fd, 10).substr(0, 2), B({5, 0}));
    EXPECT_EQ(ReadN(fd, 5), "reply");
    EXPECT_TRUE(ClosedByPeer(fd)) << "the client reads the end of the reply";
    SendAll(fd, "more");
    ::shutdown(fd, SHUT_WR);
    target.join();
    ::close(fd);
    EXPECT_EQ(heard, "more");
}

TEST(DaemonWithoutFlowControl, AHalfClosedClientStillGetsTheReplyUntilTheRelayCloses) {
    if (!fs::exists(Bin("tarnwix-relay"))) GTEST_SKIP() << "tarnwix-relay is not built";
    Deployment d({"--flow-window", "0"});  // a relay that declines flow control
    d.StartWeb();
    d.WriteSettings("u3@example.org");
    d.StartDaemon();
    ASSERT_TRUE(d.daemon->WaitForLine("System Started", 20000)) << d.daemon->ErrorOutput();
    const std::string blob = ReadFile(d.dir / "www" / "blob");
    const std::string reply = HalfClosedProxyGet(d.httpPort, d.webPort);
    EXPECT_TRUE(reply.size() > blob.size() && reply.substr(reply.size() - blob.size()) == blob)
        << reply.size() << " bytes: " << reply.substr(0, 200);
    // The target answers without waiting for the end: SOCKS5 through ncat.
    const std::string request = "GET /blob HTTP/1.0\r\n\r\n";
    const std::string got = NcatThrough(d.dir, "socks5", d.socksPort, d.webPort, request);
    EXPECT_TRUE(got.size() > blob.size() && got.substr(got.size() - blob.size()) == blob) << got.size();
}

// curl through a deployment's proxy: what it fetched, "" when it failed.
std::string DaemonEndToEndCurl(Deployment& deployment, const std::vector<std::string>& options,
                               const std::string& url) {
    const fs::path out = deployment.dir / "curl.out";
    fs::remove(out);
    std::vector<std::string> args = {"/usr/bin/curl", "-s", "-S", "--max-time", "30", "-o", out.string()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(url);
    Process curl(args, {}, (deployment.dir / "curl.err").string());
    if (curl.Wait(40000) != 0) return "";
    return ReadFile(out);
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(DaemonNetworkChange, ARouteChangeReplacesADeadRelayConnectionBeforeTheNextRequest) {
    if (!fs::exists(Bin("tarnwix-relay"))) GTEST_SKIP() << "tarnwix-relay is not built";
    Deployment d;
    d.StartWeb();
    // The relay is reached through a forwarder on an address of its own, whose
    // route the test changes; the forwarder then lets the old connection die
    // without a word, as a path does when the laptop moves to another network.
    LoopbackAddress onTheWay;
    SilentForwarder forwarder(d.relayPort, onTheWay.Address());
    ASSERT_NE(forwarder.Port(), 0);
    d.relayHost = onTheWay.Address();
    d.relayPort = forwarder.Port();
    d.WriteSettings("lid@example.org");
    d.StartDaemon();
    ASSERT_TRUE(d.daemon->WaitForLine("System Started", 20000)) << d.daemon->ErrorOutput();
    const std::string socks = "127.0.0.1:" + std::to_string(d.socksPort);
    const std::string url = "http://127.0.0.1:" + std::to_string(d.webPort) + "/blob";
    const std::string blob = ReadFile(d.dir / "www" / "blob");
    ASSERT_TRUE(DaemonEndToEndCurl(d, {"--socks5", socks}, url) == blob);
    ASSERT_EQ(forwarder.Accepted(), 1);

    forwarder.Silence();
    if (!onTheWay.Add()) GTEST_SKIP() << "cannot add an address to lo here (ip addr add needs root)";
    const auto changed = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitUntil([&] { return forwarder.Accepted() == 2; }, 15000)) << d.daemon->ErrorOutput();
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - changed).count();
    std::cout << "reconnected " << seconds << " s after the route changed\n";
    EXPECT_TRUE(DaemonEndToEndCurl(d, {"--socks5", socks}, url) == blob);
    // The connection's own address is no longer the one this machine sends
    // from toward the relay: it was replaced at once, without waiting for an
    // echo. tarnwixd prints new error lines twice a second.
    const std::string line = "The address of the way to the relay has changed";
    EXPECT_TRUE(WaitUntil([&] { return d.daemon->ErrorOutput().find(line) != std::string::npos; }, 5000))
        << d.daemon->ErrorOutput();
}

// Runs "tarnwixd test-path" on a deployment's settings: its exit status and lines.
std::pair<int, std::string> TestPath(Deployment& deployment) {
    Process p({Bin("tarnwixd"), "test-path"}, {"XDG_CONFIG_HOME=" + (deployment.dir / "xdg").string()},
              (deployment.dir / "test-path.err").string());
    std::string out, line;
    while (p.ReadLine(line, 20000)) out += line + "\n";
    return {p.Wait(20000), out};
}

TEST_F(DaemonEndToEnd, TestPathPrintsEveryStepAndPasses) {
    const auto [status, out] = TestPath(*d);
    EXPECT_EQ(status, 0) << out;
    const std::string relay = "127.0.0.1:" + std::to_string(d->relayPort);
    EXPECT_NE(out.find("Relay entry: test relay\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" ms  OK      Proxy: direct (system setting)\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" ms  OK      Connect to relay: connected to " + relay), std::string::npos) << out;
    EXPECT_NE(out.find(" ms  OK      Login: " + relay + ": logged in as \"u1@example.org\""), std::string::npos) << out;
}

TEST(DaemonTestPath, AStepThatFailsEndsItNonZero) {
    if (!fs::exists(Bin("tarnwix-relay"))) GTEST_SKIP() << "tarnwix-relay is not built";
    Deployment d;
    d.WriteSettings("u4@example.org");
    d.relay.reset();  // its port stays closed
    const auto [status, out] = TestPath(d);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find(" ms  FAILED  Connect to relay: 127.0.0.1:" + std::to_string(d.relayPort) + ": (10061 "),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Login"), std::string::npos) << out;
}

// Our own HTTP port named as the system's proxy (set so by "use as system
// proxy", or left so by a run that crashed): the relay connection goes
// direct, and the proxies work once started.
TEST(DaemonSystemProxy, OursAsTheSystemProxyIsNotTakenForTheRelayConnection) {
    if (!fs::exists(Bin("tarnwix-relay"))) GTEST_SKIP() << "tarnwix-relay is not built";
    Deployment d;
    d.StartWeb();
    d.WriteSettings("u1@example.org");
    const std::string ours = "http://127.0.0.1:" + std::to_string(d.httpPort);
    d.StartDaemon({"https_proxy=" + ours, "http_proxy=" + ours, "GSETTINGS_BACKEND=memory"});
    ASSERT_TRUE(d.daemon->WaitForLine("System Started", 20000)) << d.daemon->Seen() << d.daemon->ErrorOutput();
    const fs::path out = d.dir / "curl.out";
    Process curl({"/usr/bin/curl", "-s", "-S", "--max-time", "30", "-o", out.string(), "--socks5",
                  "127.0.0.1:" + std::to_string(d.socksPort), "http://127.0.0.1:" + std::to_string(d.webPort) + "/blob"},
                 {}, (d.dir / "curl.err").string());
    ASSERT_EQ(curl.Wait(40000), 0) << curl.ErrorOutput();
    EXPECT_TRUE(ReadFile(out) == ReadFile(d.dir / "www" / "blob"));
}

// "tarnwixd system-proxy on|off" on a KDE session (its kioslaverc in the
// temporary configuration directory; GSettings kept in memory, so that the
// test never writes a real desktop's settings).
TEST(DaemonSystemProxy, OnAndOffWhileServingAndPutBackAtTheStop) {
    if (!fs::exists(Bin("tarnwix-relay"))) GTEST_SKIP() << "tarnwix-relay is not built";
    Deployment d;
    d.WriteSettings("u1@example.org");
    const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (d.dir / "xdg").string(), "XDG_CURRENT_DESKTOP=KDE",
                                          "GSETTINGS_BACKEND=memory"};
    const fs::path kioslaverc = d.dir / "xdg" / "kioslaverc";
    std::ofstream(kioslaverc) << "[Proxy Settings]\nProxyType=0\n";
    auto command = [&](const std::string& onOff) {
        Process p({Bin("tarnwixd"), "system-proxy", onOff}, env, (d.dir / "system-proxy.err").string());
        std::string line;
        p.WaitForLine("system proxy:", 20000, &line);
        EXPECT_EQ(p.Wait(20000), 0) << p.ErrorOutput();
        return line;
    };
    auto httpProxy = [&] { return ReadIniValue(ReadFile(kioslaverc), "Proxy Settings", "httpProxy").value_or("-"); };
    const std::string ours = "http://127.0.0.1 " + std::to_string(d.httpPort);

    // Wished while tarnwixd is not running: written by its start, put back by its stop.
    EXPECT_NE(command("on").find("next start"), std::string::npos);
    EXPECT_EQ(httpProxy(), "-");
    d.StartDaemon({"XDG_CURRENT_DESKTOP=KDE", "GSETTINGS_BACKEND=memory"});
    ASSERT_TRUE(d.daemon->WaitForLine("System Started", 20000)) << d.daemon->ErrorOutput();
    EXPECT_TRUE(WaitFor([&] { return httpProxy() == ours; })) << ReadFile(kioslaverc);
    d.daemon->Signal(SIGTERM);
    EXPECT_EQ(d.daemon->Wait(20000), 0);
    EXPECT_EQ(ReadFile(kioslaverc), "[Proxy Settings]\nProxyType=0\n");

    // Switched off and on while it serves: at once.
    d.StartDaemon({"XDG_CURRENT_DESKTOP=KDE", "GSETTINGS_BACKEND=memory"});
    ASSERT_TRUE(d.daemon->WaitForLine("System Started", 20000)) << d.daemon->ErrorOutput();
    EXPECT_TRUE(WaitFor([&] { return httpProxy() == ours; }));
    EXPECT_NE(command("off").find("off"), std::string::npos);
    EXPECT_EQ(ReadFile(kioslaverc), "[Proxy Settings]\nProxyType=0\n");
    EXPECT_NE(command("on").find("on (KDE)"), std::string::npos);
    EXPECT_EQ(httpProxy(), ours);
    d.daemon->Signal(SIGTERM);
    EXPECT_EQ(d.daemon->Wait(20000), 0);
    EXPECT_EQ(ReadFile(kioslaverc), "[Proxy Settings]\nProxyType=0\n");
}

TEST(DaemonConfig, SetsAccountRelayAndPortsWithoutAWindow) {
    const fs::path dir = fs::temp_directory_path() / ("tarnwixd-config-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + dir.string()};
    auto run = [&](std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), {Bin("tarnwixd"), "config"});
        Process p(args, env, (dir.parent_path() / ("config-" + std::to_string(::getpid()) + ".err")).string(), input);
        std::string out, line;
        while (p.ReadLine(line, 5000)) out += line + "\n";
        return std::make_pair(p.Wait(5000), out);
    };
    EXPECT_EQ(run({"account", "me@example.org"}, "s3cret\n").first, 0);
    EXPECT_EQ(run({"ports", "2080", "9080"}).first, 0);
    EXPECT_EQ(run({"ports", "2080", "http"}).first, 2);
    EXPECT_EQ(run({"relay", "no such relay"}).first, 2);
    EXPECT_EQ(run({"relay", "auto"}).first, 0);
    const auto [status, shown] = run({"show"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(shown,
              "Account: me@example.org (password set)\nRelay: automatic choice\nPorts: SOCKS 2080, HTTP 9080\n"
              "Use as system proxy: off\nProxy: system setting\nMappings: none\n");

    // The password is stored protected, never as its plain text or its Base64.
    SettingsStore store((dir / "Brindlecom" / "registry.db").string());
    ASSERT_TRUE(store.OpenKey("\\Software\\Brindlecom\\Tarnwix\\", false));
    const std::string stored = store.ReadString(settings::Password);
    EXPECT_EQ(stored.find("s3cret"), std::string::npos);
    EXPECT_NE(stored, EncodeBase64("s3cret"));
    fs::remove_all(dir);
}

// The proxy and the mappings are stored exactly as the dialogs' models store
// them, and read back by those models; the proxy password is never shown.
TEST(DaemonConfig, SetsProxyAndMappingsThroughTheDialogsModels) {
    const fs::path dir = fs::temp_directory_path() / ("tarnwixd-config-ways-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + dir.string()};
    auto run = [&](std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), {Bin("tarnwixd"), "config"});
        Process p(args, env, (dir.parent_path() / ("config-ways-" + std::to_string(::getpid()) + ".err")).string(),
                  input);
        std::string out, line;
        while (p.ReadLine(line, 5000)) out += line + "\n";
        return std::make_pair(p.Wait(5000), out + p.ErrorOutput());
    };
    const std::string db = (dir / "Brindlecom" / "registry.db").string();

    EXPECT_EQ(run({"proxy", "10.1.2.3:8000", "bob"}, "pr0xy-pw\n").first, 0);
    EXPECT_EQ(run({"mapping", "add", "110", "mail.example.com:110", "--resolve"}).first, 0);
    EXPECT_EQ(run({"mapping", "add", "2222", "10.0.0.5:22"}).first, 0);
    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"proxy", "10.1.2.3"},
                                               {"proxy", "10.1.2.3:http"},
                                               {"proxy"},
                                               {"mapping", "add", "110", "mail.example.com"},
                                               {"mapping", "add", "x", "a.example:1"},
                                               {"mapping", "add", "1080", "a.example:1"},
                                               {"mapping", "add", "1", "bad name:1"},
                                               {"mapping", "remove", "3333"}}) {
        EXPECT_EQ(run(bad).first, 2) << bad.back();
    }
    {
        TCommSettings comm(db);
        comm.Load();
        const TProxySettings proxy = comm.Proxy();
        EXPECT_TRUE(proxy.useManual);
        EXPECT_EQ(proxy.host + ":" + proxy.port + " " + proxy.user + " " + proxy.password,
                  "10.1.2.3:8000 bob pr0xy-pw");
        SettingsStore store(db);
        ASSERT_TRUE(store.OpenKey(settings::ProxyKey, false));
        EXPECT_EQ(store.ReadString(settings::ProxyPassword), EncodeBase64("pr0xy-pw"));
        ASSERT_TRUE(store.OpenKey(settings::MappingsKey, false));
        EXPECT_EQ(store.ReadString("110"), "mail.example.com:110");
        EXPECT_EQ(store.ReadString("2222"), "10.0.0.5:22");
    }
    auto [status, shown] = run({"show"});
    EXPECT_EQ(status, 0);
    EXPECT_NE(shown.find("Proxy: 10.1.2.3:8000, user bob (password set)\n"
                         "Mapping: 110 -> mail.example.com:110\nMapping: 2222 -> 10.0.0.5:22\n"
                         "Mapped names point at 127.0.0.1: no\n"),
              std::string::npos)
        << shown;
    EXPECT_EQ(shown.find("pr0xy-pw"), std::string::npos);

    EXPECT_EQ(run({"mapping", "remove", "110"}).first, 0);
    EXPECT_EQ(run({"proxy", "system"}).first, 0);
    std::tie(status, shown) = run({"mapping", "list"});
    EXPECT_EQ(shown, "Mapping: 2222 -> 10.0.0.5:22\nMapped names point at 127.0.0.1: no\n");
    {
        // The manual proxy's fields stay, as the dialog keeps them.
        TCommSettings comm(db);
        comm.Load();
        EXPECT_FALSE(comm.Proxy().useManual);
        EXPECT_EQ(comm.Proxy().host, "10.1.2.3");
    }
    fs::remove_all(dir);
}

TEST(DaemonLifecycle, StopsOnSigtermWithALogout) {
    if (!fs::exists(Bin("tarnwix-relay"))) GTEST_SKIP() << "tarnwix-relay is not built";
    Deployment d;
    d.WriteSettings("u2@example.org");
    d.StartDaemon();
    ASSERT_TRUE(d.daemon->WaitForLine("System Started", 20000)) << d.daemon->ErrorOutput();
    d.daemon->Signal(SIGTERM);
    EXPECT_EQ(d.daemon->Wait(20000), 0);
    EXPECT_TRUE(WaitFor([&] { return ReadFile(d.dir / "relay.err").find("session end: logout") != std::string::npos; }))
        << ReadFile(d.dir / "relay.err");
}

// A stop while downloads run: the relay still has data on the way to us when
// the logout goes, and a connection closed over unread data would be reset,
// taking the logout with it. Three rounds, each with eight slow downloads.
void ExpectALogoutAtEveryStopWhileDownloadsRun(Deployment& d, const std::string& account) {
    d.StartWeb();
    d.WriteSettings(account);
    const std::string socks = "127.0.0.1:" + std::to_string(d.socksPort);
    const std::string url = "http://127.0.0.1:" + std::to_string(d.webPort) + "/blob";
    auto logouts = [&] {
        const std::string log = ReadFile(d.dir / "relay.err");
        int n = 0;
        for (std::size_t at = log.find("session end: logout"); at != std::string::npos;
             at = log.find("session end: logout", at + 1))
            ++n;
        return n;
    };
    for (int round = 1; round <= 3; ++round) {
        d.StartDaemon();
        ASSERT_TRUE(d.daemon->WaitForLine("System Started", 20000)) << d.daemon->ErrorOutput();
        std::vector<std::unique_ptr<Process>> downloads;
        std::vector<fs::path> outputs;
        for (int i = 0; i < 8; ++i) {
            outputs.push_back(d.dir / ("download" + std::to_string(i)));
            downloads.push_back(std::make_unique<Process>(
                std::vector<std::string>{"/usr/bin/curl", "-s", "--limit-rate", "200k", "--socks5", socks, "-o",
                                         outputs.back().string(), url},
                std::vector<std::string>{}, (d.dir / "curl.err").string()));
        }
        // Every download under way, its node's window full at the relay.
        ASSERT_TRUE(WaitFor(
            [&] {
                for (const fs::path& p : outputs)
                    if (!fs::exists(p) || fs::file_size(p) < 64 * 1024) return false;
                return true;
            },
            20000));
        d.daemon->Signal(SIGTERM);
        EXPECT_EQ(d.daemon->Wait(30000), 0);
        EXPECT_TRUE(WaitFor([&] { return logouts() == round; }))
            << "round " << round << ":\n" << ReadFile(d.dir / "relay.err");
        downloads.clear();
        for (const fs::path& p : outputs) fs::remove(p);
    }
}

TEST(DaemonLifecycle, StopsWithALogoutWhileDownloadsRun) {
    if (!fs::exists(Bin("tarnwix-relay"))) GTEST_SKIP() << "tarnwix-relay is not built";
    Deployment d;
    ExpectALogoutAtEveryStopWhileDownloadsRun(d, "u7@example.org");
}

// A stop signal while the first start waits for a relay that takes the
// connection and never answers ends the start at once, not after the login's
// 60 s wait.
TEST(DaemonLifecycle, StopsAtOnceDuringAStartThatHangs) {
    if (!fs::exists(Bin("tarnwix-relay"))) GTEST_SKIP() << "tarnwix-relay is not built";
    Deployment d;
    LoopbackListener silent;  // takes the connection and never answers
    d.relayPort = silent.Port();
    d.WriteSettings("u6@example.org");
    d.StartDaemon();
    ASSERT_TRUE(d.daemon->WaitForLine("System Starting", 20000)) << d.daemon->ErrorOutput();
    // The stop comes once the relay connection is up and its login waits.
    const int taken = silent.Accept();
    ASSERT_GE(taken, 0);
    d.daemon->Signal(SIGTERM);
    EXPECT_EQ(d.daemon->Wait(15000), 0) << d.daemon->ErrorOutput();
    ::close(taken);
}

// A stop signal while the first start's connect waits for a host that never
// answers its SYN ends the start at once, not at the system's connect
// time-out: a relay's address, and an entry server's (a relay entry on port
// 80 first asks the entry server where the relay is, through the HTTP client).
TEST(DaemonLifecycle, StopsAtOnceWhileAConnectHangs) {
    if (!fs::exists(Bin("tarnwix-relay"))) GTEST_SKIP() << "tarnwix-relay is not built";
    struct Case {
        std::string name, host;
        int port;
    };
    std::vector<Case> cases = {{"relay", "127.0.0.1", 0}};
    // The entry server must listen on port 80, on an address of its own.
    const std::string entryHost = "127.78." + std::to_string(::getpid() % 250) + ".1";
    if (SilentHost(entryHost, 80).Port() == 80) cases.push_back({"entry server", entryHost, 80});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SilentHost silent(c.host, c.port);
        ASSERT_NE(silent.Port(), 0);
        Deployment d;
        d.relayHost = c.host;
        d.relayPort = silent.Port();
        d.WriteSettings("u7@example.org");
        d.StartDaemon();
        ASSERT_TRUE(d.daemon->WaitForLine("System Starting", 20000)) << d.daemon->ErrorOutput();
        ASSERT_TRUE(WaitFor([&] { return silent.SomeoneWaits(); })) << "no connect to the silent host began";
        d.daemon->Signal(SIGTERM);
        // The system would give the connect up after minutes, curl after 60 s.
        EXPECT_EQ(d.daemon->Wait(10000), 0) << d.daemon->ErrorOutput();
    }
}

// The channel through a proxy that asks for Negotiate, set up as a user does
// it: a Kerberos ticket (kinit), the proxy named by the host of its service
// principal and no proxy user. No password is asked for or stored, and the
// proxy knows the user by the ticket.
TEST(DaemonLifecycle, ThroughANegotiateProxyWithTheUsersTicket) {
    if (!fs::exists(Bin("tarnwix-relay"))) GTEST_SKIP() << "tarnwix-relay is not built";
    KerberosRealm realm;  // its configuration and ticket cache reach tarnwixd through the environment
    if (!realm.Ready()) GTEST_SKIP() << "no Kerberos realm here: " << realm.Problem();
    ASSERT_TRUE(realm.GetTicket());
    SquidProxy squid(realm.Service());
    ASSERT_TRUE(squid.Ready());
    Deployment d;
    d.StartWeb();
    d.WriteSettings("u8@example.org");
    const std::string xdg = "XDG_CONFIG_HOME=" + (d.dir / "xdg").string();
    Process config({Bin("tarnwixd"), "config", "proxy", "localhost:" + std::to_string(squid.Port())}, {xdg},
                   (d.dir / "config.err").string());
    ASSERT_EQ(config.Wait(10000), 0) << config.ErrorOutput();
    d.StartDaemon();
    ASSERT_TRUE(d.daemon->WaitForLine("System Started", 20000)) << d.daemon->ErrorOutput() << squid.AccessLog();

    const fs::path out = d.dir / "curl.out";
    Process curl(
        {"/usr/bin/curl", "-s", "-S", "--max-time", "30", "-o", out.string(), "--socks5-hostname",
         "127.0.0.1:" + std::to_string(d.socksPort), "http://127.0.0.1:" + std::to_string(d.webPort) + "/blob"},
        {}, (d.dir / "curl.err").string());
    EXPECT_EQ(curl.Wait(40000), 0) << curl.ErrorOutput();
    EXPECT_TRUE(ReadFile(out) == ReadFile(d.dir / "www" / "blob"));
    d.daemon->Signal(SIGTERM);
    EXPECT_EQ(d.daemon->Wait(20000), 0) << d.daemon->ErrorOutput();
    // squid logs a tunnel when it ends.
    EXPECT_TRUE(WaitFor([&] { return squid.AccessLog().find(" " + realm.UserPrincipal() + " ") != std::string::npos; }))
        << squid.AccessLog();
}

// An error while it runs is printed once, on standard error, as soon as it
// happens; standard output, a pipe here, has each status text as it comes.
TEST(DaemonLifecycle, AnErrorLineIsPrintedOnceAndStatusLinesArriveAtOnce) {
    if (!fs::exists(Bin("tarnwix-relay"))) GTEST_SKIP() << "tarnwix-relay is not built";
    Deployment d;
    d.WriteSettings("u5@example.org");
    d.StartDaemon();
    ASSERT_TRUE(d.daemon->WaitForLine("System Started", 20000)) << d.daemon->ErrorOutput();
    const int closed = FreePort();
    const int client = ConnectTo(d.socksPort);
    ASSERT_GE(client, 0);
    SendAll(client, B({4, 1, closed >> 8, closed & 0xFF, 127, 0, 0, 1, 0}));
    EXPECT_EQ(ReadN(client, 8).substr(0, 2), B({0, 91}));
    ::close(client);
    ASSERT_TRUE(WaitFor([&] { return d.daemon->ErrorOutput().find("[Socks]") != std::string::npos; }))
        << d.daemon->ErrorOutput();
    const std::string err = d.daemon->ErrorOutput();
    const std::string errorLine =
        err.substr(err.find("[Socks]") - 8, err.find('\n', err.find("[Socks]")) - (err.find("[Socks]") - 8));
    // Several status ticks pass.
    std::string line, out = d.daemon->Seen();
    while (d.daemon->ReadLine(line, 1500)) out += line + "\n";
    d.daemon->Signal(SIGTERM);
    EXPECT_EQ(d.daemon->Wait(20000), 0);
    while (d.daemon->ReadLine(line, 1000)) out += line + "\n";
    const std::string both = out + d.daemon->ErrorOutput();
    std::size_t count = 0;
    for (std::size_t at = 0; (at = both.find(errorLine, at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(count, 1u) << errorLine << "\nstdout:\n" << out << "stderr:\n" << d.daemon->ErrorOutput();
}

TEST(DaemonLifecycle, AChannelLostForGoodEndsItNonZero) {
    if (!fs::exists(Bin("tarnwix-relay"))) GTEST_SKIP() << "tarnwix-relay is not built";
    Deployment d;
    d.WriteSettings("u3@example.org");
    d.StartDaemon({"TARNWIXD_RECONNECT_STEP_MS=5"});
    ASSERT_TRUE(d.daemon->WaitForLine("System Started", 20000)) << d.daemon->ErrorOutput();
    d.relay.reset();  // gone, and its port stays closed
    // The next connection finds the channel broken; every reconnect fails.
    const int client = ConnectTo(d.socksPort);
    ASSERT_GE(client, 0);
    SendAll(client, B({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80}));
    EXPECT_EQ(d.daemon->Wait(30000), 2) << d.daemon->ErrorOutput();
    ::close(client);
}

TEST(DaemonLifecycle, RefusedAccountExitsNonZeroWithTheRefusal) {
    if (!fs::exists(Bin("tarnwix-relay"))) GTEST_SKIP() << "tarnwix-relay is not built";
    Deployment d(
        {"--accounts", (fs::temp_directory_path() / ("no-accounts-" + std::to_string(::getpid()) + ".db")).string()});
    d.WriteSettings("nobody@example.org");
    d.StartDaemon();
    EXPECT_EQ(d.daemon->Wait(30000), 1);
    const std::string err = d.daemon->ErrorOutput();
    // The relay's own refusal text, in the channel's error line.
    EXPECT_NE(err.find("[HTTP]Account or password incorrect"), std::string::npos) << err;
    // Then the refusal once more, said for the user, and how to give the account again.
    EXPECT_NE(err.find("The relay refused the login: Account or password incorrect"), std::string::npos) << err;
    // Each error line is printed once, on standard error; standard output
    // has the status texts alone.
    std::string out = d.daemon->Seen(), line;
    while (d.daemon->ReadLine(line, 1000)) out += line + "\n";
    const std::string both = out + err;
    std::size_t count = 0;
    for (std::size_t at = 0; (at = both.find("[HTTP]Account or password incorrect", at)) != std::string::npos; ++at)
        ++count;
    EXPECT_EQ(count, 1u) << "stdout:\n" << out << "stderr:\n" << err;
    fs::remove(fs::temp_directory_path() / ("no-accounts-" + std::to_string(::getpid()) + ".db"));
}

}  // namespace
}  // namespace tarnwix

namespace tarnwix {
namespace {

// A certificate made by the relay's own command; the pin it printed.
std::string MakeCertificate(const fs::path& dir) {
    fs::create_directories(dir);
    Process create({Bin("tarnwix-relay"), "cert", "create", "--cert", (dir / "relay.crt").string(), "--key",
                    (dir / "relay.key").string(), "--name", "127.0.0.1"},
                   {}, (dir / "cert.err").string());
    std::string line;
    create.ReadLine(line, 10000);
    create.Wait(10000);
    return line.rfind("pin: ", 0) == 0 ? line.substr(5) : std::string();
}

TEST(DaemonTls, SocksThroughAPinnedTlsRelayIsByteExactAndTheWayTestShowsTheHandshake) {
    if (!fs::exists(Bin("tarnwix-relay"))) GTEST_SKIP() << "tarnwix-relay is not built";
    const fs::path certs = fs::temp_directory_path() / ("tarnwixd-tls-" + std::to_string(::getpid()));
    const std::string pin = MakeCertificate(certs);
    ASSERT_EQ(pin.size(), 44u);
    Deployment d({"--tls-listen", "127.0.0.1:0", "--cert", (certs / "relay.crt").string(), "--key",
                  (certs / "relay.key").string()});
    ASSERT_NE(d.tlsPort, 0);
    d.tlsField = "TLS:" + pin;
    d.StartWeb();
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr std::size_t Bytes = 8u << 20;
#else
    constexpr std::size_t Bytes = 100u << 20;
#endif
    {
        std::mt19937 random(11);
        std::string big(Bytes, '\0');
        for (char& c : big) c = static_cast<char>(random());
        std::ofstream(d.dir / "www" / "big", std::ios::binary) << big;
    }
    d.WriteSettings("tls@example.org");

    // The way test first: it stores nothing and leaves the relay to the service.
    Process path({Bin("tarnwixd"), "test-path"}, {"XDG_CONFIG_HOME=" + (d.dir / "xdg").string()},
                 (d.dir / "test-path.err").string());
    std::string out, line;
    while (path.ReadLine(line, 20000)) out += line + "\n";
    EXPECT_EQ(path.Wait(20000), 0) << out;
    const std::string relay = "127.0.0.1:" + std::to_string(d.tlsPort);
    EXPECT_NE(out.find(" ms  OK      TLS handshake: " + relay + ": TLSv1.3, "), std::string::npos) << out;
    EXPECT_NE(out.find("certificate CN=127.0.0.1, the key matches the pin"), std::string::npos) << out;
    EXPECT_NE(out.find(" ms  OK      Login: " + relay), std::string::npos) << out;

    d.StartDaemon();
    ASSERT_TRUE(d.daemon->WaitForLine("System Started", 20000)) << d.daemon->ErrorOutput();
    const fs::path fetched = d.dir / "fetched";
    Process curl({"/usr/bin/curl", "-s", "-S", "--max-time", "120", "-o", fetched.string(), "--socks5",
                  "127.0.0.1:" + std::to_string(d.socksPort), "http://127.0.0.1:" + std::to_string(d.webPort) + "/big"},
                 {}, (d.dir / "curl.err").string());
    ASSERT_EQ(curl.Wait(150000), 0) << curl.ErrorOutput();
    EXPECT_TRUE(ReadFile(fetched) == ReadFile(d.dir / "www" / "big"));
    fs::remove_all(certs);
}

// Over TLS the logout must also reach the relay before the connection ends.
TEST(DaemonTls, StopsWithALogoutWhileDownloadsRun) {
    if (!fs::exists(Bin("tarnwix-relay"))) GTEST_SKIP() << "tarnwix-relay is not built";
    const fs::path certs = fs::temp_directory_path() / ("tarnwixd-tls-stop-" + std::to_string(::getpid()));
    const std::string pin = MakeCertificate(certs);
    ASSERT_EQ(pin.size(), 44u);
    Deployment d({"--tls-listen", "127.0.0.1:0", "--cert", (certs / "relay.crt").string(), "--key",
                  (certs / "relay.key").string()});
    ASSERT_NE(d.tlsPort, 0);
    d.tlsField = "TLS:" + pin;
    ExpectALogoutAtEveryStopWhileDownloadsRun(d, "tls-stop@example.org");
    fs::remove_all(certs);
}

}  // namespace
}  // namespace tarnwix
