// The way-to-the-relay test against our real relay and entry server, and a
// real squid asking for Basic, Digest or NTLM credentials.
#include "app/TPathTest.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "../proxy/TestSockets.h"
#include "../relay/RelayProcess.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/KerberosRealm.h"
#include "tests/support/SquidProxy.h"
#include "common/ErrorCodes.h"
#include "common/ErrorLog.h"
#include "common/MessageTable.h"

namespace tarnwix {
namespace {

using namespace test;
namespace fs = std::filesystem;

// The entry server must listen on port 80 (a relay entry on port 80 is what
// marks a directory entry), which needs the right to bind low ports; an
// address of its own on loopback keeps it apart from anything else on 80.
std::string EntryAddressIfBindable() {
    const std::string address = "127.77." + std::to_string(::getpid() % 250) + ".1";
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    // This bind is only a probe. It fails without the right to bind low ports or when the address
    // is taken, and the socket is closed at once so that the relay process can bind the same
    // address itself.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok ? address : std::string();
}

// Collects the reported steps in the order they arrive, so the position in the list shows the path
// that was walked.
struct Steps {
    std::vector<PathStep> all;
    // Serves both as the message of a failed check and as the text that is searched for passwords
    // that must not appear.
    std::string Lines() const {
        std::string text;
        for (const PathStep& step : all) text += step.Line() + "\n";
        return text;
    }
    std::vector<PathStepKind> Kinds() const {
        std::vector<PathStepKind> kinds;
        for (const PathStep& step : all) kinds.push_back(step.kind);
        return kinds;
    }
    // Gives the first step of the kind. When there is none it returns a default step, so a missing
    // step shows up as a failed comparison and not as a crash; that step is static because the
    // caller gets a reference.
    const PathStep& Of(PathStepKind kind) const {
        for (const PathStep& step : all)
            if (step.kind == kind) return step;
        static PathStep none;
        return none;
    }
};

// One relay process serves the whole suite, since starting it is costly compared with a test; the
// tests differ in their settings and in the proxies or servers they add.
class PathTestTest : public ::testing::Test {
protected:
    // Runs once before the first test. Without a relay binary it leaves process null, and SetUp
    // then skips each test.
    static void SetUpTestSuite() {
        if (!fs::exists(RelayBinary())) return;
        dir = fs::temp_directory_path() / ("tarnwix-pathtest-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        // The relay takes its port on the command line, so a free one is found beforehand and kept
        // for the settings and the expected texts.
        relayPort = FreePort();
        entryAddress = EntryAddressIfBindable();
        const std::string relay = "127.0.0.1:" + std::to_string(relayPort);
        std::vector<std::string> args = {"--listen", relay, "--key-file", (dir / "key").string()};
        // Where port 80 cannot be bound the relay runs without its entry server, and the tests go
        // straight to the relay port or leave out the entry step.
        if (entryAddress.empty()) {
            args.push_back("--no-entry");
        } else {
            // The entry server answers with a redirect to the address given as --entry-relay, here
            // the relay's own listening address.
            args.insert(args.end(), {"--entry", entryAddress + ":80", "--entry-relay", relay});
        }
        process = new RelayProcess(args, (dir / "relay.log").string());
    }
    static void TearDownTestSuite() {
        // The relay ends before its directory is removed, because its key file and log lie in
        // there.
        delete process;
        process = nullptr;
        fs::remove_all(dir);
    }
    void SetUp() override {
        if (!process) GTEST_SKIP() << "tarnwix-relay is not built";
        // The expected details are English texts, so the language is fixed for each test; an
        // earlier test may have left another one.
        ChooseMessageLanguage(LanguageEnglishUS);
        ClearErrorLog();
    }

    // The base settings, which other tests copy and change in one or two places: the relay as
    // entry, a test account and no manual proxy.
    static TPathTestSettings Direct() {
        TPathTestSettings settings;
        settings.entry = TAgentInfo("127.0.0.1", static_cast<std::uint16_t>(relayPort));
        settings.account = "path@example.org";
        settings.password = "account-secret";
        // Replaces the lookup of the system's proxy, so the setting of the machine that runs the
        // tests cannot change the path.
        settings.systemProxy = [](const std::string&) { return std::string(); };
        // Generous enough for a slow machine. Tests about time set their own limit: 500 ms for the
        // relay that never answers, 60 s for the cancel test.
        settings.stepLimit = std::chrono::milliseconds(10000);
        return settings;
    }
    // Keeps the relay and account of Direct() and puts the squid in front as a manual proxy, which
    // makes the test go through a tunnel.
    static TPathTestSettings ThroughSquid(const SquidProxy& squid, const std::string& user,
                                          const std::string& password) {
        TPathTestSettings settings = Direct();
        settings.proxy.useManual = true;
        settings.proxy.host = "127.0.0.1";
        settings.proxy.port = std::to_string(squid.Port());
        settings.proxy.user = user;
        settings.proxy.password = password;
        return settings;
    }
    // Runs the test to its end with a cancel flag that stays false; a test that cancels has to
    // call TPathTest itself.
    static bool Run(const TPathTestSettings& settings, Steps& steps) {
        std::atomic<bool> cancel{false};
        return TPathTest(settings).Run([&](const PathStep& step) { steps.all.push_back(step); }, cancel);
    }

    static inline fs::path dir;
    static inline int relayPort = 0;
    static inline std::string entryAddress;
    static inline RelayProcess* process = nullptr;
};

TEST_F(PathTestTest, DirectToTheRelayAndLogin) {
    Steps steps;
    ASSERT_TRUE(Run(Direct(), steps)) << steps.Lines();
    using K = PathStepKind;
    // Without a proxy there is neither a proxy connection nor a tunnel, so three steps are the
    // whole path.
    EXPECT_EQ(steps.Kinds(), (std::vector<K>{K::Proxy, K::Relay, K::Login})) << steps.Lines();
    EXPECT_EQ(steps.Of(K::Proxy).detail, "direct (system setting)");
    const std::string relay = "127.0.0.1:" + std::to_string(relayPort);
    EXPECT_EQ(steps.Of(K::Relay).detail, "connected to " + relay + " (127.0.0.1)");
    EXPECT_EQ(steps.Of(K::Login).detail, relay + ": logged in as \"path@example.org\", member level 0");
    // The search begins at " ms" because the elapsed time before it differs from run to run.
    EXPECT_NE(steps.all[0].Line().find(" ms  OK      Proxy: direct"), std::string::npos) << steps.all[0].Line();
    // Nothing of the test enters the error log; the relay saw a logout.
    EXPECT_EQ(ReadErrorLog(), "");
    // The relay writes its log in another process, so the logout line may come after Run has
    // returned and has to be waited for.
    EXPECT_TRUE(WaitFor([] { return process->Log().find("path@example.org\" session end: logout") != std::string::npos; }))
        << process->Log();
}

TEST_F(PathTestTest, TheEntryServersRedirectNamesTheRelay) {
    if (entryAddress.empty()) GTEST_SKIP() << "port 80 cannot be bound here";
    TPathTestSettings settings = Direct();
    // The settings name only the entry server and its page; the relay's address must come from the
    // redirect, which puts an EntryServer step before the Relay step.
    settings.entry = TAgentInfo(entryAddress, 80, "enter.asp");
    Steps steps;
    ASSERT_TRUE(Run(settings, steps)) << steps.Lines();
    using K = PathStepKind;
    EXPECT_EQ(steps.Kinds(), (std::vector<K>{K::Proxy, K::EntryServer, K::Relay, K::Login})) << steps.Lines();
    EXPECT_EQ(steps.Of(K::EntryServer).detail,
              entryAddress + ":80/enter.asp redirects to 127.0.0.1:" + std::to_string(relayPort));
}

// Each scheme squid offers is answered, and the line names it; the password
// never shows.
TEST_F(PathTestTest, ThroughSquidWithCredentials) {
    const std::string relay = "127.0.0.1:" + std::to_string(relayPort);
    const std::vector<std::pair<SquidProxy::Scheme, std::string>> schemes = {
        {SquidProxy::Scheme::Basic, "Basic"}, {SquidProxy::Scheme::Digest, "Digest"}, {SquidProxy::Scheme::Ntlm, "NTLM"}};
    for (const auto& [scheme, name] : schemes) {
        // Each round has a squid of its own that offers a single scheme, so the scheme named in
        // the tunnel line can only come from that round.
        SquidProxy squid(scheme, "bob", "proxy-s3cret");
        ASSERT_TRUE(squid.Ready()) << name;
        TPathTestSettings settings = ThroughSquid(squid, "bob", "proxy-s3cret");
        if (!entryAddress.empty()) settings.entry = TAgentInfo(entryAddress, 80, "enter.asp");
        Steps steps;
        EXPECT_TRUE(Run(settings, steps)) << name << "\n" << steps.Lines();
        using K = PathStepKind;
        // Through a proxy the Tunnel step stands where a direct run has Relay, as the proxy opens
        // the connection to the relay. With an entry server one more step comes before it.
        const std::vector<K> expected = entryAddress.empty()
                                            ? std::vector<K>{K::Proxy, K::ProxyConnect, K::Tunnel, K::Login}
                                            : std::vector<K>{K::Proxy, K::ProxyConnect, K::EntryServer, K::Tunnel,
                                                             K::Login};
        EXPECT_EQ(steps.Kinds(), expected) << steps.Lines();
        EXPECT_EQ(steps.Of(K::Proxy).detail, squid.Address() + " (manual), address 127.0.0.1");
        EXPECT_EQ(steps.Of(K::ProxyConnect).detail, "connected to " + squid.Address());
        // A search from position 0 that must yield 0 is a test for the beginning of the text; the
        // wording after the status 200 is left open.
        EXPECT_EQ(steps.Of(K::Tunnel).detail.rfind("CONNECT " + relay + ": 200 ", 0), 0u) << steps.Lines();
        EXPECT_NE(steps.Of(K::Tunnel).detail.find("the proxy offers " + name + "; answered with " + name),
                  std::string::npos)
            << steps.Lines();
        EXPECT_EQ(steps.Lines().find("proxy-s3cret"), std::string::npos);
    }
    // Looked at after the loop, so it covers the log lines of all three schemes.
    EXPECT_EQ(ReadErrorLog().find("proxy-s3cret"), std::string::npos);
}

// Without an account the user's Kerberos ticket answers a proxy that asks
// for Negotiate; the proxy is named by the host of its service principal.
TEST_F(PathTestTest, ThroughSquidWithTheUsersTicket) {
    KerberosRealm realm;
    if (!realm.Ready()) GTEST_SKIP() << "no Kerberos realm here: " << realm.Problem();
    // The ticket has to be there before the run, because the settings below carry no proxy account
    // that could answer instead.
    ASSERT_TRUE(realm.GetTicket());
    SquidProxy squid(realm.Service());
    ASSERT_TRUE(squid.Ready());
    TPathTestSettings settings = ThroughSquid(squid, "", "");
    settings.proxy.host = "localhost";
    if (!entryAddress.empty()) settings.entry = TAgentInfo(entryAddress, 80, "enter.asp");
    Steps steps;
    EXPECT_TRUE(Run(settings, steps)) << steps.Lines();
    EXPECT_NE(steps.Of(PathStepKind::Tunnel).detail.find("the proxy offers Negotiate; answered with Negotiate"),
              std::string::npos)
        << steps.Lines();
}

// A refused step ends the test with the reason; no later step is tried.
TEST_F(PathTestTest, ARefusedStepEndsTheTestWithItsReason) {
    using K = PathStepKind;
    SquidProxy squid(SquidProxy::Scheme::Basic, "bob", "proxy-s3cret");
    ASSERT_TRUE(squid.Ready());
    const std::string relay = "127.0.0.1:" + std::to_string(relayPort);
    // Starting a server and stopping it again yields a port number on which nobody listens any
    // more, so the connection is refused at once.
    LoopbackServer gone([](int) {});
    const int closedPort = gone.Port();
    gone.Stop();
    // Takes the first byte and then keeps the connection open without a reply. The poll asks for
    // no events, so further data does not wake it; it ends on a hang-up, an error or after 5 s.
    LoopbackServer silent([](int client) {
        char byte;
        ::recv(client, &byte, 1, 0);
        ::pollfd p{client, 0, 0};
        ::poll(&p, 1, 5000);
    });

    struct Case {
        std::string name;
        TPathTestSettings settings;
        K failedKind;
        std::string detail;
    };
    TPathTestSettings badPort = Direct();
    // The port begins with digits on purpose: reading "31x8" only up to the first other character
    // would give 31, so the whole text has to be checked.
    badPort.proxy = {true, "127.0.0.1", "31x8", "", ""};
    TPathTestSettings closedProxy = Direct();
    closedProxy.proxy = {true, "127.0.0.1", std::to_string(closedPort), "", ""};
    TPathTestSettings silentRelay = Direct();
    silentRelay.entry = TAgentInfo("127.0.0.1", static_cast<std::uint16_t>(silent.Port()));
    // Far below the 5 s for which the silent server holds the connection, so the step limit ends
    // the wait and not a hang-up.
    silentRelay.stepLimit = std::chrono::milliseconds(500);
    // The cases follow the path from its first step to its last. The silent relay accepts the
    // connection, so its failure belongs to Login and not to Relay.
    const std::vector<Case> cases = {
        {"bad proxy port", badPort, K::Proxy, "the proxy port is no number from 1 to 65535: \"31x8\""},
        {"proxy not listening", closedProxy, K::ProxyConnect,
         "127.0.0.1:" + std::to_string(closedPort) + ": (10061 " + SystemErrorText(10061) + ")"},
        {"no credentials", ThroughSquid(squid, "", ""), K::Tunnel,
         "CONNECT " + relay + ": 407 Proxy Authentication Required; the proxy offers Basic; no proxy user is set"},
        {"wrong password", ThroughSquid(squid, "bob", "wrong-pass"), K::Tunnel,
         "CONNECT " + relay + ": 407 Proxy Authentication Required; the proxy offers Basic; "
         "the proxy refused the user \"bob\" (with Basic)"},
        {"relay that never answers", silentRelay, K::Login,
         "127.0.0.1:" + std::to_string(silent.Port()) + ": no answer within the time limit (-995)"},
    };
    for (const Case& c : cases) {
        Steps steps;
        EXPECT_FALSE(Run(c.settings, steps)) << c.name;
        ASSERT_FALSE(steps.all.empty()) << c.name;
        const PathStep& last = steps.all.back();
        EXPECT_EQ(last.kind, c.failedKind) << c.name << "\n" << steps.Lines();
        EXPECT_FALSE(last.passed) << c.name;
        EXPECT_EQ(last.detail, c.detail) << c.name;
        EXPECT_NE(last.Line().find("FAILED"), std::string::npos) << c.name;
        // Together with the check of the last step this shows that the run stopped at the first
        // failure. Writing i + 1 < size keeps the unsigned count from wrapping.
        for (std::size_t i = 0; i + 1 < steps.all.size(); ++i) EXPECT_TRUE(steps.all[i].passed) << c.name;
        EXPECT_EQ(steps.Lines().find("wrong-pass"), std::string::npos) << c.name;
    }
}

TEST_F(PathTestTest, CancelEndsTheRunningStep) {
    LoopbackServer silent([](int client) {
        char byte;
        ::recv(client, &byte, 1, 0);
        ::pollfd p{client, 0, 0};
        ::poll(&p, 1, 10000);
    });
    TPathTestSettings settings = Direct();
    settings.entry = TAgentInfo("127.0.0.1", static_cast<std::uint16_t>(silent.Port()));
    // The limit lies well above the 20 s allowed below, so a run that ends in time was not ended
    // by its step limit.
    settings.stepLimit = std::chrono::milliseconds(60000);
    std::atomic<bool> cancel{false};
    std::vector<PathStep> steps;
    // The 300 ms let the run get as far as the login, where the silent server keeps it waiting;
    // the last step must therefore be Login.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(TPathTest(settings).Run([&](const PathStep& step) { steps.push_back(step); }, cancel));
    // Joined before the first ASSERT, which may leave the function: destroying a thread that is
    // still joinable would end the whole program.
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back().kind, PathStepKind::Login);
    EXPECT_EQ(steps.back().detail, "cancelled");
}

// Builds a step by hand, without any network, to fix the layout of a line: the time right-aligned
// in six places, then the result, the step's name and the detail.
TEST_F(PathTestTest, StepNamesAndResultsFollowTheLanguage) {
    ChooseMessageLanguage(LanguageChinesePRC);
    PathStep step;
    step.kind = PathStepKind::Tunnel;
    step.passed = false;
    step.elapsed = std::chrono::milliseconds(7);
    step.detail = "x";
    EXPECT_EQ(step.Line(), "     7 ms  失败  代理隧道: x");
    ChooseMessageLanguage(LanguageEnglishUS);
    // The same step object gives the other language, so the words are chosen when the line is made
    // and are not stored in the step.
    EXPECT_EQ(step.Line(), "     7 ms  FAILED  Proxy tunnel: x");
}

}  // namespace
}  // namespace tarnwix
