// One request of the system's HTTP client, on libcurl: a GET through the
// system's proxy, an explicit proxy or none, with proxy authentication (Basic,
// Digest, NTLM, Negotiate) and the interactive log-in prompt. Only the head of
// the response matters to the system (status, status text, Location), so the
// body is never read. Redirects are not followed.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace tarnwix {

enum class THttpProxyAccess {
    System,    // the user's system proxy setting (libproxy)
    Explicit,  // the proxy named in THttpRequestSettings::proxyName; an empty name means none
};

struct THttpRequestSettings {
    THttpProxyAccess access = THttpProxyAccess::System;
    std::string proxyName;  // "host:port" for explicit access
    // When not empty, the IPv4 address that the host of proxyName stands for:
    // the client connects there, yet names the proxy by that host to its
    // authentication (Negotiate asks for a ticket to the host's HTTP service).
    std::string proxyHostAddress;
    std::string host;
    int port = 80;
    std::string object = "/";  // path, with a query if any
    bool secure = false;       // https: through a proxy this is a CONNECT tunnel
    std::string proxyUser;     // sent only when not empty
    std::string proxyPassword;
    // How the prompt names the proxy that asked for credentials ("host:port");
    // proxyName when empty.
    std::string proxyShownInPrompt;
    std::chrono::milliseconds connectTimeout{0};  // 0: curl's own limit
    // A request that moves no byte for this long fails with a time-out; 0: no limit.
    std::chrono::milliseconds idleTimeout{0};
    // When set, the request ends (12004) as soon as this becomes true; it must
    // outlive the request.
    const std::atomic<bool>* cancel = nullptr;
};

class THttpRequest {
public:
    explicit THttpRequest(THttpRequestSettings settings);
    ~THttpRequest();
    THttpRequest(const THttpRequest&) = delete;
    THttpRequest& operator=(const THttpRequest&) = delete;

    // Sends the request (again) and reads the response head. Returns 0 when a
    // status arrived, otherwise an error number (12002 time-out, 12005 invalid
    // URL, 12007 name not resolved, 12029 cannot connect, 12030 connection
    // aborted, 12152 invalid or no server response, 12004 any other failure).
    // A proxy's refusal of a CONNECT is a status (407, 403, ...), not an error.
    int Send();

    // What the last Send left: the error (0 when none) ...
    int LastError() const { return m_lastError; }
    // ... and the response's status number (0 when none arrived), status text
    // ("Forbidden") and Location header (empty when absent).
    int StatusCode() const { return m_status; }
    const std::string& StatusText() const { return m_statusText; }
    const std::string& Location() const { return m_location; }

    // The interactive handling of the last response: when a proxy asked for
    // credentials (407) and a prompt is installed, asks it. Returns 12032 when
    // the request should be sent again with the credentials given, 1223 when
    // the user cancelled, 0 when there is nothing to handle.
    int HandleError();

private:
    struct Curl;
    static size_t OnHeader(char* data, size_t size, size_t count, void* self);
    static int OnDebug(CURL* curl, curl_infotype type, char* data, size_t size, void* self);
    static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    static size_t OnBody(char* data, size_t size, size_t count, void* self);
    void TakeHeaderLine(std::string line);
    int Prepare();

    THttpRequestSettings m_settings;
    std::unique_ptr<Curl> m_curl;
    int m_lastError = 0;
    int m_status = 0;
    std::string m_statusText;
    std::string m_location;
    bool m_reachedBody = false;
    bool m_usesProxy = false;
    // A request head went out and no response head has begun since.
    bool m_awaitingAnswer = false;
    // Negotiate failed this request once: later rounds leave it out.
    bool m_withoutNegotiate = false;
};

}  // namespace tarnwix
