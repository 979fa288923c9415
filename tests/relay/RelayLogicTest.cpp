// The relay's decisions that need no sockets: tickets, the target policy,
// HTTP request heads, the entry pages and the configuration file.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "relay/AccountStore.h"
#include "relay/CertCommand.h"
#include "relay/ChannelStream.h"
#include "relay/CommandLine.h"
#include "relay/EntryPages.h"
#include "relay/HttpRequestHead.h"
#include "relay/HttpRequestStream.h"
#include "relay/HttpResponseTracker.h"
#include "relay/LiveRelays.h"
#include "relay/LoginGuard.h"
#include "relay/OwnerProofs.h"
#include "relay/RelayConfig.h"
#include "relay/TargetPolicy.h"
#include "relay/TicketIssuer.h"
#include "tests/relay/TempDir.h"

namespace tarnwix::relay {
namespace {

using test::TempDir;

// Checks the relay's parts by building them directly and comparing their answers with written-out
// expectations, most often row by row from a table of cases. Input is given as literals, and where
// time matters the caller passes it in, so expiry and waiting are tested without sleeping.
// Configuration, key, page, database and certificate files are written into a TempDir that belongs
// to one test, so the tests share no state and can run in any order. Two helpers serve several
// cases: one makes random ticket keys, the other turns a parsed request stream into one comparable
// string.
TicketKey RandomKey() {
    // Each call for a key comes through here, so sodium_init runs many times; it returns 0 the
    // first time, 1 when already done and -1 on failure, hence "at least 0". It has to come before
    // the key is generated.
    EXPECT_GE(sodium_init(), 0);
    TicketKey key;
    crypto_auth_keygen(key.data());
    return key;
}

// A fleet's tickets name their key: each is checked with its own, a key the
// ring lacks is fetched once, and an id older than every known key is not
// worth a fetch.
TEST(TicketIssuer, FleetTicketsNameTheirKey) {
    TicketKeyRing ring;
    // Replace takes the whole set of keys, not an addition: later calls list key 1 again, and
    // leaving it out would drop it from the ring.
    ring.Replace({{1, RandomKey(), 100}});
    int fetches = 0;
    const TicketKey later = RandomKey();
    // The callback is the fetch: it is told the missing id and is expected to put the key into the
    // ring itself. Both issuers count into the same variable, so the checks below cover fetches by
    // either of them.
    const TicketIssuer issuer(ring, 3600, [&](uint32_t id) {
        ++fetches;
        if (id == 2) ring.Replace({{1, *ring.Find(1), 100}, {2, later, 200}});
    });
    // Issued while key 1 is the sole key, so this ticket names id 1. It has to come before the
    // ring gets key 2.
    const std::string first = issuer.Issue("a@example.org", 1000);
    TicketKeyRing otherRing;
    otherRing.Replace({{1, *ring.Find(1), 100}});
    const TicketIssuer otherRelay(otherRing, 3600, [&](uint32_t id) {
        ++fetches;
        if (id == 2) otherRing.Replace({{1, *ring.Find(1), 100}, {2, later, 200}});
    });

    // The issuing side now holds both keys while otherRing still knows just key 1. That gap is
    // what makes the other relay fetch when it meets the second ticket.
    ring.Replace({{1, *ring.Find(1), 100}, {2, later, 200}});
    const std::string second = issuer.Issue("a@example.org", 1001);
    // The four bytes after the first hold the key's id, so they differ between a ticket of key 1
    // and one of key 2.
    EXPECT_NE(first.substr(1, 4), second.substr(1, 4)) << "the newest key signs";
    EXPECT_EQ(otherRelay.Verify(first, 1002), "a@example.org");
    EXPECT_EQ(otherRelay.Verify(second, 1002), "a@example.org") << "a key made elsewhere is fetched";
    // One fetch for two tickets: the first was checked with key 1, already in the other ring, and
    // the second asked for id 2, which the callback then supplied.
    EXPECT_EQ(fetches, 1);
    std::string unknownOld = first;
    // The id's low byte comes first, so clearing this single byte turns id 1 into id 0.
    unknownOld[1] = 0;  // key 0: older than any known
    EXPECT_FALSE(otherRelay.Verify(unknownOld, 1002));
    EXPECT_EQ(fetches, 1);
    EXPECT_FALSE(TicketIssuer(RandomKey(), 3600).Verify(second, 1002)) << "a single-key relay takes none";
}

// The entry server's choice: the least share of capacity in use, counting
// the clients named since the relay's last refresh.
TEST(LiveRelayChoice, NamesTheLeastLoadedAndCountsWhatItNamed) {
    // Choose both answers and counts: each call adds a client to the named relay until a newer
    // Update arrives, so an extra call in this test would change the later results.
    LiveRelayChoice choice;
    EXPECT_FALSE(choice.Choose()) << "nobody live";
    auto relay = [](const char* address, int64_t capacity, int64_t channels, int64_t refreshed) {
        LiveRelay r;
        r.address = address;
        r.capacity = capacity;
        r.channels = channels;
        r.refreshedMs = refreshed;
        return r;
    };
    // Shares in use at the start: a has 10/100 = 0.10, b has 10/1000 = 0.01 and c has 10/10 = 1,
    // which is full.
    choice.Update({relay("a:1", 100, 10, 1), relay("b:1", 1000, 10, 1), relay("c:1", 10, 10, 1)});
    std::map<std::string, int> named;
    // The result is dereferenced without a check, which holds because a and b together have 90 +
    // 990 free places for these 110 calls.
    for (int i = 0; i < 110; ++i) ++named[choice.Choose()->address];
    // b's share stays the lowest until a's 10/100 is reached: 90 for b, then turns.
    EXPECT_GT(named["b:1"], named["a:1"]);
    // Once level at 0.10, a client adds 0.01 to a's share but 0.001 to b's, so a gets about one of
    // each eleven further picks. Of the 20 calls left after b's 90, that is roughly two.
    EXPECT_GT(named["a:1"], 0);
    EXPECT_EQ(named["c:1"], 0) << "a full relay is never named";

    // A refresh counts what was named in its channels: the count starts again.
    choice.Update({relay("a:1", 100, 10, 2), relay("b:1", 1000, 500, 2)});
    // Now a stands at 10/100 = 0.10 and b at 500/1000 = 0.50, so the smaller relay wins despite
    // having fewer free places.
    EXPECT_EQ(choice.Choose()->address, "a:1");
    // The client named a moment ago must not be added to these 99 channels: 99 + 1 would already
    // fill the relay and the next call would name nobody. With the count back at zero there is
    // exactly one place.
    choice.Update({relay("a:1", 100, 99, 3)});
    EXPECT_EQ(choice.Choose()->address, "a:1");
    EXPECT_FALSE(choice.Choose()) << "its last place went to the client before";
}

// A file made before its schema had versions opens as version 1 with its
// accounts; a new file gets the same.
TEST(SqliteAccounts, AFileWithoutAVersionKeepsItsAccounts) {
    TempDir dir;
    const std::string path = dir.Path("old.db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The table is made by hand and user_version is left alone, so it reads 0, SQLite's default.
    // The row's level 4 and enabled 0 both differ from the column defaults, so a row rebuilt from
    // defaults would be noticed.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE accounts (email TEXT PRIMARY KEY COLLATE NOCASE, hash TEXT NOT NULL,"
                           " level INTEGER NOT NULL DEFAULT 0, enabled INTEGER NOT NULL DEFAULT 1);"
                           "INSERT INTO accounts VALUES ('Old@Example.org', 'h', 4, 0)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    auto store = OpenSqliteAccounts(path);
    // The stored address begins with a capital O; the lookup in small letters finds it because the
    // email column collates without case.
    const auto old = store->Find("old@example.org");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->level, 4);
    EXPECT_FALSE(old->enabled);
    // The same collation applies to the primary key, so this spelling collides with the existing
    // row and the add reports false instead of making a second account.
    EXPECT_FALSE(store->AddHashed({"OLD@example.org", "x", 0, true})) << "unique whatever its case";
    // The version is read through a separate plain connection, so the check looks at what is in
    // the file and not at what the store believes.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* version = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &version, nullptr);
    ASSERT_EQ(sqlite3_step(version), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(version, 0), 1);
    // The statement has to be finalized first: sqlite3_close refuses to close a connection that
    // still has one open.
    sqlite3_finalize(version);
    sqlite3_close(db);
}

TEST(TicketIssuer, AnyRelayWithTheKeyAcceptsUntilExpiry) {
    const TicketKey key = RandomKey();
    const TicketIssuer issuer(key, 3600);
    // The two issuers have nothing in common but the key, so whatever Verify needs, the account
    // and the time included, must travel in the ticket.
    const TicketIssuer otherRelay(key, 3600);
    const std::string ticket = issuer.Issue("u@example.org", 1000000);
    ASSERT_FALSE(ticket.empty());
    EXPECT_LT(ticket.size(), 238u) << "must fit the client's login body";
    // The lifetime excludes its end: with 3600 seconds, a ticket of 1000000 still holds at 1003599
    // and is refused at 1003600.
    EXPECT_EQ(otherRelay.Verify(ticket, 1000000 + 3599), "u@example.org");
    EXPECT_FALSE(otherRelay.Verify(ticket, 1000000 + 3600)) << "expired";
    EXPECT_FALSE(TicketIssuer(RandomKey(), 3600).Verify(ticket, 1000001)) << "another deployment's key";

    std::string tampered = ticket;
    // Flipping one bit keeps the length and layout intact, so the refusal has to come from the
    // authentication of the content.
    tampered[10] ^= 1;  // the account
    EXPECT_FALSE(issuer.Verify(tampered, 1000001));
    EXPECT_FALSE(issuer.Verify(ticket.substr(0, 20), 1000001));
    EXPECT_FALSE(issuer.Verify("", 1000001));
    // An account that does not fit gives an empty string, not an exception, so a caller of Issue
    // has to check for empty before sending the ticket.
    EXPECT_TRUE(issuer.Issue(std::string(200, 'a'), 1).empty()) << "too long to fit a login";
}

TEST(TicketIssuer, KeyFileIsCreatedOnceAndPrivate) {
    TempDir dir;
    // The keys directory does not exist yet; the call below has to create it along with the file.
    const std::string path = dir.Path() + "/keys/ticket.key";
    const TicketKey first = LoadOrCreateTicketKey(path);
    // The second call must read the file back. A fresh key on each start would make the tickets
    // issued before a restart worthless.
    EXPECT_EQ(LoadOrCreateTicketKey(path), first);
    // The mask leaves the nine permission bits, which must be exactly owner read and write (0600):
    // a group or other bit fails the test as much as a missing owner bit.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // A file of the wrong length is an error and not a reason to make a new key, so a damaged key
    // file stops the start instead of passing unnoticed.
    dir.Write("bad.key", "short");
    EXPECT_THROW(LoadOrCreateTicketKey(dir.Path() + "/bad.key"), std::runtime_error);
}

TEST(TargetPolicy, RefusesInternalRangesUnlessAllowed) {
    // The empty list adds no exceptions, so this policy shows the built-in refusals alone.
    const TargetPolicy strict({});
    const TargetPolicy loopbackAllowed({"127.0.0.0/8"});
    struct Case {
        const char* address;
        bool strict;
    } cases[] = {
        {"8.8.8.8", true},          {"127.0.0.1", false},   {"10.1.2.3", false},    {"172.16.0.1", false},
        {"172.32.0.1", true},       {"192.168.1.1", false}, {"169.254.1.1", false}, {"224.0.0.251", false},
        {"255.255.255.255", false}, {"0.0.0.0", false},     {"100.64.0.1", false},  {"93.184.216.34", true},
    };
    for (const auto& c : cases) {
        // A bare address parses as a range too, and its network field is then the address itself.
        // The result is dereferenced unchecked, so each row has to be valid IPv4.
        const uint32_t a = ParseIpv4Range(c.address)->network;
        EXPECT_EQ(strict.Allows(a), c.strict) << c.address;
        // The exception must open its own range and nothing else: rfind with position 0 tests for
        // the prefix "127.", and the other rows keep their strict verdict.
        EXPECT_EQ(loopbackAllowed.Allows(a), c.strict || std::string(c.address).rfind("127.", 0) == 0) << c.address;
    }
    // Bad entries throw in the constructor: a prefix length above 32, and a host name, since the
    // list takes addresses and not names.
    EXPECT_THROW(TargetPolicy({"10.0.0.0/33"}), std::runtime_error);
    EXPECT_THROW(TargetPolicy({"example.org"}), std::runtime_error);
}

TEST(HttpRequestHead, FindsTheTargetAndRewritesForTheOrigin) {
    // The rows fix where the target comes from. A URL in the request line wins over Host (the
    // second row ignores "other"), a bare path falls back to Host, and a missing port becomes 80,
    // or 443 for https. The last row ends its lines with a bare LF, which is accepted as well.
    struct Case {
        const char* request;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"CONNECT example.org:8443 HTTP/1.1\r\nHost: example.org:8443\r\n\r\n", "example.org", 8443},
        {"GET http://example.org/a?b=1 HTTP/1.1\r\nHost: other\r\n\r\n", "example.org", 80},
        {"GET https://example.org/ HTTP/1.1\r\n\r\n", "example.org", 443},
        {"GET /a HTTP/1.1\r\nHost: example.org:8080\r\n\r\n", "example.org", 8080},
        {"GET /a HTTP/1.0\nHost: example.org\n\n", "example.org", 80},
    };
    for (const auto& c : cases) {
        HttpRequestHead head(4096);
        // This must stop the test on failure, because the target is meaningful only once the head
        // is complete.
        ASSERT_EQ(head.Feed(c.request), HttpRequestHead::State::Complete) << c.request;
        auto target = head.ProxyTarget();
        ASSERT_TRUE(target) << c.request;
        EXPECT_EQ(target->host, c.host);
        EXPECT_EQ(target->port, c.port);
    }

    HttpRequestHead head(4096);
    // The cuts at bytes 20 and 80 fall inside the host name ("example.o") and inside the
    // Proxy-Connection value (after "keep"), so a parser that handled each piece by itself would
    // go wrong.
    const std::string request =
        "GET http://example.org/a?b=1 HTTP/1.1\r\nHost: example.org\r\nProxy-Connection: keep-alive\r\n"
        "Proxy-Authorization: Basic eDp5\r\nAccept: */*\r\n\r\nBODY";
    // Arrives in pieces, as reads of a socket do.
    EXPECT_EQ(head.Feed(request.substr(0, 20)), HttpRequestHead::State::Incomplete);
    EXPECT_EQ(head.Feed(request.substr(20, 60)), HttpRequestHead::State::Incomplete);
    EXPECT_EQ(head.Feed(request.substr(80)), HttpRequestHead::State::Complete);
    // The origin gets the path form of the URL, and both proxy headers are gone:
    // Proxy-Authorization carries credentials meant for the relay, which must not reach the site.
    EXPECT_EQ(head.OriginHead(), "GET /a?b=1 HTTP/1.1\r\nHost: example.org\r\nAccept: */*\r\n\r\n");
    // Bytes read beyond the blank line are not part of the head. They are kept here so the caller
    // can pass them on; otherwise the start of a body would be lost.
    EXPECT_EQ(head.Rest(), "BODY");
}

TEST(HttpRequestHead, RefusesGarbageAndOversizeHeads) {
    HttpRequestHead garbage(4096);
    EXPECT_EQ(garbage.Feed("\x16\x03\x01 binary\r\n\r\n"), HttpRequestHead::State::Invalid);
    HttpRequestHead oversize(64);
    // These 119 bytes contain no blank line, so the limit of 64 has to act while the head is still
    // incomplete. Otherwise a client could make the relay buffer without end.
    EXPECT_EQ(oversize.Feed("GET / HTTP/1.1\r\nX: " + std::string(100, 'a')), HttpRequestHead::State::Invalid);
    HttpRequestHead noHost(4096);
    // A well-formed head without a URL or a Host line is Complete, not Invalid. The missing target
    // shows up in ProxyTarget alone, so callers need both checks.
    ASSERT_EQ(noHost.Feed("GET /a HTTP/1.1\r\n\r\n"), HttpRequestHead::State::Complete);
    EXPECT_FALSE(noHost.ProxyTarget());
}

TEST(EntryPages, RedirectsRoundRobinOverHealthyRelays) {
    RelayConfig config;
    config.entryRelays = {{"127.0.0.2", 443}, {"127.0.0.3", 443}, {"127.0.0.4", 443}};
    config.forwardRelay = HostPort{"127.0.0.5", 443};
    EntryPages pages(config);
    std::vector<std::string> seen;
    // Three answers over three relays must name each once. They are sorted before the comparison
    // because the position where the rotation begins is not part of the contract.
    for (int i = 0; i < 3; ++i) {
        HttpResponse r = pages.Answer("GET", "/enter.asp?provider=Glenmarrow&user=u1");
        EXPECT_EQ(r.status, 302);
        seen.push_back(r.location);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen,
              (std::vector<std::string>{"http://127.0.0.2:443/", "http://127.0.0.3:443/", "http://127.0.0.4:443/"}));
    pages.SetHealthy(0, false);
    pages.SetHealthy(2, false);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pages.Answer("GET", "/enter.asp").location, "http://127.0.0.3:443/");
    pages.SetHealthy(1, false);
    // With no healthy relay left the answer is an error status, not a redirect to an address known
    // to be down.
    EXPECT_EQ(pages.Answer("GET", "/enter.asp").status, 503);
    // The forward relay has no part in the rotation, so it is still named while all the entry
    // relays are marked unhealthy.
    EXPECT_EQ(pages.Answer("GET", "/quelout.asp?provider=x").location, "http://127.0.0.5:443/");
    // Relays that speak TLS are named by their scheme.
    config.entryTls = true;
    EXPECT_EQ(EntryPages(config).Answer("GET", "/quelout.asp").location, "https://127.0.0.5:443/");
}

TEST(EntryPages, ServesPagesOnlyFromItsDirectory) {
    TempDir dir;
    dir.Write("pages/Register.html", "register");
    dir.Write("pages/Glenmarrow/faq/index.html", "faq");
    dir.Write("pages/ad.html", "ad");
    // This file sits next to the served directory, within reach of a single "..", so the refusals
    // below concern a file that exists.
    dir.Write("secret.txt", "secret");
    RelayConfig config;
    config.pagesDir = dir.Path() + "/pages";
    EntryPages pages(config);
    // A null body means that only the status is compared. Query names a page without its .html,
    // while Url contributes just its path, with index.html added when it ends in a slash. Dots are
    // refused both plain and percent-encoded, so the check has to apply to the decoded path.
    struct Case {
        const char* method;
        const char* url;
        int status;
        const char* body;
    } cases[] = {
        {"GET", "/main.asp?Query=Register", 200, "register"},
        {"GET", "/main.asp?Url=http%3A%2F%2Flocalhost%2FGlenmarrow%2Ffaq%2F", 200, "faq"},
        {"GET", "/main.asp?Url=http://localhost/Glenmarrow/faq/", 200, "faq"},
        {"GET", "/ad.html", 200, "ad"},
        {"HEAD", "/ad.html", 200, "ad"},
        {"GET", "/main.asp?Query=../secret", 404, nullptr},
        {"GET", "/main.asp?Url=http://localhost/../secret.txt", 404, nullptr},
        {"GET", "/%2e%2e/secret.txt", 404, nullptr},
        {"GET", "/../secret.txt", 404, nullptr},
        {"GET", "/nothing.html", 404, nullptr},
        {"GET", "/main.asp", 404, nullptr},
        {"POST", "/enter.asp", 405, nullptr},
        {"GET", "http://localhost/enter.asp", 400, nullptr},
    };
    for (const auto& c : cases) {
        // HEAD yields the page text just as GET does, so Answer itself does not drop the body.
        HttpResponse r = pages.Answer(c.method, c.url);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.url;
        if (c.body) {
            EXPECT_EQ(r.body, c.body) << c.url;
        }
    }
}

TEST(RelayConfigFile, ReadsEveryPartAndNamesBadKeys) {
    TempDir dir;
    dir.Write("relay.toml", R"(
threads = 2
[relay]
listen = ["127.0.0.1:0"]
mode = "accounts"
accounts = "/tmp/a.db"
notice = "ad http://localhost/ad.html"
allow_targets = ["10.0.0.0/8"]
[provider]
name = "P"
[relay_list]
version = 1800
[[relay_list.entry]]
host = "localhost"
port = 80
page = "enter.asp"
display = "auto"
[[relay_list.entry]]
host = "127.0.0.2"
[entry]
listen = ["127.0.0.1:0"]
relays = ["127.0.0.2:443"]
forward = "127.0.0.5:443"
[limits]
login_timeout_ms = 500
)");
    const RelayConfig c = LoadConfig(dir.Path() + "/relay.toml");
    EXPECT_EQ(c.threads, 2);
    // The mode "accounts" in the file is what turns this off.
    EXPECT_FALSE(c.openMode);
    EXPECT_EQ(c.accountsDb, "/tmp/a.db");
    EXPECT_EQ(c.relayListVersion, 1800);
    ASSERT_EQ(c.relayList.size(), 2u);
    // The second entry gives no port and gets 443; the first one sets 80 itself.
    EXPECT_EQ(c.relayList[1].port, 443);
    EXPECT_EQ(c.forwardRelay->port, 443);
    EXPECT_EQ(c.limits.loginTimeoutMs, 500);
    EXPECT_EQ(c.allowTargets, std::vector<std::string>{"10.0.0.0/8"});

    // The value is valid TOML but no usable address. The message has to carry the full key, table
    // included, so an operator can find the line.
    dir.Write("bad.toml", "[relay]\nlisten = [\"127.0.0.1\"]\n");
    try {
        LoadConfig(dir.Path() + "/bad.toml");
        FAIL() << "a listen address without port";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("relay.listen"), std::string::npos) << e.what();
    }
    dir.Write("syntax.toml", "[relay\n");
    // A syntax error comes out as the same exception type as a bad value, so callers need one
    // handler for both.
    EXPECT_THROW(LoadConfig(dir.Path() + "/syntax.toml"), std::runtime_error);
    // An unknown mode is refused and not mapped to a default, since a typing error could otherwise
    // leave the relay open.
    dir.Write("mode.toml", "[relay]\nlisten=[\"127.0.0.1:1\"]\nmode = \"closed\"\n");
    EXPECT_THROW(LoadConfig(dir.Path() + "/mode.toml"), std::runtime_error);
}

TEST(RelayConfigFile, NodeLimitAndChannelBudgetAreReadWithinTheirRanges) {
    TempDir dir;
    // The text ends inside the [limits] table, so whatever line is appended to it becomes a limit.
    const std::string head = "[relay]\nlisten = [\"127.0.0.1:0\"]\n[limits]\n";
    const RelayConfig c = LoadConfig(dir.Write("good.toml", head + "max_nodes = 63\nchannel_buffer_bytes = 65536\n"));
    EXPECT_EQ(c.limits.maxNodes, 63);
    EXPECT_EQ(c.limits.channelBufferBytes, 65536u);
    // The upper end is part of the range; together with 63 above and the rows 62 and 65536 below,
    // both edges are checked from both sides.
    EXPECT_EQ(LoadConfig(dir.Write("top.toml", head + "max_nodes = 65535\n")).limits.maxNodes, 65535);

    // Rows with a number just outside the range expect its bounds in the message; the rows with a
    // string and with a negative number require only the key's name.
    struct Case {
        const char* line;
        const char* message;
    } cases[] = {
        {"max_nodes = 62", "limits.max_nodes: expected a number from 63 to 65535"},
        {"max_nodes = 65536", "limits.max_nodes: expected a number from 63 to 65535"},
        {"max_nodes = \"many\"", "limits.max_nodes"},
        {"channel_buffer_bytes = 65535", "limits.channel_buffer_bytes: expected a number from 65536"},
        {"channel_buffer_bytes = -1", "limits.channel_buffer_bytes"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.Write("bad.toml", head + c.line + "\n");
        try {
            LoadConfig(path);
            ADD_FAILURE() << c.line;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// The built-in deployment's open mode and loopback targets hold only while
// nobody else can reach the relay.
TEST(RelayCommandLine, BuiltInOpenModeAndLoopbackTargetsStayOnLoopback) {
    // For rows that must not start, the last two fields are not looked at, since there is no
    // parsed result to compare.
    struct Case {
        std::vector<std::string> args;
        bool starts;
        bool openMode;
        std::vector<std::string> allowed;
    };
    // An --allow on a loopback relay is added after the built-in range and does not replace it.
    // One public address is enough for a refusal, even the entry server's beside a loopback relay.
    // With --open the relay may listen anywhere but loses the built-in loopback target, while an
    // explicit --allow brings it back.
    const std::vector<Case> cases = {
        {{}, true, true, {"127.0.0.0/8"}},
        {{"--listen", "127.0.0.1:0"}, true, true, {"127.0.0.0/8"}},
        {{"--listen", "localhost:9000", "--allow", "10.0.0.0/8"}, true, true, {"127.0.0.0/8", "10.0.0.0/8"}},
        {{"--listen", "0.0.0.0:443"}, false, true, {}},
        {{"--listen", "127.0.0.1:443", "--entry", "192.0.2.7:80"}, false, true, {}},
        {{"--listen", "relay.example.org:443"}, false, true, {}},
        {{"--listen", "0.0.0.0:443", "--open"}, true, true, {}},
        {{"--listen", "0.0.0.0:443", "--accounts", "a.db", "--allow", "127.0.0.0/8"}, true, false, {"127.0.0.0/8"}},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        if (!c.starts) {
            try {
                ParseCommandLine(c.args);
                ADD_FAILURE() << "started";
            } catch (const std::runtime_error& e) {
                // The text is checked as well as the type, so a refusal for some other reason,
                // such as an address that fails to parse, does not pass for this one.
                EXPECT_NE(std::string(e.what()).find("needs --open or --accounts"), std::string::npos) << e.what();
            }
            continue;
        }
        const CommandLine cl = ParseCommandLine(c.args);
        EXPECT_EQ(cl.config.openMode, c.openMode);
        EXPECT_EQ(cl.config.allowTargets, c.allowed);
    }
}

// A configuration file without relay.mode would run open: beyond loopback it
// is refused as the command line is, unless the command line names the mode.
TEST(RelayCommandLine, AConfigurationWithoutAModeStaysOnLoopback) {
    TempDir dir;
    // The fourth row matters most: the file alone would be accepted, but --listen on the command
    // line takes it beyond loopback. The rule therefore has to be applied after both sources are
    // merged, not when the file is read.
    struct Case {
        const char* toml;
        std::vector<std::string> extraArgs;
        bool starts;
    } cases[] = {
        {"[relay]\nlisten = [\"127.0.0.1:9000\"]\n", {}, true},
        {"[relay]\nlisten = [\"0.0.0.0:443\"]\n", {}, false},
        {"[relay]\nlisten = [\"127.0.0.1:9000\"]\n[entry]\nlisten = [\"192.0.2.7:80\"]\n", {}, false},
        {"[relay]\nlisten = [\"127.0.0.1:9000\"]\n", {"--listen", "0.0.0.0:443"}, false},
        {"[relay]\nlisten = [\"0.0.0.0:443\"]\nmode = \"open\"\n", {}, true},
        {"[relay]\nlisten = [\"0.0.0.0:443\"]\nmode = \"accounts\"\n", {}, true},
        {"[relay]\nlisten = [\"0.0.0.0:443\"]\n", {"--open"}, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--config", dir.Write("relay.toml", c.toml)};
        // The extra options follow --config, so these rows cover overrides that come after the
        // file on the command line.
        args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
        SCOPED_TRACE(std::string(c.toml) + (c.extraArgs.empty() ? "" : c.extraArgs.front()));
        if (c.starts) {
            EXPECT_NO_THROW(ParseCommandLine(args));
            continue;
        }
        try {
            ParseCommandLine(args);
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("needs relay.mode"), std::string::npos) << e.what();
        }
    }
}

TEST(LoginGuard, FailuresSlowTheAddressAndTheAccountThenAreForgotten) {
    using std::chrono::milliseconds;
    LoginGuard guard;
    const auto t0 = LoginGuard::Clock::now();
    // The failure counts are running totals, not additions. Up to four failures cost nothing; the
    // fifth costs one second and each further one doubles it, so the tenth gives 1000 * 2^5 =
    // 32000 ms. The twelfth would give 128000 and is cut to 60000.
    struct Step {
        int failuresBefore;
        milliseconds expected;
    } steps[] = {{0, milliseconds(0)},    {4, milliseconds(0)},      {5, milliseconds(1000)},
                 {6, milliseconds(2000)}, {10, milliseconds(32000)}, {12, milliseconds(60000)}};
    int failures = 0;
    for (const Step& step : steps) {
        while (failures < step.failuresBefore) {
            guard.Record("192.0.2.1", "victim@example.org", false, t0);
            ++failures;
        }
        // The account here has no failures of its own, so this wait comes from the address alone.
        // The next check is the reverse: a new address, and the account in different case.
        EXPECT_EQ(guard.DelayFor("192.0.2.1", "someone@example.org", t0), step.expected) << failures;
        EXPECT_EQ(guard.DelayFor("192.0.2.9", "VICTIM@example.org", t0), step.expected)
            << "the account's failures slow other addresses too";
    }
    // The wait counts from the last failure, and a quiet quarter of an hour forgets.
    EXPECT_EQ(guard.DelayFor("192.0.2.1", "x", t0 + std::chrono::seconds(59)), milliseconds(1000));
    // At 59 seconds 1000 of the 60000 ms were left, so waiting shortens the delay but keeps the
    // count. At exactly 15 minutes the count is gone too.
    EXPECT_EQ(guard.DelayFor("192.0.2.1", "x", t0 + std::chrono::minutes(15)), milliseconds(0));

    // An address that has logged in before is not slowed by an account under attack.
    LoginGuard second;
    // The success comes before the failures, which is what makes this address known for the
    // account when the guessing begins.
    second.Record("198.51.100.5", "owner@example.org", true, t0);
    for (int i = 0; i < 8; ++i) second.Record("203.0.113.66", "owner@example.org", false, t0);
    EXPECT_EQ(second.DelayFor("198.51.100.5", "owner@example.org", t0), milliseconds(0));
    // An address with no history still meets the account's delay, so the exemption belongs to the
    // known address and does not lift the account's protection.
    EXPECT_GT(second.DelayFor("203.0.113.67", "owner@example.org", t0), milliseconds(0));
    // A success clears the address's count.
    second.Record("203.0.113.66", "other@example.org", true, t0);
    EXPECT_EQ(second.DelayFor("203.0.113.66", "other@example.org", t0), milliseconds(0));
}

TEST(LoginGuard, BoundsConnectionsBeforeLoginAndKeepsCheckSlotsForKnownAddresses) {
    // Three checks with one reserved leave two slots to addresses that have not logged in before;
    // a known address may use all three.
    LoginGuardLimits limits;
    limits.unauthenticatedPerAddress = 3;
    limits.passwordChecks = 3;
    limits.reservedForKnown = 1;
    LoginGuard guard(limits);
    const auto t0 = LoginGuard::Clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(guard.Admit("192.0.2.1", t0), LoginGuard::Admission::Admitted);
    EXPECT_EQ(guard.Admit("192.0.2.1", t0), LoginGuard::Admission::Refused);
    // The first refusal differs from those that follow, so that the caller can log one and stay
    // silent for the rest.
    EXPECT_EQ(guard.Admit("192.0.2.1", t0), LoginGuard::Admission::RefusedQuietly) << "one line per flood";
    EXPECT_EQ(guard.Admit("192.0.2.2", t0), LoginGuard::Admission::Admitted) << "other addresses are not touched";
    // Each admitted connection holds its place until it is released. A missing Release would lock
    // the address out after three connections.
    guard.Release("192.0.2.1");
    EXPECT_EQ(guard.Admit("192.0.2.1", t0), LoginGuard::Admission::Admitted);

    guard.Record("198.51.100.5", "owner@example.org", true, t0);
    std::vector<std::string> started;
    // The callback stands for the start of a password check. It may run inside QueueCheck when a
    // slot is free, or later from EndCheck, so it takes the name by value.
    const auto queue = [&](const std::string& address, const std::string& name) {
        guard.QueueCheck(address, [&started, name] { started.push_back(name); });
    };
    using Names = std::vector<std::string>;
    queue("192.0.2.1", "a");
    queue("192.0.2.2", "b");
    queue("192.0.2.3", "c");
    queue("192.0.2.4", "d");
    EXPECT_EQ(started, (Names{"a", "b"})) << "the last slot is kept for known addresses";
    queue("198.51.100.5", "known");
    queue("198.51.100.5", "known again");
    EXPECT_EQ(started, (Names{"a", "b", "known"})) << "a known address passes the line for the kept slot";
    // EndCheck is not told which check ended, it just frees a slot. Two are still running, which
    // is the limit for unknown addresses, so c stays in line although it came first, and the known
    // address takes the third slot.
    guard.EndCheck();
    EXPECT_EQ(started, (Names{"a", "b", "known", "known again"}));
    guard.EndCheck();
    EXPECT_EQ(started.back(), "known again") << "the shared slots are still full";
    // This leaves one check running, so c may start and brings the count back to two. The next
    // EndCheck does the same for d.
    guard.EndCheck();
    guard.EndCheck();
    EXPECT_EQ(started, (Names{"a", "b", "known", "known again", "c", "d"})) << "the others in their order";

    // An address that becomes known while its logins wait in line (the first
    // login through a NAT succeeds) has the kept slot for the rest of them.
    LoginGuard nat(limits);
    // Both parts of the test append to the same list, so it is emptied before the second guard
    // starts.
    started.clear();
    const auto natQueue = [&](const std::string& name) {
        nat.QueueCheck("203.0.113.9", [&started, name] { started.push_back(name); });
    };
    for (const char* name : {"1", "2", "3", "4"}) natQueue(name);
    EXPECT_EQ(started, (Names{"1", "2"}));
    nat.Record("203.0.113.9", "first@example.org", true, t0);
    // One of the two checks ends, leaving one running and two slots free. Both waiting logins may
    // take them, because whether an address is known is judged when a slot opens and not when the
    // login was queued.
    nat.EndCheck();
    EXPECT_EQ(started, (Names{"1", "2", "3", "4"}));
}

// A login that shows the account's owner proof, from an address the relay
// has never seen (after a restart every address is new), is neither slowed
// by the failures others caused for the account nor kept behind them in the
// line for a check; its own address's failures still slow it, and its own
// wrong password still counts.
TEST(LoginGuard, AProvenOwnerIsNotSlowedByOthersGuessingAtTheAccount) {
    using std::chrono::milliseconds;
    LoginGuardLimits limits;
    limits.passwordChecks = 2;
    limits.reservedForKnown = 1;
    LoginGuard guard(limits);
    const auto t0 = LoginGuard::Clock::now();
    // Spread over 50 addresses, 300 failures give six for each one, above the four that are free.
    // So each guessing address is slowed on its own account, besides what the account has
    // collected.
    for (int i = 0; i < 300; ++i) guard.Record("203.0.113." + std::to_string(i % 50), "owner@example.org", false, t0);
    EXPECT_GT(guard.DelayFor("198.51.100.5", "owner@example.org", t0), milliseconds(0));
    // The last argument says that the login showed a valid proof. It removes the account's part of
    // the delay, and this address has no failures of its own.
    EXPECT_EQ(guard.DelayFor("198.51.100.5", "owner@example.org", t0, true), milliseconds(0));
    EXPECT_GT(guard.DelayFor("203.0.113.7", "owner@example.org", t0, true), milliseconds(0))
        << "a guessing address stays slowed, proof or not";

    std::vector<std::string> started;
    const auto queue = [&](const std::string& name, bool proven) {
        guard.QueueCheck(
            "198.51.100." + name, [&started, name] { started.push_back(name); }, proven);
    };
    // Two slots with one kept leave a single shared one: the first login takes it, the second
    // waits, and the proven third passes it although its address is just as unknown.
    queue("1", false);
    queue("2", false);
    queue("3", true);
    EXPECT_EQ(started, (std::vector<std::string>{"1", "3"})) << "the owner takes the kept slot";

    // Without this rule a stolen proof would allow unlimited guesses at the password from one
    // address.
    for (int i = 0; i < 8; ++i) guard.Record("198.51.100.5", "owner@example.org", false, t0);
    EXPECT_GT(guard.DelayFor("198.51.100.5", "owner@example.org", t0, true), milliseconds(0))
        << "wrong passwords with a proof count as failures";
}

TEST(OwnerProofs, HoldForTheirAccountUnderTheDeploymentsKeyUntilTheyExpire) {
    const TicketKey key = RandomKey();
    const OwnerProofs proofs(key, 3600);
    // The time is passed in for both issuing and checking, so the limits below are exact to the
    // second.
    const int64_t now = 1'800'000'000;
    const std::string proof = proofs.Issue("Owner@example.org", now);
    EXPECT_EQ(proof.size(), OwnerProofs::kProofBytes);
    // The proof was issued for a name with a capital O, so the account's case must not enter the
    // authenticated text.
    EXPECT_TRUE(proofs.Verify(proof, "owner@example.org", now + 10)) << "the account in any case";
    EXPECT_TRUE(OwnerProofs(key, 3600).Verify(proof, "Owner@example.org", now)) << "another relay, or after a restart";
    EXPECT_FALSE(proofs.Verify(proof, "other@example.org", now));
    // As with tickets, the end is excluded: a proof is no longer valid once its full 3600 seconds
    // have passed.
    EXPECT_FALSE(proofs.Verify(proof, "Owner@example.org", now + 3600)) << "expired";
    EXPECT_FALSE(proofs.Verify(proof, "Owner@example.org", now - 3600)) << "issued in the future";
    EXPECT_FALSE(OwnerProofs(RandomKey(), 3600).Verify(proof, "Owner@example.org", now));
    EXPECT_FALSE(proofs.Verify(proof.substr(1), "Owner@example.org", now));
    std::string altered = proof;
    altered[10] = char(altered[10] ^ 1);
    EXPECT_FALSE(proofs.Verify(altered, "Owner@example.org", now));
    // Tickets and proofs are made from the same key, so each must be bound to its own purpose.
    // Otherwise a proof, which only eases the delay, could stand in for a login.
    const TicketIssuer tickets(key, 3600);
    EXPECT_FALSE(tickets.Verify(proof, now)) << "a proof is no ticket";
    EXPECT_FALSE(proofs.Verify(tickets.Issue("Owner@example.org", now).substr(0, 16), "Owner@example.org", now));
}

// What a stream of requests on one HTTP node becomes, fed whole and fed in
// two pieces split at every position: the same heads (with their targets)
// and the same bytes in between.
std::string DescribeStream(const std::string& input, size_t split, HttpRequestStream::State& state) {
    // The limit of 4096 applies to a request head; the row with a header of 5000 letters relies on
    // it.
    HttpRequestStream stream(4096);
    std::vector<HttpRequestStream::Piece> pieces;
    // Feed appends to the vector, so the pieces of both halves end up in one list. At split 0, and
    // at the full length, one of the two calls gets empty input and must accept it.
    state = stream.Feed(std::string_view(input).substr(0, split), pieces);
    // After Invalid the stream is not fed again, so the error of the first half cannot be
    // overwritten by the second.
    if (state != HttpRequestStream::State::Invalid) state = stream.Feed(std::string_view(input).substr(split), pieces);
    std::string out;
    // Heads are marked with their target, while body bytes are joined without a mark. Where a body
    // was cut depends on the split and may differ, so it must not show in the result.
    for (const auto& piece : pieces) {
        if (piece.isHead) {
            out += "[" + std::string(piece.connect ? "CONNECT " : "") + piece.target.host + ":" +
                   std::to_string(piece.target.port) + "]" + piece.bytes;
        } else {
            out += piece.bytes;
        }
    }
    return out;
}

TEST(HttpRequestStream, EveryRequestGoesToItsOwnTargetWithoutProxyHeaders) {
    // For Invalid rows the expected text stays empty and is not compared, because how much was
    // passed on before the error depends on the split.
    struct Case {
        const char* name;
        std::string input;
        HttpRequestStream::State state;
        std::string expected;
    };
    // The body in the second row is exactly 12 bytes and looks like a request line, so only
    // counting by Content-Length tells it from the real request after it. In the CONNECT row
    // nothing of the head is passed on, and the request-like text behind it belongs to the tunnel
    // and stays unchanged.
    const std::vector<Case> cases = {
        {"keep-alive to another host",
         "GET http://a.example/1 HTTP/1.1\r\nHost: a.example\r\nProxy-Authorization: Basic eA==\r\n\r\n"
         "GET http://b.example:8080/2 HTTP/1.1\r\nHost: b.example:8080\r\nProxy-Connection: keep-alive\r\n"
         "Cookie: b=1\r\n\r\n",
         HttpRequestStream::State::Requests,
         "[a.example:80]GET /1 HTTP/1.1\r\nHost: a.example\r\n\r\n"
         "[b.example:8080]GET /2 HTTP/1.1\r\nHost: b.example:8080\r\nCookie: b=1\r\n\r\n"},
        {"a body by length, then the next request",
         "POST http://a.example/f HTTP/1.1\r\nHost: a.example\r\nContent-Length: 12\r\n\r\nGET / HTTP/1"
         "GET http://a.example/g HTTP/1.1\r\nHost: a.example\r\n\r\n",
         HttpRequestStream::State::Requests,
         "[a.example:80]POST /f HTTP/1.1\r\nHost: a.example\r\nContent-Length: 12\r\n\r\nGET / HTTP/1"
         "[a.example:80]GET /g HTTP/1.1\r\nHost: a.example\r\n\r\n"},
        {"a chunked body passes as it came",
         "POST http://a.example/c HTTP/1.1\r\nHost: a.example\r\nTransfer-Encoding: chunked\r\n\r\n"
         "4\r\nabcd\r\n0\r\n\r\n"
         "GET http://c.example/ HTTP/1.1\r\nHost: c.example\r\n\r\n",
         HttpRequestStream::State::Requests,
         "[a.example:80]POST /c HTTP/1.1\r\nHost: a.example\r\nTransfer-Encoding: chunked\r\n\r\n"
         "4\r\nabcd\r\n0\r\n\r\n"
         "[c.example:80]GET / HTTP/1.1\r\nHost: c.example\r\n\r\n"},
        {"after CONNECT the bytes are the tunnel's",
         "CONNECT t.example:443 HTTP/1.1\r\nHost: t.example:443\r\n\r\nGET http://x.example/ HTTP/1.1\r\n\r\n",
         HttpRequestStream::State::Tunnel, "[CONNECT t.example:443]GET http://x.example/ HTTP/1.1\r\n\r\n"},
        {"a second request without a target",
         "GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\n\r\nGET / HTTP/1.1\r\n\r\n",
         HttpRequestStream::State::Invalid, ""},
        {"garbage after a request",
         "GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\n\r\n\x01\x02 nonsense\r\n\r\n",
         HttpRequestStream::State::Invalid, ""},
        {"a head past the limit", "GET http://a.example/ HTTP/1.1\r\nX: " + std::string(5000, 'x') + "\r\n\r\n",
         HttpRequestStream::State::Invalid, ""},
    };
    for (const Case& c : cases) {
        // The upper bound is included, so the input is also fed whole, from either side.
        for (size_t split = 0; split <= c.input.size(); ++split) {
            SCOPED_TRACE(std::string(c.name) + ", split at " + std::to_string(split));
            HttpRequestStream::State state;
            const std::string got = DescribeStream(c.input, split, state);
            // A failure ends the test at once, as hundreds of neighbouring splits would otherwise
            // report the same error.
            ASSERT_EQ(state, c.state);
            if (state != HttpRequestStream::State::Invalid) {
                ASSERT_EQ(got, c.expected);
            }
        }
    }
}

}  // namespace
}  // namespace tarnwix::relay

namespace tarnwix::relay {
namespace {

// The node waits for Settled before it opens another connection: each case
// is one response (after one request, HEAD or not), fed whole and then a byte
// at a time; whether it is complete, and that the stream stays followed.
TEST(HttpResponseTracker, KnowsWhenEachResponseIsWhole) {
    // The head flag says whether the request was HEAD. The same response text is complete or not
    // depending on it, since a HEAD answer carries a Content-Length but no body.
    struct Case {
        const char* what;
        bool head;
        std::string response;
        bool complete;
    };
    // The incomplete rows fall into two kinds. Some merely lack bytes; the others have no end that
    // can be seen in the stream: a body that runs until the close, a switch of protocols, and text
    // that is not HTTP. An interim 100 does not answer the request, but the 204 after it does.
    const std::vector<Case> cases = {
        {"length", false, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", true},
        {"length, body missing", false, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab", false},
        {"HEAD has no body", true, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", true},
        {"chunked", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", true},
        {"chunked, last chunk missing", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n",
         false},
        {"interim only", false, "HTTP/1.1 100 Continue\r\n\r\n", false},
        {"interim then final", false, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", true},
        {"304 without body", false, "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", true},
        {"until the close", false, "HTTP/1.0 200 OK\r\n\r\nbody", false},
        {"switching protocols", false, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n",
         false},
        {"no HTTP at all", false, "SSH-2.0-x\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        for (const bool byteByByte : {false, true}) {
            HttpResponseTracker tracker;
            EXPECT_TRUE(tracker.Settled());
            // The request is announced before its response is fed, because the tracker needs its
            // kind to know whether a body follows.
            tracker.RequestSent(c.head);
            size_t completed = 0;
            if (byteByByte) {
                // Feed returns how many responses this read completed, so the sum over single
                // bytes must equal the count from one read.
                for (char byte : c.response) completed += tracker.Feed(std::string_view(&byte, 1));
            } else {
                completed = tracker.Feed(c.response);
            }
            EXPECT_EQ(completed, c.complete ? 1u : 0u) << c.what;
            EXPECT_EQ(tracker.Settled(), c.complete) << c.what;
        }
    }
    // Pipelined answers to a GET, a HEAD and a GET in one read, then a
    // response no request asked for, which settles nothing.
    HttpResponseTracker tracker;
    tracker.RequestSent(false);
    tracker.RequestSent(true);
    tracker.RequestSent(false);
    // The first answer is whole with its one byte. The second announces 50 bytes but answers the
    // HEAD, so the next response starts right behind its head. The third has one of its two bytes,
    // which makes two completed and one open.
    EXPECT_EQ(tracker.Feed("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"
                           "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n"
                           "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nx"),
              2u);
    EXPECT_FALSE(tracker.Settled());
    EXPECT_EQ(tracker.Feed("y"), 1u);
    EXPECT_TRUE(tracker.Settled());
    // With no request outstanding this response counts as zero, so it cannot be taken for the
    // answer to a request sent later.
    EXPECT_EQ(tracker.Feed("HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n"), 0u);
    EXPECT_TRUE(tracker.Settled());
}

TEST(RelayTls, ConfigurationNamesListenersCertificatesAndEntryPins) {
    test::TempDir dir;
    const std::string pin = "oucO5je3ITkPXZFYGGsWLIV+I7VBnkD8/d3ZMF0Bj9o=";
    // The raw string is closed and reopened around the pin, so the file and the comparison below
    // use the same value.
    dir.Write("relay.toml", R"(
[relay]
listen = ["127.0.0.1:0"]
[[relay.tls]]
listen = ["127.0.0.1:0", "127.0.0.2:0"]
cert = "/etc/r.crt"
key = "/etc/r.key"
[relay_list]
version = 2
[[relay_list.entry]]
host = "relay.example.org"
tls = true
[[relay_list.entry]]
host = "127.0.0.2"
pin = ")" + pin + R"("
[[relay_list.entry]]
host = "127.0.0.3"
)");
    const RelayConfig c = LoadConfig(dir.Path("relay.toml"));
    // One [[relay.tls]] table makes one listener group: its two addresses share the certificate
    // and key.
    ASSERT_EQ(c.relayTlsListen.size(), 1u);
    EXPECT_EQ(c.relayTlsListen[0].addresses.size(), 2u);
    EXPECT_EQ(c.relayTlsListen[0].certFile, "/etc/r.crt");
    ASSERT_EQ(c.relayList.size(), 3u);
    EXPECT_EQ(c.relayList[0].tls, (TRelayTls{true, ""}));
    EXPECT_EQ(c.relayList[1].tls, (TRelayTls{true, pin}));  // a pin implies TLS
    // An entry with neither tls nor pin stays plain, so TLS is not assumed from the default port.
    EXPECT_EQ(c.relayList[2].tls, TRelayTls{});

    // The rows cover a pin of the wrong form, a listener without a certificate and one without an
    // address. Each must be reported under its own key, not just under the table.
    struct Bad {
        const char* toml;
        const char* key;
    } bad[] = {
        {"[relay]\nlisten=[\"127.0.0.1:1\"]\n[[relay_list.entry]]\nhost=\"a\"\npin=\"short\"\n",
         "relay_list.entry.pin"},
        {"[[relay.tls]]\nlisten=[\"127.0.0.1:1\"]\nkey=\"k\"\n", "relay.tls.cert"},
        {"[[relay.tls]]\ncert=\"c\"\nkey=\"k\"\n", "relay.tls.listen"},
    };
    for (const Bad& b : bad) {
        dir.Write("bad.toml", b.toml);
        try {
            LoadConfig(dir.Path("bad.toml"));
            ADD_FAILURE() << b.toml;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(b.key), std::string::npos) << e.what();
        }
    }
}

TEST(RelayTls, CommandLineTlsListenersNeedCertificateAndKey) {
    const CommandLine cl = ParseCommandLine({"--tls-listen", "127.0.0.1:0", "--cert", "c.pem", "--key", "k.pem"});
    ASSERT_EQ(cl.config.relayTlsListen.size(), 1u);
    EXPECT_EQ(cl.config.relayTlsListen[0].keyFile, "k.pem");
    EXPECT_TRUE(cl.config.relayListen.empty());  // TLS alone replaces the built-in plain addresses
    // A plain address named explicitly is kept beside the TLS one; only the built-in addresses
    // give way.
    EXPECT_EQ(ParseCommandLine({"--listen", "127.0.0.1:0", "--tls-listen", "127.0.0.1:0", "--cert", "c", "--key", "k"})
                  .config.relayListen.size(),
              1u);
    // Half a setup is refused in both directions: a TLS listener without its files, and files
    // without a listener. The last two rows are a cert create lacking --key and an unknown cert
    // command.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--tls-listen", "127.0.0.1:0"},
                                                 {"--cert", "c", "--key", "k"},
                                                 {"cert", "create", "--cert", "c"},
                                                 {"cert", "make"}})
        EXPECT_THROW(ParseCommandLine(args), std::runtime_error) << args[0];
}

// The pin is the SHA-256 of the certificate's public key as the openssl
// command computes it, so an operator can check it by hand.
TEST(RelayTls, CertCreateWritesAPrivateKeyAndPrintsTheKeysPin) {
    test::TempDir dir;
    std::ostringstream out, err;
    // A return of 0 means success; on failure the reason is in err, which is why it is attached to
    // the assertion.
    ASSERT_EQ(RunCertCreate(dir.Path("r.crt"), dir.Path("r.key"), {"relay.example.org", "10.1.2.3"}, 30, out, err), 0)
        << err.str();
    EXPECT_EQ(std::filesystem::status(dir.Path("r.key")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string printed = out.str();
    // The pin follows a five-character label. A SHA-256 digest has 32 bytes, which base64 writes
    // as 44 characters including the padding.
    const std::string pin = printed.substr(5, 44);
    EXPECT_TRUE(IsKeyPinText(pin)) << printed;
    // The pipeline takes the public key out of the certificate, turns it into DER, hashes that and
    // encodes it. The pin therefore covers the key and not the certificate, and stays the same
    // when a certificate is renewed with the same key. The test needs openssl and base64 on the
    // path.
    const std::string command = "openssl x509 -in '" + dir.Path("r.crt") +
                                "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary "
                                "| base64";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[128] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
    ::pclose(pipe);
    // base64 ends its output with a newline, so 45 bytes are expected here.
    EXPECT_EQ(std::string(buffer, n), pin + "\n");
    // The listener takes the pair; a key of another pair is refused with the file's name.
    EXPECT_NO_THROW(ServerTlsContext(dir.Path("r.crt"), dir.Path("r.key")));
    // An empty list of names is accepted too. This second pair exists to supply a valid key that
    // does not belong to the first certificate.
    ASSERT_EQ(RunCertCreate(dir.Path("o.crt"), dir.Path("o.key"), {}, 30, out, err), 0);
    try {
        // Both files are readable and well formed, so the refusal can only come from comparing the
        // key with the certificate. It has to happen here, at construction, and not at the first
        // client's handshake.
        ServerTlsContext context(dir.Path("r.crt"), dir.Path("o.key"));
        ADD_FAILURE() << "a key of another certificate";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("o.key"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace tarnwix::relay
