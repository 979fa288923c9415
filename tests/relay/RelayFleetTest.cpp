// Relays of one fleet against a real PostgreSQL server that the tests start
// themselves: accounts made with one relay's command log in on every relay,
// tickets outlive a key rotation on every relay, and a database that goes
// away and comes back leaves logged-in channels running.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/FieldList.h"
#include "common/TextHelpers.h"
#include "tests/relay/ChannelTestClient.h"
#include "tests/relay/PostgresServer.h"
#include "tests/relay/RelayProcess.h"
#include "tests/relay/TempDir.h"
#include "tests/support/LoopbackServer.h"

namespace tarnwix::test {
namespace {

// Also called on the empty string that stands for a missing reply. The retry loops count on that
// not reading as 200.
uint16_t Status(const std::string& reply) { return DecodeInt16(FindField(reply, 7)); }

// One server for the whole binary; each test gets a database of its own.
class RelayFleetTest : public ::testing::Test {
protected:
    // The server is shared by the suite, so a test that stops it has to start it again for those
    // that follow. Separate databases keep accounts, keys and relay lists of one test out of the
    // next.
    static void SetUpTestSuite() { s_server = new PostgresServer(); }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }

    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test has to ask again
        // whether there is a server.
        if (!s_server->Available()) GTEST_SKIP() << "PostgreSQL is not installed";
        static int databases = 0;
        m_database = "fleet" + std::to_string(++databases);
        s_server->CreateDatabase(m_database);
    }

    std::string Url() const { return s_server->Url(m_database); }

    // Runs a tarnwix-relay command (account ..., ticket-key rotate) on the
    // fleet database, `input` on its stdin; its output.
    std::string Command(const std::string& words, const std::string& input = "") {
        // The input reaches the shell in single quotes and so must not contain one itself. The
        // relay comes last in the pipe, which makes its exit status the one that pclose reports;
        // 2>&1 puts its error messages into the returned text.
        const std::string command = "printf '%s\\n' '" + input + "' | " + RelayBinary() + " --database '" + Url() +
                                    "' " + words + " 2>&1";
        std::string out;
        FILE* p = popen(command.c_str(), "r");
        char buffer[512];
        while (p && fgets(buffer, sizeof buffer, p)) out += buffer;
        // This is the raw status from pclose, useful for comparing with zero but not as an exit
        // code. The next Command overwrites it, so it has to be checked right after the call it
        // belongs to.
        m_lastStatus = p ? pclose(p) : -1;
        return out;
    }

    // Port 0 lets the system choose, so several relays can run side by side; tests ask RelayPort()
    // for the result. The name becomes the log file's name and must differ between relays of one
    // test.
    std::unique_ptr<RelayProcess> StartRelay(const std::string& name, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--no-entry", "--database", Url()};
        args.insert(args.end(), more.begin(), more.end());
        return std::make_unique<RelayProcess>(args, m_dir.Path(name + ".log"));
    }

    static PostgresServer* s_server;
    TempDir m_dir;
    std::string m_database;
    int m_lastStatus = 0;
};

PostgresServer* RelayFleetTest::s_server = nullptr;

// The client is local, so the channel is gone when the reply is returned. Tests that need a
// channel that stays open keep a ChannelTestClient of their own.
std::string PasswordLogin(int port, const std::string& account, const std::string& password) {
    ChannelTestClient client(port);
    return client.Login(account, EncodeBase64(password));
}

std::string TicketLogin(int port, const std::string& ticket) {
    ChannelTestClient client(port);
    client.SendLogin(ChannelTestClient::TicketLoginBody(ticket));
    return client.ReadLoginReply().value_or("");
}

TEST_F(RelayFleetTest, AccountsMadeThroughOneRelayHoldOnEvery) {
    auto first = StartRelay("first");
    auto second = StartRelay("second");
    const int ports[] = {first->RelayPort(), second->RelayPort()};

    // Added in mixed case and used in lower case from here on: the spelling does not matter for
    // logging in or for the commands, but the list further down still shows the account as it was
    // first written.
    Command("account add Member@Example.org --level 3", "pw one");
    ASSERT_EQ(m_lastStatus, 0);
    Command("account add member@example.org", "other");
    EXPECT_NE(m_lastStatus, 0) << "an account exists once whatever its case";
    for (int port : ports) {
        const std::string reply = PasswordLogin(port, "member@example.org", "pw one");
        EXPECT_EQ(Status(reply), 200) << "at once, on every relay";
        EXPECT_EQ(FindField(reply, 5), "\x03");
    }

    Command("account disable member@example.org");
    ASSERT_EQ(m_lastStatus, 0);
    // A disabled account gets the same 401 as a removed one or a wrong password. Both relays are
    // asked because the command changed only the database, and each has to notice without being
    // told.
    for (int port : ports) EXPECT_EQ(Status(PasswordLogin(port, "member@example.org", "pw one")), 401);
    Command("account enable member@example.org");
    Command("account set-level member@example.org 7");
    EXPECT_EQ(FindField(PasswordLogin(ports[1], "member@example.org", "pw one"), 5), "\x07");
    EXPECT_NE(Command("account list").find("Member@Example.org level 7"), std::string::npos);

    Command("account remove member@example.org");
    ASSERT_EQ(m_lastStatus, 0);
    EXPECT_EQ(Status(PasswordLogin(ports[0], "member@example.org", "pw one")), 401);
    Command("account remove member@example.org");
    EXPECT_NE(m_lastStatus, 0) << "removing what is not there fails";
}

TEST_F(RelayFleetTest, ImportCopiesAnSqliteFilesAccountsWithTheirPasswords) {
    const std::string file = m_dir.Path("accounts.db");
    // Runs the same account commands on a SQLite file, with --accounts in place of --database.
    // This builds the source of the import without touching the fleet's database.
    auto sqlite = [&](const std::string& words, const std::string& input = "") {
        const std::string command =
            "printf '%s\\n' '" + input + "' | " + RelayBinary() + " --accounts " + file + " account " + words + " 2>&1";
        return std::system(command.c_str());
    };
    ASSERT_EQ(sqlite("add old@example.org --level 2", "old pw"), 0);
    ASSERT_EQ(sqlite("add off@example.org", "pw"), 0);
    ASSERT_EQ(sqlite("disable off@example.org"), 0);
    // The same account with another password already exists in the fleet. The import must skip it,
    // which gives one imported and one existing account, and "kept" must still log in afterwards.
    Command("account add old@example.org", "kept");

    const std::string out = Command("account import " + file);
    EXPECT_EQ(m_lastStatus, 0) << out;
    EXPECT_NE(out.find("imported 1 accounts, 1 existed already"), std::string::npos) << out;
    Command("account import " + m_dir.Path("missing.db"));
    EXPECT_NE(m_lastStatus, 0);

    auto relay = StartRelay("relay");
    EXPECT_EQ(Status(PasswordLogin(relay->RelayPort(), "old@example.org", "kept")), 200) << "an account there stays";
    EXPECT_EQ(Status(PasswordLogin(relay->RelayPort(), "off@example.org", "pw")), 401) << "disabled stays disabled";
    // A disabled account answers 401 whatever its password, so only enabling it shows whether the
    // password was copied too.
    Command("account enable off@example.org");
    EXPECT_EQ(Status(PasswordLogin(relay->RelayPort(), "off@example.org", "pw")), 200) << "its password came along";
}

// The key id is bytes 1..4 of a fleet ticket.
uint32_t KeyOf(const std::string& ticket) {
    // The bytes are joined low byte first, so 02 00 00 00 is key 2. Going through uint8_t keeps
    // bytes from 0x80 on from being sign-extended into the higher ones. A ticket that is too short
    // counts as key 0, below any real key in the comparisons.
    return ticket.size() < 5 ? 0 : uint32_t(uint8_t(ticket[1])) | uint32_t(uint8_t(ticket[2])) << 8 |
                                       uint32_t(uint8_t(ticket[3])) << 16 | uint32_t(uint8_t(ticket[4])) << 24;
}

TEST_F(RelayFleetTest, ATicketFromBeforeARotationIsTakenByEveryRelayAfterIt) {
    Command("account add member@example.org", "pw");
    std::vector<std::unique_ptr<RelayProcess>> relays;
    for (const char* name : {"a", "b", "c"}) relays.push_back(StartRelay(name));

    const std::string before = FindField(PasswordLogin(relays[0]->RelayPort(), "member@example.org", "pw"), 12);
    ASSERT_FALSE(before.empty());
    const std::string rotated = Command("ticket-key rotate");
    ASSERT_EQ(m_lastStatus, 0) << rotated;

    // Every relay signs with the new key within seconds, and takes the old ticket.
    for (auto& relay : relays) {
        std::string fresh;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            // Each ticket login is answered with a new ticket, made with the key that relay uses
            // at the moment. Logging in with the old ticket again and again therefore shows when
            // the relay has picked up the rotation.
            fresh = FindField(TicketLogin(relay->RelayPort(), before), 12);
            if (KeyOf(fresh) > KeyOf(before)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } while (std::chrono::steady_clock::now() < deadline);
        EXPECT_GT(KeyOf(fresh), KeyOf(before)) << "the new key is in use";
        EXPECT_EQ(Status(TicketLogin(relay->RelayPort(), before)), 200) << "the old ticket is still good";
        // The first relay is already known to use the new key, as it was polled first. A ticket
        // made by the second or third must be good there without any contact between the two.
        EXPECT_EQ(Status(TicketLogin(relays[0]->RelayPort(), fresh)), 200) << "a new ticket is good on another relay";
    }
    std::string forged = before;
    // Only the lowest byte of the key id changes. The rest of the ticket is genuine, yet without a
    // matching key it is refused with the same 401 as a bad password.
    forged[1] = char(0x7F);  // a key id nobody made
    EXPECT_EQ(Status(TicketLogin(relays[1]->RelayPort(), forged)), 401);
}

// A relay made the next key by itself once the current one nears the end of
// its turn (a turn of ten seconds here): no command needed.
TEST_F(RelayFleetTest, TheNextKeyIsMadeBeforeTheCurrentOneAgesOut) {
    m_dir.Write("fleet.toml", "[relay]\nlisten = [\"127.0.0.1:0\"]\nmode = \"accounts\"\nticket_key_rotation = 10\n"
                              "[database]\nurl = \"" + Url() + "\"\n");
    auto relay = std::make_unique<RelayProcess>(std::vector<std::string>{"--config", m_dir.Path("fleet.toml")},
                                                m_dir.Path("relay.log"));
    Command("account add member@example.org", "pw");
    const std::string first = FindField(PasswordLogin(relay->RelayPort(), "member@example.org", "pw"), 12);
    std::string later = first;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The old ticket is used for every login, so a changed key id in the answer can only come from
    // the relay's own rotation. Twenty seconds leave room for a whole turn of ten and more.
    while (KeyOf(later) == KeyOf(first) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        later = FindField(TicketLogin(relay->RelayPort(), first), 12);
    }
    EXPECT_GT(KeyOf(later), KeyOf(first));
    EXPECT_EQ(Status(TicketLogin(relay->RelayPort(), first)), 200);
}

TEST_F(RelayFleetTest, ADatabaseThatGoesAwayRefusesNewLoginsUntilItIsBack) {
    Command("account add member@example.org", "pw");
    // Allowing the loopback range lets the channel reach the echo server on 127.0.0.1.
    auto relay = StartRelay("relay", {"--allow", "127.0.0.0/8"});
    LoopbackServer echo([](int fd) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0 || !LoopbackServer::SendAll(fd, std::string(buffer, size_t(n)))) return;
        }
    });
    ChannelTestClient channel(relay->RelayPort());
    ASSERT_EQ(Status(channel.Login("member@example.org", EncodeBase64("pw"))), 200);
    channel.SendOpen(1, 0, "127.0.0.1", uint16_t(echo.Port()));
    // Waiting for the result makes sure that the node is connected before the database goes away;
    // what follows is about a running channel, not about opening one.
    ASSERT_EQ(channel.ReadOpenResult(1).code, 0u);
    // Taken while the database is still up and used after its return, to show that the outage has
    // not cost a client its ticket.
    const std::string ticket = FindField(PasswordLogin(relay->RelayPort(), "member@example.org", "pw"), 12);

    s_server->Stop();
    for (const char* data : {"while the database is gone", "and again"}) {
        channel.SendFrame(ChannelTestClient::NodePayload(1, data));
        EXPECT_EQ(channel.ReadNodeData(1, std::string(data).size()), data) << "the logged-in channel goes on";
    }
    const auto asked = std::chrono::steady_clock::now();
    // The relay has to tell an outage from a wrong password: 503 keeps the client's ticket in use,
    // where a 401 would speak against its credentials. The time limit makes sure the login does
    // not hang on the dead connection.
    const std::string refused = PasswordLogin(relay->RelayPort(), "member@example.org", "pw");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10)) << "a login waits only briefly";
    EXPECT_EQ(Status(refused), 503) << "the refusal after which a client keeps its ticket and tries again\n"
                                    << relay->Log();
    EXPECT_NE(FindField(refused, 13).find("unavailable"), std::string::npos);
    EXPECT_EQ(Status(PasswordLogin(relay->RelayPort(), "member@example.org", "pw")), 503);
    EXPECT_NE(relay->Log().find("login refused: database unavailable"), std::string::npos) << relay->Log();

    // The checks since Stop() are EXPECTs, which do not leave the test when they fail, so the
    // shared server is started again for the tests that follow.
    s_server->Start();
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        reply = PasswordLogin(relay->RelayPort(), "member@example.org", "pw");
    } while (Status(reply) != 200 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(Status(reply), 200) << "the relay finds the database again by itself";
    EXPECT_EQ(Status(TicketLogin(relay->RelayPort(), ticket)), 200);
    // The same node on the same channel as before the outage: the relay has neither dropped nor
    // reopened it while it found its database again.
    channel.SendFrame(ChannelTestClient::NodePayload(1, "after"));
    EXPECT_EQ(channel.ReadNodeData(1, 5), "after");
}

// Five free failures for the whole fleet, by account and by address: the
// sixth guess waits at any relay, although none of them saw more than two.
TEST_F(RelayFleetTest, GuessesSpreadOverRelaysAreSlowedAsOnOne) {
    Command("account add owner@example.org", "right");
    std::vector<std::unique_ptr<RelayProcess>> relays;
    for (const char* name : {"a", "b", "c"}) relays.push_back(StartRelay(name));
    struct Guesser {
        const char* what;
        bool sameAccount;  // else the same address
    } guessers[] = {{"one account from many addresses", true}, {"one address at many accounts", false}};
    int next = 10;
    for (const Guesser& g : guessers) {
        const std::string address = "127.0.0." + std::to_string(next + 10);
        auto guess = [&](int i) {
            const std::string from = g.sameAccount ? "127.0.0." + std::to_string(next++) : address;
            const std::string account = g.sameAccount ? "owner@example.org" : "nobody" + std::to_string(i) + "@x.org";
            // The guesses go round the three relays: the first five leave two failures on a, two
            // on b and one on c. The sixth goes to c, which alone would have no reason to slow it
            // down.
            ChannelTestClient client(relays[size_t(i) % relays.size()]->RelayPort(), from);
            return Status(client.Login(account, EncodeBase64("guess")));
        };
        for (int i = 0; i < 5; ++i) EXPECT_EQ(guess(i), 401) << g.what;
        const auto start = std::chrono::steady_clock::now();
        // The delayed guess still gets the ordinary 401. Only its duration differs, and only this
        // one is measured.
        EXPECT_EQ(guess(5), 401) << g.what;
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900))
            << g.what << ": the sixth failure in the fleet waits";
        next += 20;
    }
    // A fresh address, but an account with six failures behind it: the count slows logins and does
    // not lock the owner out.
    ChannelTestClient owner(relays[1]->RelayPort(), "127.0.0.99");
    EXPECT_EQ(Status(owner.Login("owner@example.org", EncodeBase64("right"))), 200) << "the right password, once waited";
}

// The metrics endpoint as a Prometheus client reads it: every sample that
// python3-prometheus-client's parser finds, as "name{label=value} value".
std::map<std::string, double> Scrape(int port) {
    // The labels are sorted, so a key does not depend on the order in which the relay writes them,
    // and a sample without labels ends in {}. Python comes last in the pipe, so an exception in
    // its parser shows up in the status checked at the end.
    const std::string command =
        "curl -sf http://127.0.0.1:" + std::to_string(port) +
        "/metrics | /usr/bin/python3 -c '\n"
        "import sys\n"
        "from prometheus_client.parser import text_string_to_metric_families\n"
        "for family in text_string_to_metric_families(sys.stdin.read()):\n"
        "    for s in family.samples:\n"
        "        labels = \",\".join(k + \"=\" + v for k, v in sorted(s.labels.items()))\n"
        "        print(s.name + \"{\" + labels + \"} \" + repr(s.value))\n"
        "' 2>&1";
    std::map<std::string, double> samples;
    FILE* p = popen(command.c_str(), "r");
    char buffer[512];
    while (p && fgets(buffer, sizeof buffer, p)) {
        const std::string line(buffer);
        // Label values may contain spaces, so the last space is the one that separates the value.
        const auto space = line.rfind(' ');
        if (space == std::string::npos) continue;
        try {
            samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
        } catch (const std::exception&) {
            ADD_FAILURE() << "not a sample: " << line;
        }
    }
    EXPECT_EQ(p ? pclose(p) : -1, 0) << "the exposition parses";
    return samples;
}

TEST_F(RelayFleetTest, TheMetricsCountWhatHappened) {
    Command("account add member@example.org", "pw");
    auto relay = StartRelay("relay", {"--allow", "127.0.0.0/8", "--metrics", "127.0.0.1:0"});
    // Asked for as port 0 like the others; a zero here would mean that the relay has no metrics
    // endpoint to scrape.
    ASSERT_NE(relay->MetricsPort(), 0);
    LoopbackServer target([](int fd) {
        char buffer[64];
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
    });
    // This refused login counts once under refused and once in the login durations, which is why
    // the duration count below is 2 and accepted is 1. Its channel does not stay, so one channel
    // remains.
    EXPECT_EQ(Status(PasswordLogin(relay->RelayPort(), "member@example.org", "wrong")), 401);
    ChannelTestClient channel(relay->RelayPort());
    ASSERT_EQ(Status(channel.Login("member@example.org", EncodeBase64("pw"))), 200);
    channel.SendOpen(1, 0, "127.0.0.1", uint16_t(target.Port()));
    ASSERT_EQ(channel.ReadOpenResult(1).code, 0u);
    // Twelve bytes of payload. The counter is expected to show exactly 12, so neither logins nor
    // frame heads are part of it.
    channel.SendFrame(ChannelTestClient::NodePayload(1, "twelve bytes"));
    channel.SendOpen(2, 0, "192.168.1.1", 80);
    EXPECT_NE(channel.ReadOpenResult(2).code, 0u) << "a private target is refused";
    // Kind 1 asks for a UDP node, where kind 0 is TCP. Node 2 was refused and must not appear in
    // the node counts, so one of each kind is left.
    channel.SendOpen(3, 1, "0.0.0.0", 0);
    ASSERT_EQ(channel.ReadOpenResult(3).code, 0u);

    auto samples = Scrape(relay->MetricsPort());
    EXPECT_EQ(samples["tarnwix_relay_channels{}"], 1);
    EXPECT_EQ(samples["tarnwix_relay_nodes{kind=tcp}"], 1);
    EXPECT_EQ(samples["tarnwix_relay_nodes{kind=udp}"], 1);
    EXPECT_EQ(samples["tarnwix_relay_logins_total{outcome=accepted}"], 1);
    EXPECT_EQ(samples["tarnwix_relay_logins_total{outcome=refused}"], 1);
    EXPECT_EQ(samples["tarnwix_relay_login_duration_seconds_count{}"], 2);
    EXPECT_EQ(samples["tarnwix_relay_login_duration_seconds_bucket{le=+Inf}"], 2);
    EXPECT_EQ(samples["tarnwix_relay_received_bytes_total{}"], 12);
    EXPECT_EQ(samples["tarnwix_relay_refused_targets_total{}"], 1);
    // Looking up a missing name in the map creates it as 0, so this also holds for a counter that
    // the relay does not list.
    EXPECT_EQ(samples["tarnwix_relay_database_errors_total{}"], 0);

    s_server->Stop();
    EXPECT_EQ(Status(PasswordLogin(relay->RelayPort(), "member@example.org", "pw")), 503);
    // Scraped before the server returns, which shows that the metrics endpoint works without the
    // database. The checks come after Start() so that the shared server is back first.
    samples = Scrape(relay->MetricsPort());
    s_server->Start();
    EXPECT_EQ(samples["tarnwix_relay_logins_total{outcome=unavailable}"], 1);
    EXPECT_GE(samples["tarnwix_relay_database_errors_total{}"], 1);
    EXPECT_EQ(samples["tarnwix_relay_channels{}"], 1) << "the logged-in channel stays";
}

// The relay that the entry server's enter.asp names: its port, 0 for none.
int NamedRelayPort(int entryPort) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(entryPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // A failed connection leaves the answer empty and ends in 0, the same as an answer that names
    // no relay. HTTP/1.0 has the server close the connection after its answer, and the loop reads
    // up to that end.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        LoopbackServer::SendAll(fd, "GET /enter.asp HTTP/1.0\r\n\r\n");
        char buffer[1024];
        ssize_t n = 0;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, size_t(n));
    }
    close(fd);
    const auto at = answer.find("Location: http://127.0.0.1:");
    // 27 is the length of the text searched for, so the number starts right behind it, and stoi
    // stops at the first character that is no digit.
    return at == std::string::npos ? 0 : std::stoi(answer.substr(at + 27));
}

// Three relays and an entry server: clients spread by load, and when one
// relay dies the entry server stops naming it and its clients get in on the
// others with their tickets.
TEST_F(RelayFleetTest, TheEntryServerNamesLiveRelaysByLoad) {
    std::vector<std::unique_ptr<RelayProcess>> relays;
    for (const char* name : {"a", "b", "c"})
        relays.push_back(StartRelay(name, {"--open", "--advertise", "127.0.0.1:0"}));
    RelayProcess entry({"--no-listen", "--entry", "127.0.0.1:0", "--database", Url(), "--open"},
                       m_dir.Path("entry.log"));
    // Until every relay has listed itself, the entry server may name fewer.
    const auto listed = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::set<int> seen;
    while (seen.size() < relays.size() && std::chrono::steady_clock::now() < listed) {
        seen.insert(NamedRelayPort(entry.EntryPort()));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(seen.size(), relays.size()) << entry.Log();

    struct Client {
        int port = 0;
        std::string ticket;
        std::unique_ptr<ChannelTestClient> channel;
    };
    // All channels stay open in this vector until the end, so each login adds to the load by which
    // the entry server chooses. An even split would be 100 for each relay.
    std::vector<Client> clients(300);
    std::map<int, int> perRelay;
    for (Client& c : clients) {
        c.port = NamedRelayPort(entry.EntryPort());
        c.channel = std::make_unique<ChannelTestClient>(c.port);
        const std::string reply = c.channel->Login("user" + std::to_string(perRelay.size()) + "@example.org");
        ASSERT_EQ(Status(reply), 200);
        c.ticket = FindField(reply, 12);
        ++perRelay[c.port];
    }
    for (const auto& [port, count] : perRelay) EXPECT_LE(count, 120) << "no relay takes over 40% of the logins";

    // The port is noted while the relay is still alive, to find its clients and to compare with
    // later answers.
    const int dead = relays[0]->RelayPort();
    relays[0]->Kill();
    const auto killed = std::chrono::steady_clock::now();
    // Its clients find their channel gone and ask the entry server again,
    // as often as it names the dead relay, and get in on another relay with
    // the ticket they hold.
    for (Client& c : clients) {
        if (c.port != dead) continue;
        EXPECT_TRUE(c.channel->ClosedByRelay());
        std::string reply;
        // All clients share one limit of 30 seconds counted from the kill, not one each. The empty
        // reply makes the first round run; a round that meets the dead relay or another failure
        // waits 200 ms and asks again.
        while (Status(reply) != 200 && std::chrono::steady_clock::now() - killed < std::chrono::seconds(30)) {
            c.port = NamedRelayPort(entry.EntryPort());
            c.channel = std::make_unique<ChannelTestClient>(c.port);
            c.channel->SendLogin(ChannelTestClient::TicketLoginBody(c.ticket));
            reply = c.channel->ReadLoginReply().value_or("");
            if (Status(reply) != 200) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_EQ(Status(reply), 200);
    }
    EXPECT_LE(std::chrono::steady_clock::now() - killed, std::chrono::seconds(30));
    // Fifteen seconds after its death the entry server names it no more.
    std::this_thread::sleep_until(killed + std::chrono::seconds(15));
    // The entry server spreads its answers over the relays, so a single one would hardly show that
    // the dead relay is gone; thirty in a row do.
    for (int i = 0; i < 30; ++i) EXPECT_NE(NamedRelayPort(entry.EntryPort()), dead);
}

// A relay being stopped is named no more from the moment it says it drains.
TEST_F(RelayFleetTest, AStoppedRelayLeavesTheList) {
    auto relay = StartRelay("relay", {"--open", "--advertise", "127.0.0.1:0"});
    const int port = relay->RelayPort();
    RelayProcess entry({"--no-listen", "--entry", "127.0.0.1:0", "--database", Url(), "--open"},
                       m_dir.Path("entry.log"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (NamedRelayPort(entry.EntryPort()) != port && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(NamedRelayPort(entry.EntryPort()), port);
    // Destroying the process object stops the relay, in contrast to Kill() in the test above. It
    // must take its own row out of the database on the way, so the check needs no waiting period.
    relay.reset();
    EXPECT_EQ(s_server->Psql(m_database, "SELECT count(*) FROM relays"), "0") << "its row is gone";
}

TEST_F(RelayFleetTest, ARelayDoesNotStartWithoutItsDatabase) {
    TempDir elsewhere;
    // PostgreSQL's client takes a directory as host for the place of a Unix socket. There is none
    // in this new directory, so the connection fails, whatever servers run on the machine.
    const std::string url = "host=" + elsewhere.Path() + " port=5432 user=tarnwix dbname=none";
    const std::string command = RelayBinary() + " --listen 127.0.0.1:0 --no-entry --database '" + url + "' 2>&1";
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buffer[512];
    while (p && fgets(buffer, sizeof buffer, p)) out += buffer;
    // Reading goes on until the relay closes its output, so this line is reached only once it has
    // given up. A popen that failed counts as 0 and fails the check instead of passing for a
    // refusal to start.
    EXPECT_NE(p ? pclose(p) : 0, 0);
    EXPECT_NE(out.find("database unavailable"), std::string::npos) << out;
}

}  // namespace
}  // namespace tarnwix::test
