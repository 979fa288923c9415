// Logins against the real tarnwix-relay: accounts in an SQLite file made with
// its own account command, tickets, refusals, redirects, the relay list push,
// and the entry server asked by curl.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <poll.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "common/FieldList.h"
#include "common/TextHelpers.h"
#include "tests/relay/ChannelTestClient.h"
#include "tests/relay/RelayProcess.h"
#include "tests/support/LoopbackServer.h"

namespace tarnwix::test {
namespace {

// Each TEST_F runs on a fresh fixture object, so each test has its own directory for accounts,
// keys, logs and pages. Relays and clients are locals of the test body and are destroyed before
// the fixture's destructor deletes that directory.
class RelayLoginTest : public ::testing::Test {
protected:
    RelayLoginTest() {
        // mkdtemp writes the generated name over the X characters in place, so this has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/tarnwix-relay-login-XXXXXX";
        m_dir = mkdtemp(pattern);
        // Some tests hold thousands of connections, as a NAT's users would.
        rlimit limit{};
        // Raising the soft limit as far as the hard one needs no privilege, and processes started
        // afterwards inherit it. The constructor runs before the test body, so both ends of the
        // connections get the higher limit.
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
    }
    ~RelayLoginTest() override { std::filesystem::remove_all(m_dir); }

    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

    // Runs "tarnwix-relay account ..." with the password on stdin; its output.
    std::string Account(const std::string& words, const std::string& password = "") {
        // The password is an argument of printf and not its format, so a percent sign stays as it
        // is, and the quotes keep spaces. The shell still reads the line: a password must hold no
        // single quote, and words is split at its spaces. An empty password sends just a newline.
        const std::string command = "printf '%s\\n' '" + password + "' | " + RelayBinary() + " --accounts " +
                                    Path("accounts.db") + " account " + words + " 2>&1";
        std::string out;
        FILE* p = popen(command.c_str(), "r");
        char buffer[512];
        while (p && fgets(buffer, sizeof buffer, p)) out += buffer;
        // This is a wait status, not an exit code: exit code 1 typically arrives as 256. Tests
        // therefore only compare it with 0. For a pipeline the shell reports its last command,
        // which here is the relay and not printf.
        if (p) m_lastStatus = pclose(p);
        return out;
    }

    std::string m_dir;
    int m_lastStatus = 0;
};

// Field 7 of a login reply holds a 16-bit status; the tests here meet 200, 302 and 401.
uint16_t Status(const std::string& reply) { return DecodeInt16(FindField(reply, 7)); }

TEST_F(RelayLoginTest, AccountsTicketsAndRefusals) {
    Account("add member@example.org --level 2", "s3cret pass");
    ASSERT_EQ(m_lastStatus, 0);
    // No password is given, so the account gets an empty one. Below, a login with "" succeeds and
    // one with "something" is refused.
    Account("add plain@example.org");
    // The refused second add must also leave the first password in place: the login with "s3cret
    // pass" below would fail if "again" had replaced it.
    Account("add member@example.org", "again");
    EXPECT_NE(m_lastStatus, 0) << "an account exists only once";
    Account("add off@example.org", "pw");
    Account("disable off@example.org");
    const std::string list = Account("list");
    EXPECT_NE(list.find("member@example.org level 2"), std::string::npos) << list;
    EXPECT_NE(list.find("off@example.org level 0 disabled"), std::string::npos) << list;
    EXPECT_EQ(list.find("s3cret"), std::string::npos);

    RelayProcess relay(
        {"--listen", "127.0.0.1:0", "--no-entry", "--accounts", Path("accounts.db"), "--key-file", Path("ticket.key")},
        Path("relay.log"));
    std::string ticket;
    {
        ChannelTestClient client(relay.RelayPort());
        const std::string reply = client.Login("member@example.org", EncodeBase64("s3cret pass"));
        EXPECT_EQ(Status(reply), 200);
        // Field 5 is the account's level as one raw byte, so --level 2 comes back as "\x02".
        EXPECT_EQ(FindField(reply, 5), "\x02");
        ticket = FindField(reply, 12);
        // This has to stop the test: with an empty ticket, forged.size() - 1 further down would
        // wrap around and index outside the string.
        ASSERT_FALSE(ticket.empty());
    }
    {
        ChannelTestClient client(relay.RelayPort());
        // The body holds only the ticket, neither account nor password, yet the reply must carry
        // the same level 2 as the password login.
        client.SendLogin(ChannelTestClient::TicketLoginBody(ticket));
        const std::string reply = client.ReadLoginReply().value_or("");
        EXPECT_EQ(Status(reply), 200) << "the ticket logs in without the password";
        EXPECT_EQ(FindField(reply, 5), "\x02");
    }
    {
        ChannelTestClient client(relay.RelayPort());
        EXPECT_EQ(Status(client.Login("plain@example.org", "")), 200) << "an account without password";
    }
    // The four cases are a wrong password, an unknown account, a disabled account with its right
    // password, and a password for an account that has none. All must give the same 401.
    struct Refusal {
        const char* account;
        const char* password;
    } refusals[] = {
        {"member@example.org", "wrong"},
        {"nobody@example.org", "s3cret pass"},
        {"off@example.org", "pw"},
        {"plain@example.org", "something"},
    };
    for (const auto& r : refusals) {
        // Every case needs its own connection, because the relay closes the connection after a
        // refusal.
        ChannelTestClient client(relay.RelayPort());
        const std::string reply = client.Login(r.account, EncodeBase64(r.password));
        EXPECT_EQ(Status(reply), 401) << r.account;
        EXPECT_FALSE(FindField(reply, 13).empty()) << "a refusal says why";
        // Field 12, which carries the ticket after a good login, must stay empty here, while field
        // 13 gives the reason.
        EXPECT_EQ(FindField(reply, 12), "");
        EXPECT_TRUE(client.ClosedByRelay()) << r.account;
    }
    // Flipping the lowest bit of the last byte keeps the length and everything before it, so only
    // a check that covers the final byte can refuse this ticket. "garbage" covers input that never
    // was a ticket.
    std::string forged = ticket;
    forged[forged.size() - 1] ^= 1;
    for (const std::string& badTicket : {forged, std::string("garbage")}) {
        ChannelTestClient client(relay.RelayPort());
        client.SendLogin(ChannelTestClient::TicketLoginBody(badTicket));
        EXPECT_EQ(Status(client.ReadLoginReply().value_or("")), 401);
    }

    // A second relay of the deployment, sharing the key, takes the ticket.
    RelayProcess second(
        {"--listen", "127.0.0.1:0", "--no-entry", "--accounts", Path("accounts.db"), "--key-file", Path("ticket.key")},
        Path("second.log"));
    {
        // This relay did not issue the ticket and started after it was made. It can accept it only
        // through what the two processes share: the key file and the accounts database.
        ChannelTestClient client(second.RelayPort());
        client.SendLogin(ChannelTestClient::TicketLoginBody(ticket));
        EXPECT_EQ(Status(client.ReadLoginReply().value_or("")), 200);
    }
    const std::string log = relay.Log();
    EXPECT_NE(log.find("login refused"), std::string::npos);
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << "no password in the log";
    // The login carries the password in base64, so the log is searched for that form as well as
    // for the plain text.
    EXPECT_EQ(log.find(EncodeBase64("s3cret pass")), std::string::npos);
    // A slice from inside the ticket also finds one that was logged only in part. substr throws if
    // the ticket has fewer than 9 bytes.
    EXPECT_EQ(log.find(ticket.substr(9, 20)), std::string::npos) << "no ticket in the log";
}

// A login whose account check throws (here: the accounts table dropped under
// the running relay) ends its own session with a line that says why; the
// relay goes on serving.
TEST_F(RelayLoginTest, AnExceptionEndsOnlyItsSession) {
    Account("add member@example.org", "pw");
    RelayProcess relay(
        {"--listen", "127.0.0.1:0", "--no-entry", "--accounts", Path("accounts.db"), "--key-file", Path("ticket.key")},
        Path("relay.log"));
    sqlite3* db = nullptr;
    // This is a second connection to the same database file, opened by the test process, so the
    // table vanishes without the relay being told.
    ASSERT_EQ(sqlite3_open(Path("accounts.db").c_str(), &db), SQLITE_OK);
    // The schema's version goes back with it, so that the next account
    // command makes the table again.
    EXPECT_EQ(sqlite3_exec(db, "DROP TABLE accounts; PRAGMA user_version = 0", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    {
        ChannelTestClient client(relay.RelayPort());
        client.SendLogin(ChannelTestClient::FullLoginBody("member@example.org", EncodeBase64("pw")));
        // The session ends before any status is sent, so the client gets no reply at all and not a
        // 401.
        EXPECT_FALSE(client.ReadLoginReply());
    }
    EXPECT_NE(relay.Log().find("session end: ended by an exception: accounts database: no such table: accounts"),
              std::string::npos)
        << relay.Log();

    Account("add member@example.org", "pw");  // the table again
    ASSERT_EQ(m_lastStatus, 0);
    // The same relay process must serve this login: it has survived the exception and finds the
    // new table without a restart.
    ChannelTestClient client(relay.RelayPort());
    EXPECT_EQ(Status(client.Login("member@example.org", EncodeBase64("pw"))), 200);
}

TEST_F(RelayLoginTest, RedirectNamesAnotherRelay) {
    RelayProcess relay({"--listen", "127.0.0.1:0", "--no-entry", "--key-file", Path("ticket.key"), "--redirect",
                        "http://127.0.0.3:443/"},
                       Path("relay.log"));
    ChannelTestClient client(relay.RelayPort());
    const std::string reply = client.Login();
    EXPECT_EQ(Status(reply), 302);
    // What field 1 holds depends on the status: with 302 it is the address to go to, while in the
    // 200 replies of the next test it is the relay list.
    EXPECT_EQ(FindField(reply, 1), "http://127.0.0.3:443/");
    EXPECT_EQ(FindField(reply, 12), "");
    EXPECT_TRUE(client.ClosedByRelay());
}

TEST_F(RelayLoginTest, NewerRelayListProviderAndNoticeGoOut) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the relay is started on it. The + operators bind tighter than <<, so the pieces
    // around the path are joined first and written as one string.
    std::ofstream(Path("relay.toml")) << "[relay]\nlisten = [\"127.0.0.1:0\"]\nticket_key_file = \"" +
                                             Path("ticket.key") +
                                             "\"\nnotice = \"ad http://localhost/ad.html\"\n"
                                             "[provider]\nname = \"Glenmarrow\"\ndisplay = \"G\"\n"
                                             "site = \"http://localhost\"\n"
                                             "[relay_list]\nversion = 1800\n"
                                             "[[relay_list.entry]]\nhost = \"localhost\"\nport = 80\n"
                                             "page = \"enter.asp\"\ndisplay = \"auto\"\n"
                                             "[[relay_list.entry]]\nhost = \"127.0.0.2\"\ndisplay = \"B\"\n";
    RelayProcess relay({"--config", Path("relay.toml")}, Path("relay.log"));
    {
        ChannelTestClient client(relay.RelayPort());
        // The last argument is the version of the list the client already has. 1717 is older than
        // the configured 1800, so the reply must bring the list; the second client below says 1800
        // and must get none.
        client.SendLogin(ChannelTestClient::FullLoginBody("abc", "", 1717));
        const std::string reply = client.ReadLoginReply().value_or("");
        EXPECT_EQ(Status(reply), 200);
        EXPECT_EQ(DecodeInt16(FindField(reply, 2)), 1800);
        const std::string list = FindField(reply, 1);
        EXPECT_EQ(FindField(list, 9), "auto");
        // A field's value can itself be a list of fields, so the lookups nest: field 10 of the
        // list, then field 1 inside it, gives the host of the second configured entry. The "auto"
        // above is the display of the first.
        EXPECT_EQ(DecodeAddress(FindField(FindField(list, 10), 1)), "127.0.0.2");
        EXPECT_EQ(FindField(FindField(reply, 4), 9), "G");
        EXPECT_EQ(FindField(reply, 9), "ad http://localhost/ad.html");
    }
    {
        ChannelTestClient client(relay.RelayPort());
        client.SendLogin(ChannelTestClient::FullLoginBody("abc", "", 1800));
        const std::string reply = client.ReadLoginReply().value_or("");
        EXPECT_EQ(FindField(reply, 1), "") << "the client's list is current";
        // The notice does not depend on the list's version: it also goes to a client that is up to
        // date.
        EXPECT_EQ(FindField(reply, 9), "ad http://localhost/ad.html");
    }
}

std::string Curl(const std::string& url) {
    // curl prints the status, a space and the redirect target, and does not follow the redirect.
    // Without a redirect the target is empty, so a served page gives "200 " with a trailing space.
    // The quotes around the URL keep the shell from treating & as an operator.
    const std::string command = "curl -s -o /dev/null -w '%{http_code} %{redirect_url}' --max-time 10 '" + url + "'";
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buffer[512];
    while (p && fgets(buffer, sizeof buffer, p)) out += buffer;
    if (p) pclose(p);
    return out;
}

TEST_F(RelayLoginTest, EntryServerNamesRelaysAndServesPages) {
    std::filesystem::create_directories(Path("pages/Glenmarrow/faq"));
    std::ofstream(Path("pages/Register.html")) << "register";
    std::ofstream(Path("pages/Glenmarrow/faq/index.html")) << "faq";
    // Only the ports of these two servers matter: their handlers do nothing, and curl stops at the
    // redirect that names them.
    LoopbackServer relayB([](int) {}), relayC([](int) {});
    const std::string b = "127.0.0.1:" + std::to_string(relayB.Port());
    const std::string c = "127.0.0.1:" + std::to_string(relayC.Port());
    RelayProcess relay({"--listen", "127.0.0.1:0", "--entry", "127.0.0.1:0", "--key-file", Path("ticket.key"),
                        "--entry-relay", b, "--entry-relay", c, "--forward", "127.0.0.5:443", "--pages", Path("pages")},
                       Path("relay.log"));
    const std::string base = "http://127.0.0.1:" + std::to_string(relay.EntryPort());
    // A set accepts the two relays in either order but still needs both: if the same relay were
    // named twice, it would hold one element and the comparison would fail. Both requests come
    // from user u1, so the user's name alone cannot fix the choice.
    std::set<std::string> named;
    for (int i = 0; i < 2; ++i) named.insert(Curl(base + "/enter.asp?provider=Glenmarrow&user=u1"));
    EXPECT_EQ(named, (std::set<std::string>{"302 http://" + b + "/", "302 http://" + c + "/"}));
    EXPECT_EQ(Curl(base + "/quelout.asp?provider=Glenmarrow&user=u1"), "302 http://127.0.0.5:443/");
    // Query=Register has pages/Register.html behind it, and the Url form below leads to
    // Glenmarrow/faq/, where index.html was written. Query=Missing has no file and gives 404.
    EXPECT_EQ(Curl(base + "/main.asp?Query=Register"), "200 ");
    EXPECT_EQ(Curl(base + "/main.asp?Url=http://localhost/Glenmarrow/faq/"), "200 ");
    EXPECT_EQ(Curl(base + "/main.asp?Query=Missing"), "404 ");
    EXPECT_EQ(Curl(base + "/elsewhere"), "404 ");
}

// Everything a client sends on one connection to the entry server, and all
// that comes back until the server closes (or 5 s pass).
std::string EntryExchange(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // If connecting or sending fails, the answer stays empty, and the caller's check for a 400
    // status line then fails.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        LoopbackServer::SendAll(fd, request)) {
        char buffer[4096];
        for (;;) {
            // The timeout applies to each wait, so every piece of data that arrives starts another
            // 5 seconds.
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 5000) <= 0) {
                // The marker lets the caller tell a connection the server left open from one it
                // closed, which the bytes received alone cannot show.
                answer += "<still open>";
                break;
            }
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // Zero is an orderly close and a negative value an error such as a reset. Both end the
            // exchange, and what came before is kept.
            if (n <= 0) break;
            answer.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

// A transfer coding the entry server cannot frame (chunked is not the last
// one) leaves the end of the request unknown: whatever follows must never be
// served as a request of its own. 400, and the connection is closed.
TEST_F(RelayLoginTest, AnUnknownTransferCodingGets400AndAClose) {
    RelayProcess relay({"--listen", "127.0.0.1:0", "--entry", "127.0.0.1:0", "--key-file", Path("ticket.key")},
                       Path("relay.log"));
    // This is a complete request by itself, sent together with the first one. If the server served
    // it, a second status line would show up in the answer.
    const std::string smuggled = "GET /main.asp?Query=Register HTTP/1.1\r\nHost: x\r\n\r\n";
    // "xchunked" only ends in the right word, "gzip" has no chunked at all, and "chunked, gzip"
    // has it in the wrong place. The last value contains a line break and so becomes two headers,
    // which together again list chunked before another coding.
    for (const char* coding : {"xchunked", "gzip", "chunked, gzip", "chunked\r\nTransfer-Encoding: identity"}) {
        SCOPED_TRACE(coding);
        const std::string answer =
            EntryExchange(relay.EntryPort(), "GET /enter.asp?provider=Glenmarrow&user=u1 HTTP/1.1\r\nHost: x\r\n"
                                             "Transfer-Encoding: " +
                                                 std::string(coding) + "\r\n\r\n" + smuggled);
        // rfind with position 0 can match only at the start, so this means "begins with". The next
        // check searches from position 1, past the first status line, so any match there is a
        // second answer.
        EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << answer;
        EXPECT_EQ(answer.find("<still open>"), std::string::npos) << answer;
    }
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// Sanitizers slow the program down a great deal, so those builds use a tenth of the logins.
constexpr int kNatLogins = 200;
#else
constexpr int kNatLogins = 2000;
#endif

// A NAT of a few thousand users: every one of them logs in with its own
// account at the same moment, from one address. Each login waits its turn for
// a password check and then has its whole time: none fails for want of time.
// The accounts' hashes are cheap (1 MiB, one pass) so that the test stays
// short, but together they take longer than one login's time.
TEST_F(RelayLoginTest, ThousandsOfLoginsFromOneAddressAllSucceed) {
    // Adding u0 with the real command creates the database and its table, which the direct SQL
    // below needs.
    Account("add u0@example.org", "pw");
    ASSERT_EQ(m_lastStatus, 0);
    {
        // Every account gets this same string, salt included, so it has to be a hash of "pw", the
        // password all the clients send.
        const std::string cheapHash =
            "$argon2id$v=19$m=1024,t=1,p=1$MKLbJ2OQoBp2jOBckzT0rA$OozfNSxooSerdx2dLSgIhLDc60VqtOx52q8igBjRRaQ";
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(Path("accounts.db").c_str(), &db), SQLITE_OK);
        // One transaction spares SQLite a separate commit for each of the thousands of rows. The
        // UPDATE meets only u0, and the loop then starts at 1, so the accounts are u0 to u1999
        // when kNatLogins is 2000. Columns the INSERT does not name take their defaults.
        std::string sql = "BEGIN; UPDATE accounts SET hash = '" + cheapHash + "';";
        for (int i = 1; i < kNatLogins; ++i)
            sql += "INSERT INTO accounts(email, hash) VALUES('u" + std::to_string(i) + "@example.org', '" + cheapHash +
                   "');";
        sql += "COMMIT;";
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    RelayProcess relay({"--listen", "127.0.0.1:0", "--no-entry", "--accounts", Path("accounts.db"), "--login-timeout",
                        "1000"},
                       Path("relay.log"));
    std::vector<std::unique_ptr<ChannelTestClient>> clients;
    // All logins are sent before any reply is read. Reading inside this loop would make each login
    // wait for the one before, and there would be no crowd.
    for (int i = 0; i < kNatLogins; ++i) {
        clients.push_back(std::make_unique<ChannelTestClient>(relay.RelayPort()));
        clients.back()->SendLogin(
            ChannelTestClient::FullLoginBody("u" + std::to_string(i) + "@example.org", EncodeBase64("pw")));
    }
    int succeeded = 0;
    // Replies are read in the order of connecting, whatever order the relay answers in; an early
    // answer simply waits in its socket.
    for (auto& client : clients) {
        if (Status(client->ReadLoginReply().value_or("")) == 200) ++succeeded;
    }
    EXPECT_EQ(succeeded, kNatLogins) << relay.Log().substr(0, 2000);
}

// Password guessing from one address: a few free failures, then every
// attempt waits; connections that never log in are bounded per address.
TEST_F(RelayLoginTest, GuessingIsSlowedAndIdleConnectionsAreBounded) {
    Account("add owner@example.org", "right");
    RelayProcess relay({"--listen", "127.0.0.1:0", "--no-entry", "--accounts", Path("accounts.db")}, Path("relay.log"));
    // These five failures, each finished before the next begins, use up what the address has free.
    // The sixth, below, is the one that is timed.
    for (int i = 0; i < 5; ++i) {
        ChannelTestClient client(relay.RelayPort());
        EXPECT_EQ(Status(client.Login("owner@example.org", EncodeBase64("guess"))), 401);
    }
    const auto start = std::chrono::steady_clock::now();
    {
        ChannelTestClient client(relay.RelayPort());
        EXPECT_EQ(Status(client.Login("owner@example.org", EncodeBase64("guess"))), 401);
    }
    // Only a lower bound is checked, so a slow machine cannot make this fail.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900))
        << "the sixth failure in a row waits";

    // This must equal the relay's own limit. With a smaller number here the next connection would
    // still be admitted; with a larger one some of the idle connections would already have been
    // closed.
    constexpr int kPendingPerAddress = 4096;  // the relay's bound
    std::vector<std::unique_ptr<ChannelTestClient>> idle;
    for (int i = 0; i < kPendingPerAddress; ++i) idle.push_back(std::make_unique<ChannelTestClient>(relay.RelayPort()));
    ChannelTestClient refused(relay.RelayPort());
    EXPECT_TRUE(refused.ClosedByRelay()) << "one more connection without a login is closed";
    // The second refusal also matters for the log check at the end, which expects a single line
    // although two connections were turned away.
    ChannelTestClient alsoRefused(relay.RelayPort());
    EXPECT_TRUE(alsoRefused.ClosedByRelay());
    // Destroying one idle client frees exactly one place; the two refused connections never held
    // one.
    idle.pop_back();
    // Once the relay has noticed the closed connection it has room again (a
    // connection made before that is closed at once and tried again).
    std::string reply;
    // An empty reply means the connection was closed without an answer, so it is tried again, with
    // pauses that add up to about 2 seconds over 100 attempts. Any real reply ends the loop, even
    // a refusal, which the status check below would then report.
    for (int attempt = 0; attempt < 100 && reply.empty(); ++attempt) {
        ChannelTestClient admitted(relay.RelayPort());
        admitted.SendLogin(ChannelTestClient::FullLoginBody("owner@example.org", EncodeBase64("right")));
        reply = admitted.ReadLoginReply().value_or("");
        if (reply.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(Status(reply), 200) << "after waiting its turn, the right password logs in";
    const std::string log = relay.Log();
    const auto first = log.find("that have not logged in");
    EXPECT_NE(first, std::string::npos) << log;
    // If the first search found nothing, first + 1 wraps to 0 and this search covers the whole
    // log, again without a match, so only the check above fails.
    EXPECT_EQ(log.find("that have not logged in", first + 1), std::string::npos) << "one line per flood";
}

// The owner of an account that others guess at gets in at once, from an
// address the relay has never seen and after the relay restarted, with the
// proof an earlier login gave it; the same password without the proof waits
// behind the guessers' failures.
TEST_F(RelayLoginTest, TheOwnerWithItsProofGetsInWhileOthersGuessAtTheAccount) {
    Account("add owner@example.org", "right");
    // Both relays get the same key file and accounts, which is all that links them: a proof from
    // the first has to hold in the second.
    const std::vector<std::string> args = {"--listen",          "127.0.0.1:0", "--no-entry",      "--accounts",
                                           Path("accounts.db"), "--key-file",  Path("ticket.key")};
    // Builds a login with the right password plus a capability field. An empty proof means that
    // the client supports proofs but has none yet, which is how the first login asks for one.
    const auto offer = [](const std::string& proof) {
        std::string body = ChannelTestClient::FullLoginBody("owner@example.org", EncodeBase64("right"));
        AppendField(body, wire::logintag::Capabilities,
                    wire::EncodeCapabilityOffer({.ownerProof = true, .proof = proof}));
        return body;
    };
    std::string proof;
    {
        // The block ends this relay before the next one starts, so nothing it kept in memory about
        // the owner can help later.
        RelayProcess first(args, Path("first.log"));
        ChannelTestClient owner(first.RelayPort(), "127.0.0.2");
        owner.SendLogin(offer(""));
        const std::string reply = owner.ReadLoginReply().value_or("");
        ASSERT_EQ(Status(reply), 200);
        const auto answer = wire::ParseCapabilityAnswer(FindField(reply, wire::replytag::Capabilities));
        ASSERT_TRUE(answer && answer->ownerProof);
        proof = answer->proof;
        EXPECT_FALSE(proof.empty());
    }

    RelayProcess relay(args, Path("relay.log"));
    // Ten addresses guess at once, once each: no address is slowed, the
    // account is, for half a minute.
    std::vector<std::unique_ptr<ChannelTestClient>> guessers;
    for (int i = 10; i < 20; ++i) {
        guessers.push_back(std::make_unique<ChannelTestClient>(relay.RelayPort(), "127.0.0." + std::to_string(i)));
        guessers.back()->SendLogin(ChannelTestClient::FullLoginBody("owner@example.org", EncodeBase64("guess")));
    }
    // Reading all ten refusals first makes sure the failures have been dealt with before the three
    // logins below arrive.
    for (auto& guesser : guessers) EXPECT_EQ(Status(guesser->ReadLoginReply().value_or("")), 401);

    // The owner connects last, after the login without a proof and the one with an altered proof.
    // Being answered first therefore cannot come from its place in the order.
    ChannelTestClient withoutProof(relay.RelayPort(), "127.0.0.30");
    withoutProof.SendLogin(offer(""));
    // Another account's proof, or a forged one, is no proof.
    ChannelTestClient forged(relay.RelayPort(), "127.0.0.31");
    std::string altered = proof;
    altered.back() = char(altered.back() ^ 1);
    forged.SendLogin(offer(altered));
    ChannelTestClient owner(relay.RelayPort(), "127.0.0.32");
    owner.SendLogin(offer(proof));
    const std::string reply = owner.ReadLoginReply().value_or("");
    EXPECT_EQ(Status(reply), 200);
    // These two checks mean something only after the owner's reply has been read: both logins were
    // sent earlier and must still have no answer at that moment.
    EXPECT_FALSE(withoutProof.HasInput()) << "the login without the proof still waits";
    EXPECT_FALSE(forged.HasInput()) << "a forged proof waits like none";
    const auto answer = wire::ParseCapabilityAnswer(FindField(reply, wire::replytag::Capabilities));
    ASSERT_TRUE(answer && answer->ownerProof) << "a fresh proof comes with every good login";
    // The search is for the proof the owner sent to this relay, not for the fresh one in its
    // reply.
    EXPECT_EQ(relay.Log().find(proof), std::string::npos) << "no proof in the log";
}

}  // namespace
}  // namespace tarnwix::test
