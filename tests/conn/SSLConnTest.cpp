// The relay connection against real peers on loopback: a scripted relay, a
// scripted entry server, a real squid with Basic, Digest, NTLM and Negotiate
// authentication (the last with a Kerberos realm of its own), and scripted
// proxies for what squid never does.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "common/ECodeException.h"
#include "common/ErrorLog.h"
#include "conn/SSLConn.h"
#include "platform/ProxyCredentialsPrompt.h"
#include "tests/support/KerberosRealm.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/SilentHost.h"
#include "tests/support/SquidProxy.h"

namespace tarnwix {
namespace {

using test::LoopbackServer;
using test::SquidProxy;

// The product waits 60000 ms for a silent proxy. Tests wait long enough for
// a loaded machine (squid's helpers, sanitizers) unless silence is the point.
constexpr int kTestSilenceMs = 5000;
// The silence case waits this out once per attempt, so three attempts take about 900 ms instead of
// the 15 s that kTestSilenceMs would cost.
constexpr int kShortSilenceMs = 300;

// A relay stand-in that speaks after the client: it answers what the client
// sends with "RELAY:" and those bytes.
LoopbackServer::Script RelayScript() {
    // Each recv gets its own "RELAY:" prefix, whatever the client meant as one message. A text
    // split over two reads would come back with two prefixes, so the tests send short texts and
    // read each reply before they send again.
    return [](int client) {
        char buffer[4096];
        for (;;) {
            ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            std::string reply = "RELAY:";
            reply.append(buffer, static_cast<size_t>(n));
            if (!LoopbackServer::SendAll(client, reply)) return;
        }
    };
}

// Reads exactly as many bytes as the right reply has: "hello" makes 6 + 5 = 11. A stray byte ahead
// of the reply, or a lost one, therefore shifts or shortens the result, and the caller's
// comparison shows it. An error or a time-out gives an empty string or the part that arrived.
std::string Exchange(TSSLConn& conn, const std::string& text) {
    EXPECT_EQ(conn.SendText(text), static_cast<int>(text.size()));
    std::string expected = "RELAY:" + text;
    std::string got(expected.size(), '\0');
    int n = conn.Receive(got.data(), static_cast<int>(got.size()), 5000);
    got.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return got;
}

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
int CountOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class SSLConnTest : public ::testing::Test {
protected:
    // The relay and proxy settings, the prompt, the error log and the environment belong to the
    // whole process, and several tests change them without putting them back. Everything is reset
    // here so that no test depends on the one before it. One test also calls this between the rows
    // of its table.
    void SetUp() override {
        ClearErrorLog();
        RelayHost.Set("127.0.0.1");
        RelayPort = relay.Port();
        RelayPath.Set("");
        ProxyAddress.Set("");
        ProxyUser.Set("");
        ProxyPassword.Set("");
        SetProxyCredentialsPrompt({});
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy"})
            ::unsetenv(name);
    }
    // The prompts that tests install capture locals of the test body by reference. Those are gone
    // by now, so the prompt must not stay installed.
    void TearDown() override { SetProxyCredentialsPrompt({}); }

    // Opens the configured relay as the channel does.
    int OpenRelay(TSSLConn& conn, std::string& host, int& port) {
        // Open writes to both arguments. Clearing them first means that whatever a test finds in
        // them afterwards was put there by Open.
        host.clear();
        port = 0;
        return conn.Open(host, port, -1);
    }

    // Built with the fixture before SetUp runs, which is why SetUp can already read its port. Each
    // test has a relay of its own and may stop it.
    LoopbackServer relay{RelayScript()};
};

TEST_F(SSLConnTest, WithoutAProxyOpensDirectly) {
    // An empty address and a lone ":" both mean that no proxy is configured.
    for (const char* noProxy : {"", ":"}) {
        ProxyAddress.Set(noProxy);
        // A proxy in the environment does not matter to a direct open.
        ::setenv("https_proxy", "http://127.0.0.1:1", 1);
        TSSLConn conn(kTestSilenceMs);
        std::string host;
        int port = 0;
        ASSERT_EQ(OpenRelay(conn, host, port), 0) << noProxy;
        EXPECT_EQ(host, "127.0.0.1");
        EXPECT_NE(port, relay.Port()) << "the local port, as a plain open leaves it";
        EXPECT_EQ(Exchange(conn, "hello"), "RELAY:hello");
    }
    EXPECT_EQ(ReadErrorLog(), "");
}

TEST_F(SSLConnTest, DirectOpenReportsTheSocketError) {
    // RelayPort still holds the port that was just given up, so the connect is refused at once.
    // The expected 10061 is the Winsock number for a refused connection, although the test runs on
    // POSIX sockets.
    relay.Stop();
    TSSLConn conn(kTestSilenceMs);
    std::string host;
    int port = 0;
    EXPECT_EQ(OpenRelay(conn, host, port), 10061);
    EXPECT_FALSE(conn.Connected());
}

// --- The tunnel through a real squid -------------------------------------

struct SchemeCase {
    SquidProxy::Scheme scheme;
    const char* name;
};

class SquidTunnelTest : public SSLConnTest, public ::testing::WithParamInterface<SchemeCase> {};

TEST_P(SquidTunnelTest, TheRightCredentialsOpenTheTunnel) {
    // The space in the password is there on purpose: a scheme that cut or altered the password at
    // the space would fail to authenticate.
    SquidProxy squid(GetParam().scheme, "alice", "wonder land");
    ASSERT_TRUE(squid.Ready());
    ProxyAddress.Set(squid.Address());
    ProxyUser.Set("alice");
    ProxyPassword.Set("wonder land");
    TSSLConn conn(kTestSilenceMs);
    std::string host;
    int port = 0;
    ASSERT_EQ(OpenRelay(conn, host, port), 0) << ReadErrorLog();
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, relay.Port()) << "a tunnelled open leaves the relay's host and port";
    EXPECT_EQ(Exchange(conn, "login"), "RELAY:login");
    // A second exchange shows that the tunnel stays open after the first reply.
    EXPECT_EQ(Exchange(conn, "more"), "RELAY:more");
}

// The generator at the end replaces the numeric suffix of each test's name, giving for instance
// Schemes/SquidTunnelTest.TheRightCredentialsOpenTheTunnel/Digest. GoogleTest wants these names
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Schemes, SquidTunnelTest,
                         ::testing::Values(SchemeCase{SquidProxy::Scheme::Basic, "Basic"},
                                           SchemeCase{SquidProxy::Scheme::Digest, "Digest"},
                                           SchemeCase{SquidProxy::Scheme::Ntlm, "Ntlm"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SSLConnTest, WrongCredentialsFailEveryAttempt) {
    SquidProxy squid(SquidProxy::Scheme::Basic, "alice", "right");
    ASSERT_TRUE(squid.Ready());
    ProxyAddress.Set(squid.Address());
    ProxyUser.Set("alice");
    ProxyPassword.Set("wrong-secret");
    TSSLConn conn(kTestSilenceMs);
    std::string host;
    int port = 0;
    // Wrong credentials do not end the open early: every attempt is made, each leaves one 407
    // line, and only then does the code come back.
    EXPECT_EQ(OpenRelay(conn, host, port), code::HttpInvalidResponse);
    EXPECT_FALSE(conn.Connected());
    const std::string log = ReadErrorLog();
    EXPECT_EQ(CountOf(log, "[HTTP]Proxy Authentication Required (407)\r\n"), TSSLConn::kTunnelAttempts) << log;
    // The password must not leak into the log, whatever else a failed attempt writes there.
    EXPECT_EQ(log.find("wrong-secret"), std::string::npos);
}

TEST_F(SSLConnTest, ThePromptSuppliesCredentialsAfterA407) {
    SquidProxy squid(SquidProxy::Scheme::Digest, "alice", "right");
    ASSERT_TRUE(squid.Ready());
    ProxyAddress.Set(squid.Address());
    std::atomic<int> asked{0};
    std::string shown;
    // SetUp left user and password empty, so the credentials can only come from here. The test
    // expects a single question for the whole open, which means the first answer must be enough to
    // get through.
    SetProxyCredentialsPrompt([&](const std::string& proxy) {
        ++asked;
        shown = proxy;
        return std::optional<TProxyCredentials>(TProxyCredentials{"alice", "right"});
    });
    TSSLConn conn(kTestSilenceMs);
    std::string host;
    int port = 0;
    ASSERT_EQ(OpenRelay(conn, host, port), 0) << ReadErrorLog();
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(shown, squid.Address()) << "the prompt names the real proxy, not the loopback listener";
    EXPECT_EQ(Exchange(conn, "x"), "RELAY:x");
}

TEST_F(SSLConnTest, CancellingThePromptFailsTheAttempt) {
    SquidProxy squid(SquidProxy::Scheme::Basic, "alice", "right");
    ASSERT_TRUE(squid.Ready());
    ProxyAddress.Set(squid.Address());
    std::atomic<int> asked{0};
    SetProxyCredentialsPrompt([&](const std::string&) {
        ++asked;
        // An empty optional is how the prompt reports that the user cancelled. For the tunnel that
        // fails just the current attempt, so the next one asks again and the count reaches
        // kTunnelAttempts. The entry request treats a cancel differently: it raises at once, as
        // the last test in this file shows.
        return std::optional<TProxyCredentials>();
    });
    TSSLConn conn(kTestSilenceMs);
    std::string host;
    int port = 0;
    EXPECT_EQ(OpenRelay(conn, host, port), code::HttpInvalidResponse);
    EXPECT_FALSE(conn.Connected());
    EXPECT_EQ(asked.load(), TSSLConn::kTunnelAttempts);
    EXPECT_EQ(CountOf(ReadErrorLog(), "(The operation was cancelled by the user)"), TSSLConn::kTunnelAttempts);
}

// --- Negotiate: a realm of its own and squid's Kerberos helper ------------

bool WaitFor(const std::function<bool()>& done) {
    // Polls every 20 ms, at most 250 times, so for about 5 s. The condition is evaluated once more
    // for the result and thus runs at least twice even when it holds at once, so it must have no
    // side effects.
    for (int i = 0; i < 250 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
}

// The proxy is named "localhost", the host of its service principal: the
// ticket the client asks for is the one to HTTP/localhost.
class NegotiateTunnelTest : public SSLConnTest {
protected:
    // The realm is a member and already set up, or has failed, when this runs. Where it could not
    // be built the skip keeps the test body from running, so a machine without Kerberos reports
    // skipped tests and not failures.
    void SetUp() override {
        SSLConnTest::SetUp();
        if (!realm.Ready()) GTEST_SKIP() << "no Kerberos realm here: " << realm.Problem();
    }
    static void UseProxy(const SquidProxy& squid) { ProxyAddress.Set("localhost:" + std::to_string(squid.Port())); }
    // Whether squid logged a tunnel for this user (it logs one when it ends).
    static bool TunnelLoggedFor(const SquidProxy& squid, const std::string& user) {
        // Waits only for the tunnel's line to appear, then looks for the user. The spaces around
        // the name make it match a whole field, so "bob" is not found inside a longer name. The
        // caller has to close its connection first, because the line is written when the tunnel
        // ends.
        return WaitFor([&] { return squid.AccessLog().find("TCP_TUNNEL/200") != std::string::npos; }) &&
               squid.AccessLog().find(" " + user + " ") != std::string::npos;
    }

    test::KerberosRealm realm;
};

TEST_F(NegotiateTunnelTest, TheUsersTicketOpensTheTunnelWithoutAPrompt) {
    ASSERT_TRUE(realm.GetTicket()) << "kinit with the user's keytab failed";
    SquidProxy squid(realm.Service());
    ASSERT_TRUE(squid.Ready());
    UseProxy(squid);
    std::atomic<int> asked{0};
    // If the ticket were not used, this would count the question and cancel it, so the open would
    // fail as well as the count.
    SetProxyCredentialsPrompt([&](const std::string&) {
        ++asked;
        return std::optional<TProxyCredentials>();
    });
    {
        // The connection lives in a block of its own because the check of squid's access log
        // further down needs the tunnel to have ended.
        TSSLConn conn(kTestSilenceMs);
        std::string host;
        int port = 0;
        ASSERT_EQ(OpenRelay(conn, host, port), 0) << ReadErrorLog() << squid.AccessLog();
        EXPECT_EQ(Exchange(conn, "login"), "RELAY:login");
    }
    EXPECT_EQ(asked.load(), 0);
    EXPECT_EQ(ReadErrorLog(), "");
    EXPECT_TRUE(TunnelLoggedFor(squid, realm.UserPrincipal())) << squid.AccessLog();
}

// A proxy that offers Basic beside Negotiate: the ticket serves a user
// without an account, the account serves a user without a ticket.
TEST_F(NegotiateTunnelTest, WhoPassesAProxyThatAlsoOffersBasic) {
    // One row says what the user has, a ticket or an account, and under which name squid should
    // log the tunnel.
    struct Case {
        bool ticket;
        const char* user;
        const char* password;
        std::string passedAs;  // empty: refused
    };
    // The first row has only a ticket and passes as the Kerberos principal, the second has only
    // the account and passes as "bob". The third has a wrong password and the fourth has nothing
    // at all, so both are refused in every attempt.
    const Case cases[] = {
        {true, "", "", realm.UserPrincipal()},
        {false, "bob", "basic-pw", "bob"},
        {false, "bob", "wrong", ""},
        {false, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ticket ? "ticket" : "no ticket") + ", account \"" + c.user + "\"");
        ClearErrorLog();
        if (c.ticket) {
            ASSERT_TRUE(realm.GetTicket());
        } else {
            // The realm is shared by all rows. Without this the ticket from the first row would
            // still be there and could open the tunnel for the rows that are meant to have none.
            realm.DropTicket();
        }
        SquidProxy squid(realm.Service(), "bob", "basic-pw");
        ASSERT_TRUE(squid.Ready());
        UseProxy(squid);
        ProxyUser.Set(c.user);
        ProxyPassword.Set(c.password);
        TSSLConn conn(kTestSilenceMs);
        std::string host;
        int port = 0;
        const int opened = OpenRelay(conn, host, port);
        if (c.passedAs.empty()) {
            EXPECT_EQ(opened, code::HttpInvalidResponse);
            EXPECT_EQ(CountOf(ReadErrorLog(), "(407)"), TSSLConn::kTunnelAttempts) << ReadErrorLog();
            continue;
        }
        ASSERT_EQ(opened, 0) << ReadErrorLog() << squid.AccessLog();
        EXPECT_EQ(Exchange(conn, "x"), "RELAY:x");
        // Ends the tunnel now, since squid logs it only then and the next line waits for that
        // entry.
        conn.Close();
        EXPECT_TRUE(TunnelLoggedFor(squid, c.passedAs)) << squid.AccessLog();
    }
}

// --- Abandoning an open ----------------------------------------------------

// An open that waits for a host that never answers its SYN (the relay, the
// proxy, the system proxy that carries the entry request) ends at once when
// opens are abandoned, without an error line.
TEST_F(SSLConnTest, AbandoningEndsAnOpenWhereverItWaits) {
    test::SilentHost silent;
    ASSERT_NE(silent.Port(), 0);
    const std::string silentAt = "127.0.0.1:" + std::to_string(silent.Port());
    struct Case {
        const char* name;
        std::function<void()> configure;
    };
    // The three rows put the silent host in each place an open can wait: as the relay itself, as
    // the configured proxy, and as the system proxy. For the last, port 80 is what makes the relay
    // an entry server that is asked over HTTP first.
    const Case cases[] = {
        {"relay", [&] { RelayPort = silent.Port(); }},
        {"proxy", [&] { ProxyAddress.Set(silentAt); }},
        {"entry request",
         [&] {
             ::setenv("http_proxy", ("http://" + silentAt).c_str(), 1);
             RelayHost.Set("entry.example");
             RelayPort = 80;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the row before. Otherwise the proxy address set by the second row would still be
        // in force in the third, and the entry request would not go through the environment's
        // proxy.
        SetUp();
        c.configure();
        TSSLConn conn;  // the product's own limits: a minute for the HTTP client
        // The thread uses conn by reference. The future is declared after conn and so is destroyed
        // before it, and the destructor of a future from std::async waits for the thread, so conn
        // outlives the open even when an assertion leaves the loop early.
        auto opened = std::async(std::launch::async, [&] {
            std::string host;
            int port = 0;
            return OpenRelay(conn, host, port);
        });
        // The open must already be waiting when it is abandoned. Abandoning earlier would only
        // test that a later open is refused.
        ASSERT_TRUE(WaitFor([&] { return silent.SomeoneWaits(); }));
        conn.AbandonOpens();
        // Ten seconds is well below the HTTP client's limit of a minute, so an open that merely
        // ran into its own time-out would not pass.
        ASSERT_EQ(opened.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(opened.get(), code::WsaInterrupted);
        EXPECT_EQ(ReadErrorLog(), "");
    }
}

// --- Proxies that misbehave ------------------------------------------------

// A proxy that reads the CONNECT head, then follows the script.
LoopbackServer::Script AfterConnect(std::function<void(int)> then) {
    // Nagle's algorithm is switched off so that small pieces leave as they are written and are not
    // merged into one segment. A request that does not begin with CONNECT ends the script without
    // running what follows.
    return [then](int client) {
        int on = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (LoopbackServer::ReadHead(client).rfind("CONNECT ", 0) != 0) return;
        then(client);
    };
}

TEST_F(SSLConnTest, AProxyThatRefusesEveryConnectGetsThreeAttempts) {
    LoopbackServer proxy(AfterConnect([](int client) {
        LoopbackServer::SendAll(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        LoopbackServer::WaitClosed(client);
    }));
    ProxyAddress.Set("127.0.0.1:" + std::to_string(proxy.Port()));
    TSSLConn conn(kTestSilenceMs);
    std::string host;
    int port = 0;
    EXPECT_EQ(OpenRelay(conn, host, port), code::HttpInvalidResponse);
    // Each attempt makes a connection of its own, so the proxy sees three. The total line count
    // below also shows that nothing was logged besides the three 403 lines.
    EXPECT_EQ(proxy.Accepted(), 3);
    const std::string log = ReadErrorLog();
    EXPECT_EQ(CountOf(log, "[HTTP]Forbidden (403)\r\n"), 3) << log;
    EXPECT_EQ(ErrorLogLineCount(), 3) << log;
}

// A proxy that answers 200 in the given pieces, then relays to the test's relay.
LoopbackServer::Script TunnelAnswering(std::vector<std::string> pieces) {
    // The pieces are captured by value because the script runs after this function has returned.
    return AfterConnect([pieces](int client) {
        for (const std::string& piece : pieces) {
            LoopbackServer::SendAll(client, piece);
            // Lets the listener read each piece on its own.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        RelayScript()(client);
    });
}

TEST_F(SSLConnTest, A200InPiecesIsAcceptedAndNoRelayByteIsLost) {
    // In the second row the first piece ends with the status line's CR LF, which does not yet
    // close the head: the open may succeed only once the blank line has arrived. The third row
    // tests leniency towards an empty line before the status line, a lower-case protocol name and
    // several spaces.
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
    } cases[] = {
        {"one read", {"HTTP/1.0 200 Connection established\r\n\r\n"}},
        {"two reads", {"HTTP/1.1 200 Connection established\r\n", "Via: test\r\n\r\n"}},
        {"leading CR LF, spaces", {"\r\nhttp/1.1   200 OK\r\n\r\n"}},
    };
    for (const Case& c : cases) {
        LoopbackServer proxy(TunnelAnswering(c.pieces));
        ProxyAddress.Set("127.0.0.1:" + std::to_string(proxy.Port()));
        TSSLConn conn(kTestSilenceMs);
        std::string host;
        int port = 0;
        ASSERT_EQ(OpenRelay(conn, host, port), 0) << c.name << ReadErrorLog();
        // One connection means that the first attempt succeeded. A split head that was taken for a
        // failure would still pass on a retry, if a lucky one, and show up here as a higher count.
        EXPECT_EQ(proxy.Accepted(), 1) << c.name;
        // The relay's first byte is the first byte Receive returns.
        EXPECT_EQ(Exchange(conn, "first"), "RELAY:first") << c.name;
        EXPECT_EQ(Exchange(conn, "second"), "RELAY:second") << c.name;
    }
    EXPECT_EQ(ReadErrorLog(), "");
}

TEST_F(SSLConnTest, TunnelFailuresOfTheProxyAreLoggedAndEveryAttemptFails) {
    struct Case {
        const char* name;
        LoopbackServer::Script script;
        const char* line;
        // Rows that leave this out get the long wait, so a slow machine cannot turn their failure
        // into a time-out. Only the silent proxy sets the short one.
        int silenceMs = kTestSilenceMs;
    } cases[] = {
        {"a byte after the header block", AfterConnect([](int client) {
             // The X follows the blank line directly, before the client has sent anything. It is
             // treated as a failed connect and not kept as the relay's first byte.
             LoopbackServer::SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\nX");
             LoopbackServer::WaitClosed(client);
         }),
         "[TSSLConn]Data Error on Connect("},
        {"silence", AfterConnect([](int client) { LoopbackServer::WaitClosed(client); }), "[TSSLConn](Connect timeout)",
         kShortSilenceMs},
        {"closed inside the 200 head",
         AfterConnect([](int client) { LoopbackServer::SendAll(client, "HTTP/1.1 200 Connection established\r\n"); }),
         "[TSSLConn]On building connection(Connection closed)"},
    };
    for (const Case& c : cases) {
        ClearErrorLog();
        LoopbackServer proxy(c.script);
        ProxyAddress.Set("127.0.0.1:" + std::to_string(proxy.Port()));
        TSSLConn conn(c.silenceMs);
        std::string host;
        int port = 0;
        // The listener gave up and dropped the HTTP client, whose failure is
        // then the expected one: the attempt ends without a code of its own.
        EXPECT_EQ(OpenRelay(conn, host, port), -1) << c.name;
        EXPECT_FALSE(conn.Connected()) << c.name;
        EXPECT_EQ(proxy.Accepted(), 3) << c.name;
        const std::string log = ReadErrorLog();
        EXPECT_EQ(CountOf(log, c.line), 3) << c.name << "\n" << log;
        EXPECT_EQ(ErrorLogLineCount(), 3) << c.name << "\n" << log;
    }
}

TEST_F(SSLConnTest, AProxyAddressWithoutAValidPortFailsEachAttempt) {
    // The three addresses have a port that is not a number, an empty port, and one above the
    // highest possible port, 65535.
    for (const char* address : {"127.0.0.1:http", "127.0.0.1:", "127.0.0.1:70000"}) {
        ClearErrorLog();
        ProxyAddress.Set(address);
        TSSLConn conn(kTestSilenceMs);
        std::string host;
        int port = 0;
        EXPECT_EQ(OpenRelay(conn, host, port), -1) << address;
        EXPECT_EQ(CountOf(ReadErrorLog(), "Invalid proxy port"), 3) << address << ReadErrorLog();
    }
}

TEST_F(SSLConnTest, AProxyThatCannotBeReachedFailsEachAttempt) {
    // Starting and stopping a listener yields a port on which nothing listens any more, so
    // connecting to the proxy fails.
    LoopbackServer gone([](int) {});
    const int port = gone.Port();
    gone.Stop();
    ProxyAddress.Set("127.0.0.1:" + std::to_string(port));
    TSSLConn conn(kTestSilenceMs);
    std::string host;
    int relayPort = 0;
    EXPECT_NE(OpenRelay(conn, host, relayPort), 0);
    EXPECT_FALSE(conn.Connected());
}

// --- The entry server of a port-80 relay entry ----------------------------

// The entry server is reached through a system proxy named by the
// environment (the test cannot listen on port 80): the stand-in answers the
// proxied GET itself, by the host it asks for.
class EntryServerTest : public SSLConnTest {
protected:
    void UseEntry(LoopbackServer& entry) {
        ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(entry.Port())).c_str(), 1);
        RelayHost.Set("entry.example");
        RelayPort = 80;
        RelayPath.Set("/relay.htm?provider=Brindle&user=a@b.c");
    }
    // Guards what the server scripts record. The tests read the records without it, but only after
    // they have stopped the server.
    std::mutex lock;
    std::vector<std::string> requests;

    LoopbackServer::Script Answering(std::function<std::string(const std::string&)> answer) {
        // Each connection gets one answer and the script then ends, so every further request comes
        // over a new connection. The answer function receives the request line without its CR LF.
        return [this, answer](int client) {
            std::string head = LoopbackServer::ReadHead(client);
            std::string line = head.substr(0, head.find("\r\n"));
            {
                std::lock_guard<std::mutex> guard(lock);
                requests.push_back(line);
            }
            LoopbackServer::SendAll(client, answer(line));
        };
    }
};

TEST_F(EntryServerTest, ARedirectChainLeadsToTheRelay) {
    const std::string relayAt = "http://127.0.0.1:" + std::to_string(relay.Port()) + "/ignored";
    LoopbackServer entry(Answering([&](const std::string& line) {
        // The first host is sent on to second.example. A request for any other host falls through
        // to the redirect that names the real relay.
        if (line.find("//entry.example/") != std::string::npos)
            return std::string("HTTP/1.1 302 Found\r\nLocation: http://second.example/x\r\nContent-Length: 0\r\n\r\n");
        return "HTTP/1.1 301 Moved Permanently\r\nLocation: " + relayAt + "\r\nContent-Length: 0\r\n\r\n";
    }));
    UseEntry(entry);
    TSSLConn conn(kTestSilenceMs);
    std::string host;
    int port = 0;
    ASSERT_EQ(OpenRelay(conn, host, port), 0) << ReadErrorLog();
    // The redirect's target replaces the configured relay, so these settings no longer hold
    // entry.example and port 80 after the open.
    EXPECT_EQ(RelayHost.Get(), "127.0.0.1");
    EXPECT_EQ(RelayPort.load(), relay.Port());
    EXPECT_EQ(Exchange(conn, "hi"), "RELAY:hi");
    entry.Stop();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "GET http://entry.example/relay.htm?provider=Brindle&user=a@b.c HTTP/1.1");
    EXPECT_EQ(requests[1], "GET http://second.example/relay.htm?provider=Brindle&user=a@b.c HTTP/1.1");
}

TEST_F(EntryServerTest, AnEntryThatAnswersWithAnErrorRaisesItsStatus) {
    LoopbackServer entry(Answering(
        [](const std::string&) { return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"); }));
    UseEntry(entry);
    TSSLConn conn(kTestSilenceMs);
    std::string host;
    int port = 0;
    try {
        OpenRelay(conn, host, port);
        // An open that returned normally would skip the handler and its checks, so reaching this
        // point has to count as a failure.
        FAIL() << "no exception";
    } catch (const ECodeException& e) {
        EXPECT_EQ(e.Code(), 0);
        const std::string line = e.what();
        EXPECT_NE(line.find("[HTTP]Not Found (404)"), std::string::npos) << line;
        // The exception carries the same text that was logged last.
        EXPECT_EQ(line, ReadLastError());
    }
    EXPECT_FALSE(conn.Connected());
}

TEST_F(EntryServerTest, AnEntryThatRedirectsForeverIsGivenUp) {
    LoopbackServer entry(Answering([](const std::string&) {
        return std::string("HTTP/1.1 302 Found\r\nLocation: http://entry.example/\r\nContent-Length: 0\r\n\r\n");
    }));
    UseEntry(entry);
    TSSLConn conn(kTestSilenceMs);
    std::string host;
    int port = 0;
    EXPECT_THROW(OpenRelay(conn, host, port), ECodeException);
    EXPECT_NE(ReadLastError().find("[HTTP]Too many redirects"), std::string::npos);
    EXPECT_LE(entry.Accepted(), 12);
}

// With a proxy of its own the entry server is asked through that proxy, with
// the proxy credentials; the same proxy then carries the tunnel.
TEST_F(EntryServerTest, AnExplicitProxyCarriesTheEntryRequestWithItsCredentials) {
    const std::string authorised = "Proxy-Authorization: Basic Ym9iOnMzY3JldA==";  // bob:s3cret
    std::vector<std::string> heads;
    // Unlike the scripts from Answering, this one keeps reading requests on the same connection,
    // so a client may repeat its request there after a 407. An empty head ends it.
    LoopbackServer proxy([&](int client) {
        for (;;) {
            std::string head = LoopbackServer::ReadHead(client);
            if (head.empty()) return;
            {
                std::lock_guard<std::mutex> guard(lock);
                heads.push_back(head);
            }
            // The credentials are checked before the kind of request, so the GET and the CONNECT
            // both need them.
            if (head.find(authorised) == std::string::npos) {
                LoopbackServer::SendAll(client,
                                        "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                        "Proxy-Authenticate: Basic realm=\"t\"\r\nContent-Length: 0\r\n\r\n");
            } else if (head.rfind("GET ", 0) == 0) {
                LoopbackServer::SendAll(client,
                                        "HTTP/1.1 302 Found\r\nLocation: http://relay.example:443/\r\n"
                                        "Content-Length: 0\r\n\r\n");
            } else {
                LoopbackServer::SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
                // After the 200 the connection carries relay bytes and no more HTTP, so the relay
                // script takes over until the client leaves.
                RelayScript()(client);
                return;
            }
        }
    });
    RelayHost.Set("entry.example");
    RelayPort = 80;
    RelayPath.Set("/relay.htm");
    ProxyAddress.Set("127.0.0.1:" + std::to_string(proxy.Port()));
    ProxyUser.Set("bob");
    ProxyPassword.Set("s3cret");
    TSSLConn conn(kTestSilenceMs);
    std::string host;
    int port = 0;
    ASSERT_EQ(OpenRelay(conn, host, port), 0) << ReadErrorLog();
    EXPECT_EQ(host, "relay.example");
    EXPECT_EQ(port, 443);
    EXPECT_EQ(Exchange(conn, "hello"), "RELAY:hello");
    proxy.Stop();
    // Three is the least that can happen: a GET that is refused, the GET repeated with
    // credentials, and the CONNECT. A CONNECT that was first sent without credentials would add a
    // fourth.
    ASSERT_GE(heads.size(), 3u);
    EXPECT_EQ(heads.front().rfind("GET http://entry.example/relay.htm HTTP/1.1\r\n", 0), 0u) << heads.front();
    EXPECT_EQ(heads.back().rfind("CONNECT relay.example:443 HTTP/1.1\r\n", 0), 0u) << heads.back();
    EXPECT_NE(heads.back().find(authorised), std::string::npos);
    EXPECT_EQ(ReadErrorLog(), "");
}

TEST_F(EntryServerTest, CancellingThePromptOfTheEntryRequestRaises1223) {
    LoopbackServer proxy(Answering([](const std::string&) {
        return std::string(
            "HTTP/1.1 407 Proxy Authentication Required\r\n"
            "Proxy-Authenticate: Basic realm=\"t\"\r\nContent-Length: 0\r\n\r\n");
    }));
    UseEntry(proxy);
    SetProxyCredentialsPrompt([](const std::string&) { return std::optional<TProxyCredentials>(); });
    TSSLConn conn(kTestSilenceMs);
    std::string host;
    int port = 0;
    try {
        OpenRelay(conn, host, port);
        FAIL() << "no exception";
    } catch (const ECodeException& e) {
        EXPECT_EQ(e.Code(), code::Cancelled);
    }
    // The cancel is final here: no second connection is made, whereas a cancelled tunnel attempt
    // is followed by the next one.
    EXPECT_EQ(proxy.Accepted(), 1);
}

}  // namespace
}  // namespace tarnwix
