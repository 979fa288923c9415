// One GET of a whole response body, for pages the program shows (the
// announcement page and its images): http and https only, redirects followed
// within them, the body bounded in size and the whole request in time. A
// failure writes one counted error line to the ErrorLog that names the address
// and what went wrong. Get blocks; it runs on a worker thread, and another
// thread may wake it to give up early.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "common/TObject.h"
#include "platform/HttpRequest.h"

namespace tarnwix {

struct THttpFetchSettings {
    std::size_t maxBytes = 1024 * 1024;
    std::chrono::milliseconds timeLimit{15000};
    // Through the user's system proxy, as a browser goes; Explicit with an
    // empty name goes direct.
    THttpProxyAccess access = THttpProxyAccess::System;
    std::string proxyName;
};

struct THttpFetchResult {
    // 0 when a successful response arrived whole; code::Cancelled when the
    // caller gave up; otherwise an HTTP client number (12002 time-out, 12005
    // not an http or https address, 12007, 12029, ...) or 12152 for a response
    // that is too large or not a success.
    int error = 0;
    int status = 0;
    std::string body;
    std::string contentType;  // the Content-Type header, as sent
    std::string address;      // the address that answered, after redirects
};

class THttpFetch : public TObject {
public:
    explicit THttpFetch(THttpFetchSettings settings = {});
    ~THttpFetch() override;
    THttpFetch(const THttpFetch&) = delete;
    THttpFetch& operator=(const THttpFetch&) = delete;

    // Fetches `address`. `timeLimit` shortens the settings' limit (a later
    // request of the same page load gets what time is left); `abandoned` is
    // asked whenever the request wakes and ends it, without an error line,
    // when it returns true. One Get at a time.
    THttpFetchResult Get(const std::string& address, std::chrono::milliseconds timeLimit = {},
                         const std::function<bool()>& abandoned = {});

    // From any thread: makes a running Get ask `abandoned` now.
    void Wake();

    const THttpFetchSettings& Settings() const { return m_settings; }

private:
    struct Curl;
    static size_t OnBody(char* data, size_t size, size_t count, void* self);
    THttpFetchResult Fail(THttpFetchResult result, const std::string& address, const std::string& what);

    THttpFetchSettings m_settings;
    std::unique_ptr<Curl> m_curl;
    // The body of the running Get and whether it outgrew maxBytes.
    std::string m_body;
    bool m_tooLarge = false;
};

}  // namespace tarnwix
