// Fetching whole bodies for the pages the program shows, against scripted
// servers on loopback: the body and where it came from, and every way a fetch
// is abandoned with its error line.
#include "platform/HttpFetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/ErrorLog.h"
#include "tests/support/LoopbackServer.h"

namespace tarnwix {
namespace {

using test::LoopbackServer;
using namespace std::chrono_literals;

// The defaults leave room for the 12-byte page but not for /big (2000 bytes) or /stream (5000
// bytes), and give loopback answers 5 s.
THttpFetchSettings Direct(std::size_t maxBytes = 1000, std::chrono::milliseconds timeLimit = 5000ms) {
    THttpFetchSettings settings;
    settings.access = THttpProxyAccess::Explicit;  // no proxy
    settings.maxBytes = maxBytes;
    settings.timeLimit = timeLimit;
    return settings;
}

std::string Base(const LoopbackServer& server) { return "http://127.0.0.1:" + std::to_string(server.Port()); }

// Answers by path: /page, /moved (302 to /page), /file (302 to a local file),
// /missing (404), /big (Content-Length), /stream (no length, close-delimited),
// /slow (head, then nothing).
void Serve(int client) {
    // The path is the second word of the request line. For "GET /page HTTP/1.1" the search from
    // index 4 finds the space at 9, so 9 - 4 = 5 characters, "/page", are taken.
    const std::string head = LoopbackServer::ReadHead(client);
    if (head.size() < 5) return;  // the client gave up before asking
    const std::string path = head.substr(4, head.find(' ', 4) - 4);
    auto answer = [&](const std::string& status, const std::string& headers, const std::string& body) {
        LoopbackServer::SendAll(client, "HTTP/1.1 " + status + "\r\n" + headers + "Connection: close\r\n\r\n" + body);
    };
    if (path == "/page") {
        answer("200 OK", "Content-Type: text/html; charset=gbk\r\nContent-Length: 12\r\n", "<b>hello</b>");
    } else if (path == "/moved") {
        answer("302 Found", "Location: /page\r\nContent-Length: 0\r\n", "");
    } else if (path == "/file") {
        answer("302 Found", "Location: file:///etc/passwd\r\nContent-Length: 0\r\n", "");
    } else if (path == "/missing") {
        answer("404 Not Found", "Content-Length: 0\r\n", "");
    } else if (path == "/big") {
        answer("200 OK", "Content-Length: 2000\r\n", std::string(2000, 'x'));
    } else if (path == "/stream") {
        // Without a Content-Length the client learns the size only by counting what arrives, so
        // this path tests the limit during reading, while /big announces its excess in the head.
        answer("200 OK", "", std::string(5000, 'x'));
    } else if (path == "/slow") {
        // Three of the promised 100 bytes leave the body unfinished, and waiting for the client
        // keeps the connection open. The fetch can then end only by its time limit or by being
        // abandoned.
        LoopbackServer::SendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
        LoopbackServer::WaitClosed(client);
    }
}

TEST(HttpFetch, BringsTheWholeBodyAndWhereItCameFrom) {
    LoopbackServer server(Serve);
    THttpFetch fetch(Direct());
    THttpFetchResult page = fetch.Get(Base(server) + "/moved");
    EXPECT_EQ(page.error, 0);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<b>hello</b>");
    EXPECT_EQ(page.contentType, "text/html; charset=gbk");
    // The reported address is the one reached after the redirect, not the /moved that was asked
    // for.
    EXPECT_EQ(page.address, Base(server) + "/page");
}

TEST(HttpFetch, AbandonsWithAnErrorLineNamingTheAddress) {
    LoopbackServer server(Serve);
    struct Case {
        std::string address;
        int error;
        std::string says;
    } cases[] = {
        {Base(server) + "/missing", code::HttpInvalidResponse, "status 404"},
        {Base(server) + "/big", code::HttpInvalidResponse, "larger than 1000 bytes"},
        {Base(server) + "/stream", code::HttpInvalidResponse, "larger than 1000 bytes"},
        {Base(server) + "/slow", code::HttpTimeout, "not loaded within 300 ms"},
        {Base(server) + "/file", code::HttpInvalidUrl, "away from http and https"},
        {"file:///etc/passwd", code::HttpInvalidUrl, "not an http or https address"},
        {"javascript:alert(1)", code::HttpInvalidUrl, "not an http or https address"},
    };
    // One fetch object serves all the cases in turn, so an abandoned fetch must leave nothing
    // behind that spoils the next.
    THttpFetch fetch(Direct(1000, 300ms));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // Read anew for each case, so the check below demands exactly one new error line per
        // failed fetch.
        const std::uint32_t errorsBefore = ErrorCount.load();
        THttpFetchResult result = fetch.Get(c.address);
        EXPECT_EQ(result.error, c.error);
        EXPECT_TRUE(result.body.empty());
        EXPECT_EQ(ErrorCount.load(), errorsBefore + 1);
        const std::string line = ReadLastError();
        EXPECT_NE(line.find("[THttpFetch]"), std::string::npos) << line;
        // The line must name the address that was asked for. For /file that is the http address,
        // although the redirect's target is what gets refused.
        EXPECT_NE(line.find(c.address), std::string::npos) << line;
        EXPECT_NE(line.find(c.says), std::string::npos) << line;
    }
}

TEST(HttpFetch, AShorterTimeLeftWins) {
    LoopbackServer server(Serve);
    THttpFetch fetch(Direct(1000, 60000ms));
    // The time left passed to Get (200 ms) undercuts the 60 s of the settings. If the settings
    // won, this test would hang for a minute.
    EXPECT_EQ(fetch.Get(Base(server) + "/slow", 200ms).error, code::HttpTimeout);
}

TEST(HttpFetch, AnAbandonedFetchEndsQuietlyWhenWoken) {
    LoopbackServer server(Serve);
    THttpFetch fetch(Direct(1000, 60000ms));
    std::atomic<bool> abandoned{false};
    // Waiting for an accepted connection makes the wake arrive while the fetch is under way, not
    // before it has begun.
    std::thread giveUp([&] {
        while (server.Accepted() == 0) std::this_thread::sleep_for(5ms);
        // The flag is set before the wake: a fetch woken first could ask the predicate, hear false
        // and go on waiting.
        abandoned = true;
        fetch.Wake();
    });
    const std::uint32_t errorsBefore = ErrorCount.load();
    THttpFetchResult result = fetch.Get(Base(server) + "/slow", {}, [&] { return abandoned.load(); });
    // The thread uses the server, the fetch and the flag by reference, so it must end before they
    // go out of scope.
    giveUp.join();
    EXPECT_EQ(result.error, code::Cancelled);
    // Giving up on purpose is no failure: the caller gets the Cancelled code and the error count
    // stays as it was.
    EXPECT_EQ(ErrorCount.load(), errorsBefore);
}

}  // namespace
}  // namespace tarnwix
