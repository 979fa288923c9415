// The channel on the event loop to our real relay over TLS: pinned and
// trusted certificates, the refusals, a relay that speaks the other language,
// the proxy tunnel, session resumption, and what a listener on the wire can
// read of a login. Then the loop's TLS byte path (the relay stream and the
// session on it) against a peer that does what our relay never does: stop
// reading for a while, or send a broken record.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "LocalClient.h"
#include "ChannelHarness.h"
#include "RelayProcess.h"
#include "ScriptedRelay.h"
#include "channel/ClientChannel.h"
#include "channel/RelaySession.h"
#include "channel/RelayStream.h"
#include "common/Defaults.h"
#include "common/ErrorLog.h"
#include "common/MessageTable.h"
#include "common/TextHelpers.h"
#include "conn/RelaySettings.h"
#include "conn/SSLConn.h"
#include "conn/TlsStream.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/SilentForwarder.h"
#include "tests/support/SquidProxy.h"

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::size_t BulkBytes = 8u << 20;
#else
constexpr std::size_t BulkBytes = 100u << 20;
#endif

namespace tarnwix {
namespace {

using namespace std::chrono_literals;
using test::PatternByte;
using test::TRelayCertificate;
using test::TRelayProcess;
using test::TTargetServer;

// The address of the entry server that a test runs on port 80, one per process.
std::string EntryAddress() { return "127.78." + std::to_string(::getpid() % 250) + ".1"; }

// The certificates of the whole suite. The trusted one stands in for a
// certificate from an authority the system trusts: the process's trust store
// (SSL_CERT_FILE) holds it, set before the first TLS connection.
struct TCertificates {
    TRelayCertificate trusted{{"127.0.0.1", "localhost"}};
    TRelayCertificate otherName{{"relay.other.example"}};
    TRelayCertificate untrusted{{"127.0.0.1"}};
    // An attacker's relay: the system trusts its certificate, for its own name.
    TRelayCertificate attacker{{"localhost"}};
    // A relay behind the entry server: its certificate names the entry.
    TRelayCertificate behindEntry{{EntryAddress()}};
    std::string trustFile;
};

TCertificates& Certificates() {
    static TCertificates* certificates = [] {
        auto* c = new TCertificates;
        c->trustFile = c->trusted.directory + "/trust.pem";
        const std::string command = "cat '" + c->trusted.certFile + "' '" + c->otherName.certFile + "' '" +
                                    c->attacker.certFile + "' '" + c->behindEntry.certFile + "' > '" +
                                    c->trustFile + "'";
        if (std::system(command.c_str()) != 0) std::abort();
        ::setenv("SSL_CERT_FILE", c->trustFile.c_str(), 1);
        return c;
    }();
    return *certificates;
}

void UseRelay(int port, TRelayTls tls, const std::string& host = "127.0.0.1") {
    RelayHost.Set(host);
    RelayPort = port;
    RelayPath.Set("");
    RelayTls.Set(std::move(tls));
    ProxyAddress.Set(":");
    ProxyUser.Set("");
}

TRelayTls Pinned(const std::string& pin) { return TRelayTls{true, pin}; }
const TRelayTls Trusted{true, ""};

using test::TLoopThread;

class ChannelTlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TRelayProcess::Available()) GTEST_SKIP() << "tarnwix-relay is not built";
        Certificates();
        InstallDefaults();
        ChooseMessageLanguage(LanguageEnglishUS);
        ClearErrorLog();
    }
    std::size_t EchoThrough(TClientChannel& channel, int echoPort, std::size_t bytes) {
        return test::EchoThrough(channel, m_loop.Loop(), echoPort, bytes);
    }
    // Declared first: the channels and clients of a test end before the loop.
    TLoopThread m_loop;
};

TEST_F(ChannelTlsTest, APinnedRelayCarriesBulkDataByteExact) {
    TRelayProcess relay(Certificates().untrusted);
    UseRelay(relay.Port(), Pinned(Certificates().untrusted.pin));
    TTargetServer echo(TTargetServer::Kind::Echo);
    TClientChannel channel(m_loop.Loop());
    channel.SetAccount("tls@example.org", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive()) << ReadErrorLog();
    const auto info = channel.TlsInfo();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->pinChecked);
    EXPECT_EQ(info->keyPin, Certificates().untrusted.pin);
    EXPECT_EQ(info->version, "TLSv1.3");
    EXPECT_EQ(EchoThrough(channel, echo.Port(), BulkBytes), BulkBytes);
    channel.Activate(false);
    EXPECT_EQ(ErrorLogLineCount(), 0) << ReadErrorLog();
}

TEST_F(ChannelTlsTest, ATrustedCertificateForTheRelaysNameNeedsNoPin) {
    TRelayProcess relay(Certificates().trusted);
    TTargetServer echo(TTargetServer::Kind::Echo);
    for (const char* host : {"127.0.0.1", "localhost"}) {
        UseRelay(relay.Port(), Trusted, host);
        TClientChannel channel(m_loop.Loop());
        channel.SetAccount("tls@example.org", "");
        channel.Activate(true);
        ASSERT_TRUE(channel.IsActive()) << host << ": " << ReadErrorLog();
        EXPECT_FALSE(channel.TlsInfo()->pinChecked);
        EXPECT_EQ(EchoThrough(channel, echo.Port(), 1 << 20), 1u << 20);
        channel.Activate(false);
    }
}

// Each refusal ends the start with one error line: the relay's address, what
// the check found, and the code's own text.
TEST_F(ChannelTlsTest, ARelayThatFailsTheCheckIsRefusedWithItsCodeAndText) {
    const std::string wrongPin = Certificates().trusted.pin;
    struct Case {
        const char* what;
        const TRelayCertificate* certificate;  // null: a plain relay
        TRelayTls tls;
        int code;
        const char* text;
    } cases[] = {
        {"wrong pin", &Certificates().untrusted, Pinned(wrongPin), code::TlsPinMismatch,
         "does not match the pinned key"},
        {"malformed pin", &Certificates().untrusted, Pinned("not-a-pin"), code::TlsPinMismatch,
         "does not match the pinned key"},
        {"another name", &Certificates().otherName, Trusted, code::TlsNameMismatch, "is for another name"},
        {"not trusted", &Certificates().untrusted, Trusted, code::TlsNotTrusted, "is not trusted"},
        {"plain relay", nullptr, Pinned(Certificates().untrusted.pin), code::TlsHandshakeFailed,
         "closed the connection during the TLS handshake"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearErrorLog();
        std::unique_ptr<TRelayProcess> relay =
            c.certificate ? std::make_unique<TRelayProcess>(*c.certificate) : std::make_unique<TRelayProcess>();
        UseRelay(relay->Port(), c.tls);
        TClientChannel channel(m_loop.Loop());
        channel.SetAccount("tls@example.org", "secret");
        channel.Activate(true);
        EXPECT_FALSE(channel.IsActive());
        EXPECT_EQ(ErrorLogLineCount(), 1) << ReadErrorLog();
        const std::string line = ReadLastError();
        EXPECT_NE(line.find("relay 127.0.0.1:" + std::to_string(relay->Port())), std::string::npos) << line;
        EXPECT_NE(line.find(c.text), std::string::npos) << line;
        EXPECT_EQ(CodeMessage(c.code).empty(), false);
        EXPECT_NE(line.find(CodeMessage(c.code)), std::string::npos) << line;
    }
}

// A server that answers whatever comes with plain text, as a web server on
// the relay's address would.
TEST_F(ChannelTlsTest, APeerThatAnswersTlsWithPlainBytesIsRefused) {
    test::LoopbackListener listener;
    std::thread server([&] {
        const int peer = listener.Accept();
        char buffer[1024];
        if (::recv(peer, buffer, sizeof buffer, 0) > 0) {
            const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
            ::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        ::recv(peer, buffer, sizeof buffer, 0);
        ::close(peer);
    });
    UseRelay(listener.Port(), Pinned(Certificates().untrusted.pin));
    TClientChannel channel(m_loop.Loop());
    channel.SetAccount("tls@example.org", "");
    channel.Activate(true);
    server.join();
    EXPECT_FALSE(channel.IsActive());
    EXPECT_EQ(ErrorLogLineCount(), 1) << ReadErrorLog();
    EXPECT_NE(ReadLastError().find("does not answer in TLS"), std::string::npos) << ReadLastError();
}

// A relay that takes the connection and never answers the handshake: a stop,
// or abandoned opens (the program is quitting), ends the wait at once, not
// after the handshake's limit.
TEST_F(ChannelTlsTest, AStopEndsAHandshakeThatWaits) {
    for (const bool abandon : {false, true}) {
        SCOPED_TRACE(abandon ? "abandoned opens" : "a stop");
        test::LoopbackListener silent;
        UseRelay(silent.Port(), Pinned(Certificates().untrusted.pin));
        TClientChannel channel(m_loop.Loop());
        channel.SetAccount("tls@example.org", "");
        std::thread stop([&] {
            std::this_thread::sleep_for(300ms);
            if (abandon) {
                channel.AbandonOpens();
            } else {
                channel.Activate(false);
            }
        });
        const auto start = std::chrono::steady_clock::now();
        channel.Activate(true);
        stop.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_FALSE(channel.IsActive());
        EXPECT_EQ(channel.PeerAddress(), "");
    }
}

TEST_F(ChannelTlsTest, APlainEntryForATlsRelayFailsCleanly) {
    TRelayProcess relay(Certificates().untrusted, {"--login-timeout", "3000"});
    UseRelay(relay.Port(), TRelayTls{});
    TClientChannel channel(m_loop.Loop());
    channel.SetAccount("tls@example.org", "");
    channel.Activate(true);
    EXPECT_FALSE(channel.IsActive());
    EXPECT_EQ(ErrorLogLineCount(), 1) << ReadErrorLog();
}

// However a connection ended, the next one resumes its TLS session: the
// client's own close sends a TLS close, a cut path ends it without one.
TEST_F(ChannelTlsTest, AReconnectResumesTheSession) {
    TRelayProcess relay(Certificates().untrusted);
    test::SilentForwarder path(relay.Port());
    UseRelay(path.Port(), Pinned(Certificates().untrusted.pin));
    TTargetServer echo(TTargetServer::Kind::Echo);
    TClientChannel channel(m_loop.Loop());
    channel.SetAccount("resume@example.org", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
    // The session ticket comes after the handshake, with the first bytes read.
    EXPECT_EQ(EchoThrough(channel, echo.Port(), 4096), 4096u);

    // The client's own close: the stop's logout ends with a TLS close.
    channel.Activate(false);
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
    EXPECT_EQ(EchoThrough(channel, echo.Port(), 4096), 4096u);
    auto info = channel.TlsInfo();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->resumed) << "after the client's close";
    EXPECT_TRUE(info->pinChecked);

    path.Cut();
    // The channel finds the end on its own and connects again.
    ASSERT_TRUE(test::WaitUntil([&] { return path.Accepted() >= 3 && channel.TlsInfo().has_value(); }, 20000));
    EXPECT_EQ(EchoThrough(channel, echo.Port(), 4096), 4096u);
    info = channel.TlsInfo();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->resumed) << "after a cut path";
}

TEST_F(ChannelTlsTest, ATlsRelayWorksThroughTheProxyTunnel) {
    TRelayProcess relay(Certificates().untrusted);
    test::SquidProxy squid(test::SquidProxy::Scheme::Basic, "alice", "wonder land");
    UseRelay(relay.Port(), Pinned(Certificates().untrusted.pin));
    ProxyAddress.Set(squid.Address());
    ProxyUser.Set("alice");
    ProxyPassword.Set("wonder land");
    TTargetServer echo(TTargetServer::Kind::Echo);
    TClientChannel channel(m_loop.Loop());
    channel.SetAccount("tunnel@example.org", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive()) << ReadErrorLog();
    EXPECT_TRUE(channel.TlsInfo()->pinChecked);
    EXPECT_EQ(EchoThrough(channel, echo.Port(), 4u << 20), 4u << 20);
}

// A login's redirect to an https address reaches that relay with TLS (here
// with the trust store); one from a pinned relay keeps the pin for it.
TEST_F(ChannelTlsTest, ALoginRedirectToHttpsSpeaksTls) {
    TRelayProcess target(Certificates().trusted);
    const std::vector<std::string> redirect{"--redirect",
                                            "https://127.0.0.1:" + std::to_string(target.Port()) + "/"};
    {
        TRelayProcess plain(0, {}, redirect);
        UseRelay(plain.Port(), TRelayTls{});
        TClientChannel channel(m_loop.Loop());
        channel.SetAccount("redirect@example.org", "");
        channel.Activate(true);
        ASSERT_TRUE(channel.IsActive()) << ReadErrorLog();
        ASSERT_TRUE(channel.TlsInfo());
        EXPECT_FALSE(channel.TlsInfo()->pinChecked);
        channel.Activate(false);
    }
    {
        ClearErrorLog();
        TRelayProcess pinned(Certificates().untrusted, redirect);
        UseRelay(pinned.Port(), Pinned(Certificates().untrusted.pin));
        TClientChannel channel(m_loop.Loop());
        channel.SetAccount("redirect@example.org", "");
        channel.Activate(true);
        EXPECT_FALSE(channel.IsActive());
        EXPECT_NE(ReadLastError().find("relay 127.0.0.1:" + std::to_string(target.Port())), std::string::npos)
            << ReadErrorLog();
        EXPECT_NE(ReadLastError().find(CodeMessage(code::TlsPinMismatch)), std::string::npos) << ReadErrorLog();
    }
}

// An entry server whose relays speak TLS names them with https://; the
// client then reaches the relay with TLS although the entry says nothing of it.
// The page is plain, so the relay proves the entry's name, not its own.
TEST_F(ChannelTlsTest, AnEntryServersRedirectToHttpsSpeaksTls) {
    const std::string entry = EntryAddress();
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(80);
        ::inet_pton(AF_INET, entry.c_str(), &a.sin_addr);
        const bool bindable = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (!bindable) GTEST_SKIP() << "port 80 cannot be bound here";
    }
    TRelayProcess relay(Certificates().behindEntry);
    TRelayProcess entryServer(0, {},
                              {"--entry", entry + ":80", "--entry-relay", "127.0.0.1:" + std::to_string(relay.Port()),
                               "--entry-tls"});
    UseRelay(80, TRelayTls{}, entry);
    RelayPath.Set("enter.asp?provider=x&user=entry@example.org");
    TClientChannel channel(m_loop.Loop());
    channel.SetAccount("entry@example.org", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive()) << ReadErrorLog();
    ASSERT_TRUE(channel.TlsInfo());
    EXPECT_EQ(RelayTls.Get(), Trusted);
    EXPECT_EQ(RelayPort.load(), relay.Port());
}

// An attacker on the path answers a plain step with a redirect to a relay of
// their own, which shows a certificate the system trusts for the attacker's
// own name. Neither the entry server's page (plain HTTP) nor a login over a
// plain channel may choose that name: the relay gets no login, and the
// client says why in one line.
TEST_F(ChannelTlsTest, APlainRedirectCannotNameATlsRelayThatGetsTheLogin) {
    TRelayProcess attacker(Certificates().attacker);
    const std::string attackerUrl = "https://localhost:" + std::to_string(attacker.Port()) + "/";
    // The page of an entry server that asks for TLS without a pin, reached
    // through the system's proxy (the environment names it), which answers it.
    test::LoopbackServer forgedPage([&](int client) {
        test::LoopbackServer::ReadHead(client);
        test::LoopbackServer::SendAll(client, "HTTP/1.1 302 Found\r\nLocation: " + attackerUrl +
                                                  "\r\nContent-Length: 0\r\n\r\n");
    });
    TRelayProcess plainRelay(0, {}, {"--redirect", attackerUrl});
    struct Case {
        const char* name;
        std::function<void()> use;
    } cases[] = {
        {"the entry server's plain page",
         [&] {
             UseRelay(80, Trusted, "entry.example");
             RelayPath.Set("/enter.asp?provider=x&user=victim@example.org");
             ProxyAddress.Set("");
             ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(forgedPage.Port())).c_str(), 1);
         }},
        {"a login over a plain channel", [&] { UseRelay(plainRelay.Port(), TRelayTls{}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearErrorLog();
        c.use();
        TClientChannel channel(m_loop.Loop());
        channel.SetAccount("victim@example.org", "victims-password");
        channel.Activate(true);
        ::unsetenv("http_proxy");
        EXPECT_FALSE(channel.IsActive()) << "logged in at the attacker's relay";
        const std::string log = ReadErrorLog();
        std::size_t lines = 0;
        for (std::size_t at = 0; (at = log.find("named by a plain redirect", at)) != std::string::npos; ++at) ++lines;
        EXPECT_EQ(lines, 1u) << log;
        EXPECT_NE(log.find("localhost:" + std::to_string(attacker.Port())), std::string::npos) << log;
        channel.Activate(false);
    }
}

// A TCP relay between the channel and the relay that keeps every byte.
class TRecordingForwarder {
public:
    explicit TRecordingForwarder(int targetPort) : m_targetPort(targetPort) {
        m_thread = std::thread([this] { Run(); });
    }
    ~TRecordingForwarder() {
        m_stop = true;
        ::shutdown(m_listener.Fd(), SHUT_RDWR);
        m_thread.join();
    }
    int Port() const { return m_listener.Port(); }
    std::string Recorded() {
        std::lock_guard lock(m_lock);
        return m_recorded;
    }

private:
    void Run() {
        const int client = ::accept(m_listener.Fd(), nullptr, nullptr);
        if (client < 0) return;
        const int relay = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(m_targetPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(relay, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            char buffer[65536];
            while (!m_stop) {
                pollfd fds[2] = {{client, POLLIN, 0}, {relay, POLLIN, 0}};
                if (::poll(fds, 2, 200) < 0) break;
                bool ended = false;
                for (int i = 0; i < 2 && !ended; ++i) {
                    if (!fds[i].revents) continue;
                    const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                    if (n <= 0) {
                        ended = true;
                        break;
                    }
                    {
                        std::lock_guard lock(m_lock);
                        m_recorded.append(buffer, static_cast<std::size_t>(n));
                    }
                    ::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
                }
                if (ended) break;
            }
        }
        ::close(relay);
        ::close(client);
    }

    int m_targetPort;
    test::LoopbackListener m_listener;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;  // m_recorded
    std::string m_recorded;
    std::thread m_thread;
};

TEST_F(ChannelTlsTest, TheWireShowsNeitherPasswordNorTicket) {
    const std::string password = "pw-on-the-wire-7319";
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        std::unique_ptr<TRelayProcess> relay = tls ? std::make_unique<TRelayProcess>(Certificates().untrusted)
                                                   : std::make_unique<TRelayProcess>();
        TRecordingForwarder wire(relay->Port());
        UseRelay(wire.Port(), tls ? Pinned(Certificates().untrusted.pin) : TRelayTls{});
        TClientChannel channel(m_loop.Loop());
        channel.SetAccount("wire@example.org", password);
        channel.Activate(true);
        ASSERT_TRUE(channel.IsActive()) << ReadErrorLog();
        const std::string ticket = channel.LoginTicket();
        ASSERT_FALSE(ticket.empty());
        channel.Activate(false);
        const std::string recorded = wire.Recorded();
        ASSERT_FALSE(recorded.empty());
        // Without TLS the check itself is shown to find them.
        const bool seen = recorded.find(EncodeBase64(password)) != std::string::npos ||
                          recorded.find(password) != std::string::npos;
        EXPECT_EQ(seen, !tls);
        EXPECT_EQ(recorded.find(ticket) != std::string::npos, !tls);
    }
}

// The server side of one TLS connection with our relay's certificate, which
// runs a script on its own thread once the handshake has passed.
class TTlsPeer {
public:
    explicit TTlsPeer(const TRelayCertificate& certificate) : m_context(SSL_CTX_new(TLS_server_method())) {
        SSL_CTX_use_certificate_chain_file(m_context, certificate.certFile.c_str());
        SSL_CTX_use_PrivateKey_file(m_context, certificate.keyFile.c_str(), SSL_FILETYPE_PEM);
    }
    ~TTlsPeer() {
        if (m_thread.joinable()) m_thread.join();
        if (m_ssl) SSL_free(m_ssl);
        if (m_socket >= 0) ::close(m_socket);
        SSL_CTX_free(m_context);
    }
    TTlsPeer(const TTlsPeer&) = delete;
    TTlsPeer& operator=(const TTlsPeer&) = delete;

    int Port() const { return m_listener.Port(); }
    void Serve(std::function<void(SSL* ssl, int socket)> script) {
        m_thread = std::thread([this, script = std::move(script)] {
            m_socket = m_listener.Accept();
            m_ssl = SSL_new(m_context);
            SSL_set_fd(m_ssl, m_socket);
            if (SSL_accept(m_ssl) == 1) script(m_ssl, m_socket);
        });
    }
    void Join() { m_thread.join(); }

private:
    test::LoopbackListener m_listener;
    SSL_CTX* m_context;
    SSL* m_ssl = nullptr;
    int m_socket = -1;
    std::thread m_thread;
};

std::string PatternPiece(std::size_t at, std::size_t size) {
    std::string piece(size, '\0');
    for (std::size_t i = 0; i < size; ++i) piece[i] = PatternByte(at + i);
    return piece;
}

// The loop's byte path to a TLS peer of the test: a connection opened (with
// its handshake) as the channel opens one, and handed over to a relay stream
// on the loop.
class TlsStreamTest : public ChannelTlsTest {
protected:
    static TTlsTcpConn::THandOver HandOverFrom(const TTlsPeer& peer) {
        UseRelay(peer.Port(), Pinned(Certificates().untrusted.pin));
        TSSLConn conn;
        std::string host;
        int port = 0;
        EXPECT_EQ(conn.Open(host, port, -1), 0) << conn.OpenFailureText();
        TTlsTcpConn::THandOver handOver = conn.HandOver();
        EXPECT_TRUE(handOver.tls);
        return handOver;
    }
    std::shared_ptr<TRelayStream> StreamTo(const TTlsPeer& peer) {
        const TTlsTcpConn::THandOver handOver = HandOverFrom(peer);
        // Made and ended on the loop.
        return std::shared_ptr<TRelayStream>(
            new TRelayStream(m_loop.Loop().get_executor(), handOver.socket, handOver.tls),
            [this](TRelayStream* stream) { m_loop.Call([stream] {
                delete stream;
                return 0;
            }); });
    }
    std::string ReadSome(TRelayStream& stream, std::size_t count, std::error_code* error = nullptr) {
        auto read = asio::co_spawn(
            m_loop.Loop(),
            [&stream, count]() -> asio::awaitable<std::pair<std::error_code, std::string>> {
                std::string bytes(count, '\0');
                auto [ec, n] = co_await stream.ReadSome(asio::buffer(bytes));
                bytes.resize(n);
                co_return std::make_pair(ec, bytes);
            },
            asio::use_future);
        if (read.wait_for(10s) != std::future_status::ready) {
            m_loop.Call([&stream] {
                stream.Close();
                return 0;
            });
            ADD_FAILURE() << "the read waited for the socket";
        }
        auto [ec, bytes] = read.get();
        if (error) *error = ec;
        return bytes;
    }
};

// The writer seals a whole batch of frames into records and writes them all;
// when the socket is full it waits, and once the peer reads again every byte
// arrives exactly once and in order. The logout's TLS close follows the last
// byte, and the relay's answer after it is still read.
TEST_F(TlsStreamTest, BytesSealedBeyondAFullSocketGoOutOnceAndTheTlsCloseFollowsThem) {
    TTlsPeer peer(Certificates().untrusted);
    std::promise<void> readNow;
    bool reading = false;
    auto startReading = [&] {
        if (!std::exchange(reading, true)) readNow.set_value();
    };
    // Also when an assertion ends the test early, so that the peer ends.
    std::shared_ptr<void> releasePeer(nullptr, [&](void*) { startReading(); });
    std::string received;
    bool closeSeen = false;
    peer.Serve([&, start = readNow.get_future().share()](SSL* ssl, int) {
        start.wait();
        char buffer[65536];
        for (;;) {
            const int got = SSL_read(ssl, buffer, sizeof buffer);
            if (got <= 0) {
                closeSeen = SSL_get_error(ssl, got) == SSL_ERROR_ZERO_RETURN;
                break;
            }
            received.append(buffer, static_cast<std::size_t>(got));
        }
        SSL_write(ssl, "bye", 3);
        SSL_shutdown(ssl);
    });
    std::shared_ptr<TRelayStream> stream = StreamTo(peer);
    ASSERT_TRUE(stream);

    // Batches of four pieces, far more than the sockets hold.
    constexpr std::size_t Piece = 16384, Batches = 512;
    std::string sent;
    for (std::size_t i = 0; i < Batches * 4; ++i) sent += PatternPiece(sent.size(), Piece);
    std::atomic<std::size_t> written{0};
    auto writing = asio::co_spawn(
        m_loop.Loop(),
        [&]() -> asio::awaitable<std::error_code> {
            for (std::size_t batch = 0; batch < Batches; ++batch) {
                std::vector<asio::const_buffer> buffers;
                for (std::size_t i = 0; i < 4; ++i)
                    buffers.push_back(asio::buffer(sent.data() + (batch * 4 + i) * Piece, Piece));
                if (std::error_code ec = co_await stream->Write(buffers)) co_return ec;
                written += 4 * Piece;
            }
            co_await stream->EndSending();
            co_return std::error_code();
        },
        asio::use_future);
    // The writer stops where the sockets are full while the peer reads nothing.
    std::size_t before = 0;
    do {
        before = written;
        std::this_thread::sleep_for(200ms);
    } while (written != before);
    ASSERT_LT(written.load(), sent.size()) << "the socket never filled";

    startReading();
    ASSERT_EQ(writing.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(writing.get());
    EXPECT_EQ(ReadSome(*stream, 64), "bye");
    std::error_code end;
    EXPECT_EQ(ReadSome(*stream, 64, &end), "");
    EXPECT_EQ(end, asio::error::eof);
    peer.Join();
    EXPECT_TRUE(closeSeen);
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
    EXPECT_EQ(ErrorLogLineCount(), 0) << ReadErrorLog();
}

// Bytes already taken off the socket and opened wait inside the session: the
// reader takes them without waiting for the socket, which says nothing.
TEST_F(TlsStreamTest, OpenedBytesThatWaitInsideTheSessionAreReadWithoutTheSocket) {
    TTlsPeer peer(Certificates().untrusted);
    peer.Serve([](SSL* ssl, int) {
        SSL_write(ssl, "firstsecond", 11);
        char byte;
        SSL_read(ssl, &byte, 1);  // until the client ends
    });
    std::shared_ptr<TRelayStream> stream = StreamTo(peer);
    ASSERT_TRUE(stream);
    EXPECT_EQ(ReadSome(*stream, 5), "first");
    EXPECT_EQ(ReadSome(*stream, 64), "second");
    stream.reset();
    peer.Join();
}

// A record that does not open ends the relay session with one error line
// that names the relay.
TEST_F(TlsStreamTest, ARecordThatDoesNotOpenEndsTheSessionWithALine) {
    TTlsPeer peer(Certificates().untrusted);
    peer.Serve([](SSL*, int socket) {
        std::string record = {0x17, 0x03, 0x03, 0x00, 0x20};
        record.append(32, 'x');
        ::send(socket, record.data(), record.size(), MSG_NOSIGNAL);
        char byte;
        ::recv(socket, &byte, 1, 0);  // until the client ends
    });
    const TTlsTcpConn::THandOver handOver = HandOverFrom(peer);
    ASSERT_TRUE(handOver.tls);
    const TChannelTimings timings;
    const TObject reporter;
    auto session = m_loop.Call([&] {
        return std::make_shared<TRelaySession>(
            std::make_unique<TRelayStream>(m_loop.Loop().get_executor(), handOver.socket, handOver.tls),
            TSessionTerms{}, timings, reporter);
    });
    auto run = asio::co_spawn(
        m_loop.Loop(), [session]() -> asio::awaitable<void> { co_await session->Run(); }, asio::use_future);
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(m_loop.Call([&] { return session->Ended(); }));
    m_loop.Call([&] {
        session.reset();
        return 0;
    });
    EXPECT_EQ(ErrorLogLineCount(), 1) << ReadErrorLog();
    const std::string line = ReadLastError();
    EXPECT_NE(line.find("relay 127.0.0.1:" + std::to_string(peer.Port()) + ": TLS read: "), std::string::npos) << line;
    peer.Join();
}

}  // namespace
}  // namespace tarnwix
