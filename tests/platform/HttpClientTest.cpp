// The HTTP client on libcurl against small scripted servers on loopback: the
// response head, the proxy access kinds, the error numbers, the log-in prompt.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/HttpRequest.h"
#include "platform/InternetErrors.h"
#include "platform/ProxyCredentialsPrompt.h"
#include "platform/SystemProxy.h"
#include "platform/UrlParts.h"
#include "tests/support/LoopbackServer.h"

namespace tarnwix {
namespace {

using test::LoopbackServer;
using namespace std::chrono_literals;

// Makes a script that gives one fixed answer. It reads the request head before it sends, so the
// client has made its request by then. The response is captured by value because the script
// outlives this call.
LoopbackServer::Script Answer(std::string response) {
    return [response](int client) {
        LoopbackServer::ReadHead(client);
        LoopbackServer::SendAll(client, response);
    };
}

// Settings for a request straight to a loopback server: explicit access with no proxy name means
// no proxy. The five-second limits keep a server that hangs from stalling the run; tests change
// single fields for their case.
THttpRequestSettings Direct(int port, std::string object = "/") {
    THttpRequestSettings s;
    s.access = THttpProxyAccess::Explicit;
    s.host = "127.0.0.1";
    s.port = port;
    s.object = std::move(object);
    s.connectTimeout = 5000ms;
    s.idleTimeout = 5000ms;
    return s;
}

// A port on which nothing listens: bound once, then closed.
int ClosedPort() {
    LoopbackServer server([](int) {});
    int port = server.Port();
    // The number was read while the server still held the port; from here on a connection to it is
    // refused.
    server.Stop();
    return port;
}

TEST(UrlParts, SplitsHostAndPortWithTheSchemeDefault) {
    struct Case {
        const char* url;
        int error;
        const char* host;
        int port;
    } cases[] = {
        {"http://relay.example:443/x?y=1", 0, "relay.example", 443},
        {"https://relay.example/", 0, "relay.example", 443},
        {"http://relay.example", 0, "relay.example", 80},
        {"ftp://files.example/a", 0, "files.example", 21},
        {"HTTP://Relay.Example:8443", 0, "Relay.Example", 8443},
        {"/relative/path", code::HttpInvalidUrl, "", 0},
        {"http://host:99999/", code::HttpInvalidUrl, "", 0},
        {"", code::HttpInvalidUrl, "", 0},
    };
    for (const Case& c : cases) {
        TUrlParts parts = SplitUrl(c.url);
        EXPECT_EQ(parts.error, c.error) << c.url;
        EXPECT_EQ(parts.host, c.host) << c.url;
        EXPECT_EQ(parts.port, c.port) << c.url;
    }
    // The path includes the query, so it can be used as a request's object without joining
    // anything.
    EXPECT_EQ(SplitUrl("http://h/p?q=1").path, "/p?q=1");
}

TEST(UrlParts, BuildsOnlyTheUrlAskedFor) {
    // The space is encoded, while ?, & and = keep their meaning and @ stays as it is. The port is
    // written even when it is the scheme's default.
    EXPECT_EQ(BuildUrl("http", "entry.example", 80, "/go?provider=A B&user=x@y"),
              "http://entry.example:80/go?provider=A%20B&user=x@y");
    EXPECT_EQ(BuildUrl("http", "h", 80, ""), "http://h:80/");
    // An unencoded # would start a fragment, which is not sent to a server. As %23 it stays part
    // of the path, and the missing leading slash is added.
    EXPECT_EQ(BuildUrl("http", "h", 80, "#frag"), "http://h:80/%23frag");
    // A host that would make curl read another host or credentials is refused.
    EXPECT_EQ(BuildUrl("http", "evil.example/x", 80, "/"), "");
    EXPECT_EQ(BuildUrl("http", "user@evil.example", 80, "/"), "");
    EXPECT_EQ(BuildUrl("http", "a b", 80, "/"), "");
    EXPECT_EQ(BuildUrl("http", "", 80, "/"), "");
}

TEST(HttpRequest, ReadsStatusTextAndLocationWithoutFollowingRedirects) {
    LoopbackServer redirect(
        Answer("HTTP/1.1 302 Found\r\nLocation: http://relay.example:443/\r\nContent-Length: 5\r\n\r\nhello"));
    THttpRequest request(Direct(redirect.Port(), "/entry?provider=P&user=u@example.com"));
    // Zero from Send means that an answer arrived, whatever its status: the 302 here and the 404
    // below are both successes at this level.
    ASSERT_EQ(request.Send(), 0);
    EXPECT_EQ(request.StatusCode(), 302);
    EXPECT_EQ(request.StatusText(), "Found");
    EXPECT_EQ(request.Location(), "http://relay.example:443/");
    EXPECT_EQ(redirect.Accepted(), 1);

    // An answer with neither a Content-Length nor a Location: the end of the connection ends the
    // body, and Location is empty instead of an error.
    LoopbackServer missing(Answer("HTTP/1.0 404 Not Found\r\n\r\n"));
    THttpRequest notFound(Direct(missing.Port()));
    ASSERT_EQ(notFound.Send(), 0);
    EXPECT_EQ(notFound.StatusCode(), 404);
    EXPECT_EQ(notFound.StatusText(), "Not Found");
    EXPECT_EQ(notFound.Location(), "");
}

TEST(HttpRequest, SendsTheObjectAsGiven) {
    std::string seen;
    // Send blocks this thread while the server's script runs on another, so the text passed
    // between them is locked. Both variables are declared before the server, which is therefore
    // destroyed first and never leaves a script with dangling references.
    std::mutex lock;
    LoopbackServer server([&](int client) {
        std::string head = LoopbackServer::ReadHead(client);
        {
            std::lock_guard<std::mutex> guard(lock);
            seen = head;
        }
        LoopbackServer::SendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    THttpRequest request(Direct(server.Port(), "/relay.htm?provider=Brindle&user=a@b.c"));
    ASSERT_EQ(request.Send(), 0);
    // seen is read below without the lock, which relies on the server having been stopped first.
    server.Stop();
    // Looking backwards from position 0 makes this a prefix test: the request line must carry the
    // object unchanged, @ and & included.
    EXPECT_EQ(seen.rfind("GET /relay.htm?provider=Brindle&user=a@b.c HTTP/1.1\r\n", 0), 0u) << seen;
}

TEST(HttpRequest, MapsFailuresToInternetErrorNumbers) {
    THttpRequest refused(Direct(ClosedPort()));
    EXPECT_EQ(refused.Send(), code::HttpCannotConnect);
    // No answer came, so there is no status to report.
    EXPECT_EQ(refused.StatusCode(), 0);

    THttpRequestSettings unknown = Direct(80);
    // The top-level domain .invalid is reserved and never resolves.
    unknown.host = "no-such-host.invalid";
    EXPECT_EQ(THttpRequest(unknown).Send(), code::HttpNameNotResolved);

    // Accepts the connection and says nothing until the client leaves, so only the idle limit can
    // end the request. It is cut to one second to keep the test short.
    LoopbackServer silent([](int client) { LoopbackServer::WaitClosed(client); });
    THttpRequestSettings slow = Direct(silent.Port());
    slow.idleTimeout = 1000ms;
    EXPECT_EQ(THttpRequest(slow).Send(), code::HttpTimeout);

    // Here the connection was made and the request read, but it closes without a byte of answer.
    // That has to differ from a refused connection.
    LoopbackServer hangUp([](int client) { LoopbackServer::ReadHead(client); });
    EXPECT_EQ(THttpRequest(Direct(hangUp.Port())).Send(), code::HttpInvalidResponse);

    THttpRequestSettings badProxy = Direct(80);
    // A proxy name is host and port only; one that carries credentials is reported as an invalid
    // URL.
    badProxy.proxyName = "user:secret@proxy.example:3128";
    EXPECT_EQ(THttpRequest(badProxy).Send(), code::HttpInvalidUrl);
}

TEST(HttpRequest, ExplicitAccessWithAnEmptyNameIsDirectWhateverTheEnvironmentSays) {
    LoopbackServer server(Answer("HTTP/1.1 204 No Content\r\n\r\n"));
    ::setenv("http_proxy", "http://127.0.0.1:1", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
    // The variables name a proxy at port 1, where no server is expected. If the request consulted
    // them it would fail, so success shows that they were ignored.
    THttpRequest request(Direct(server.Port()));
    int result = request.Send();
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(request.StatusCode(), 204);
}

TEST(HttpRequest, SystemAccessUsesTheProxyThatLibproxyNames) {
    // A "proxy" that answers every request itself shows that the request went there.
    LoopbackServer proxy(Answer("HTTP/1.1 200 From Proxy\r\nContent-Length: 0\r\n\r\n"));
    std::string address = "127.0.0.1:" + std::to_string(proxy.Port());
    ::setenv("http_proxy", ("http://" + address).c_str(), 1);
    ::setenv("https_proxy", ("http://" + address).c_str(), 1);
    // This lookup is made for an https destination's host, so both variables are set to the same
    // proxy.
    EXPECT_EQ(SystemProxyAddress("relay.example"), address);
    // Nothing listens on the target port, so a direct attempt could not succeed, and the answer
    // can only come from the proxy.
    THttpRequestSettings s = Direct(ClosedPort());
    s.host = "entry.example";
    s.access = THttpProxyAccess::System;
    THttpRequest request(s);
    int result = request.Send();
    ::unsetenv("http_proxy");
    ::unsetenv("https_proxy");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(request.StatusText(), "From Proxy");
    // The answer changes as soon as the variables are gone, so an earlier result must not be kept.
    EXPECT_EQ(SystemProxyAddress("relay.example"), "");
}

// What the tunnel request sees of a proxy's CONNECT answers.
TEST(HttpRequest, ProxyRefusalIsAStatusAndADroppedConnectIsAnInvalidResponse) {
    LoopbackServer refusing(Answer("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
    THttpRequestSettings s = Direct(443);
    s.host = "relay.example";
    // A secure target behind a proxy starts with a CONNECT to the proxy. The proxy refuses that,
    // so TLS never begins and its answer is the only one there is.
    s.secure = true;
    s.proxyName = "127.0.0.1:" + std::to_string(refusing.Port());
    THttpRequest refused(s);
    EXPECT_EQ(refused.Send(), 0);
    EXPECT_EQ(refused.StatusCode(), 403);
    EXPECT_EQ(refused.StatusText(), "Forbidden");
    // Zero means that there is nothing to retry: a 403 is final, unlike a 407, which can lead to
    // the log-in prompt.
    EXPECT_EQ(refused.HandleError(), 0);

    // Reads the CONNECT and hangs up without an answer, so there is no status and Send itself has
    // to report the failure.
    LoopbackServer dropping([](int client) { LoopbackServer::ReadHead(client); });
    s.proxyName = "127.0.0.1:" + std::to_string(dropping.Port());
    THttpRequest dropped(s);
    EXPECT_EQ(dropped.Send(), code::HttpInvalidResponse);
    EXPECT_EQ(dropped.StatusCode(), 0);
}

TEST(HttpRequest, TheLogInPromptDecidesWhatFollowsA407) {
    std::mutex lock;
    std::vector<std::string> heads;
    LoopbackServer proxy([&](int client) {
        // The client may send its second CONNECT on the same connection after a 407, so the script
        // goes on reading; an empty head means that the client has gone.
        for (;;) {
            std::string head = LoopbackServer::ReadHead(client);
            if (head.empty()) return;
            bool authorised = head.find("Proxy-Authorization: Basic dXNlcjpwYXNz") != std::string::npos;
            {
                std::lock_guard<std::mutex> guard(lock);
                heads.push_back(head);
            }
            // Even a correct log-in gets a 403, because a 200 would make the client start TLS with
            // this script. The special status text shows that the credentials arrived.
            LoopbackServer::SendAll(
                client, authorised ? "HTTP/1.1 403 Authorised But Forbidden\r\nContent-Length: 0\r\n\r\n"
                                   : "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                     "Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n");
        }
    });
    THttpRequestSettings s = Direct(443);
    s.host = "relay.example";
    s.secure = true;
    s.proxyName = "127.0.0.1:" + std::to_string(proxy.Port());

    // The prompt is shared by the whole process. With none set, the 407 simply stays the result
    // and HandleError asks for no retry.
    SetProxyCredentialsPrompt({});
    THttpRequest noPrompt(s);
    ASSERT_EQ(noPrompt.Send(), 0);
    EXPECT_EQ(noPrompt.StatusCode(), 407);
    EXPECT_EQ(noPrompt.HandleError(), 0);

    std::string asked;
    SetProxyCredentialsPrompt([&](const std::string& who) {
        asked = who;
        return std::optional<TProxyCredentials>(TProxyCredentials{"user", "pass"});
    });
    THttpRequest prompted(s);
    ASSERT_EQ(prompted.Send(), 0);
    // HandleError obtains the credentials but does not send: the force-retry result tells the
    // caller to call Send again on the same request, which keeps them. The statuses run 407, then
    // 403.
    ASSERT_EQ(prompted.HandleError(), kInternetForceRetry);
    // The prompt is told which proxy is asking, as host and port, so that the user can be shown
    // it.
    EXPECT_EQ(asked, s.proxyName);
    ASSERT_EQ(prompted.Send(), 0);
    EXPECT_EQ(prompted.StatusCode(), 403);
    EXPECT_EQ(prompted.StatusText(), "Authorised But Forbidden");

    // An empty optional means that the user dismissed the prompt. This is reported as Cancelled,
    // apart from both a retry and the plain 407.
    SetProxyCredentialsPrompt([](const std::string&) { return std::optional<TProxyCredentials>(); });
    THttpRequest cancelled(s);
    ASSERT_EQ(cancelled.Send(), 0);
    EXPECT_EQ(cancelled.HandleError(), code::Cancelled);
    SetProxyCredentialsPrompt({});
    // Stopped before heads is read without the lock, so that no script can still be adding to it.
    proxy.Stop();
    // The retry with credentials must be a CONNECT to the same target too, so each recorded head
    // is checked.
    for (const std::string& head : heads) EXPECT_EQ(head.rfind("CONNECT relay.example:443 HTTP/1.1", 0), 0u) << head;
}

}  // namespace
}  // namespace tarnwix
