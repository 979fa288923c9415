/*
 * Checks how the target of an HTTP proxy request is found and where its header block ends. A table
 * pairs raw requests with the host and port expected from ParseHttpTarget: a target named in the
 * request line is used, otherwise the Host header, and the scheme gives the port when none is
 * written.
 */
#include <gtest/gtest.h>

#include "proxy/HttpTarget.h"

namespace tarnwix {
namespace {

TEST(HttpTarget, RequestLineAndHostHeader) {
    // An empty host with port 0 stands for a request without a usable target.
    struct Case {
        std::string request;
        std::string host;
        int port;
    } cases[] = {
        {"CONNECT example.org:8443 HTTP/1.1\r\nHost: example.org:8443\r\n\r\n", "example.org", 8443},
        {"CONNECT example.org HTTP/1.1\r\n\r\n", "example.org", 80},
        {"GET http://example.org/a HTTP/1.1\r\n\r\n", "example.org", 80},
        {"GET https://example.org/a HTTP/1.1\r\n\r\n", "example.org", 443},
        {"GET ftp://example.org/a HTTP/1.1\r\n\r\n", "example.org", 21},
        {"GET /a HTTP/1.1\r\nHost: example.org:8080\r\n\r\n", "example.org", 8080},
        {"GET /a HTTP/1.1\r\nHost:example.org\r\n\r\n", "example.org", 80},
        // The header's name at the start of a line, in any case; never inside
        // another header's name, the request line or the body.
        {"GET /a HTTP/1.1\r\nhost: example.org\r\n\r\n", "example.org", 80},
        {"GET /a HTTP/1.1\r\nHOST: example.org:81\r\n\r\n", "example.org", 81},
        {"GET /a HTTP/1.1\r\nX-Original-Host: evil.example\r\nHost: good.example\r\n\r\n", "good.example", 80},
        {"GET /a HTTP/1.1\r\nX-Original-Host: evil.example\r\n\r\n", "", 0},
        {"GET /Host:evil.example HTTP/1.1\r\nAccept: */*\r\n\r\n", "", 0},
        {"POST /a HTTP/1.1\r\nAccept: */*\r\n\r\nHost: body.example\r\n", "", 0},
        {"GET /a HTTP/1.1\r\nHost: example.org", "", 0},          // no CR LF after the value
        {"", "", 0},
        {"GARBAGE", "", 0},
    };
    for (const Case& c : cases) {
        const HttpTarget t = ParseHttpTarget(c.request);
        EXPECT_EQ(t.host, c.host) << c.request;
        EXPECT_EQ(t.port, c.port) << c.request;
    }
}

TEST(HttpTarget, HeaderBlockEnd) {
    // 0 means that the blank line has not arrived yet.
    EXPECT_EQ(MeasureHttpHeader("GET / HTTP/1.1\r\nHost: a\r\n"), 0u);
    // The request line has 14 characters and the two CR LF pairs add 4, so the length includes the
    // blank line but not the body.
    EXPECT_EQ(MeasureHttpHeader("GET / HTTP/1.1\r\n\r\nbody"), 18u);
}

}  // namespace
}  // namespace tarnwix
