#pragma once
// What the entry server answers, apart from the sockets: enter.asp names the
// least-loaded live relay of a fleet, else one of the healthy configured
// relays (round robin), quelout.asp the forwarding relay,
// main.asp and every other path serve pages from the configured directory,
// and anything else is 404.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "relay/LiveRelays.h"
#include "relay/RelayConfig.h"

namespace tarnwix::relay {

struct HttpResponse {
    int status = 200;
    std::string reason = "OK";
    std::string contentType = "text/html; charset=utf-8";
    std::string location;
    std::string body;
    // Status line, headers and body; the body is left out for HEAD.
    std::string Encode(bool keepAlive, bool headOnly) const;
};

class EntryPages {
public:
    explicit EntryPages(const RelayConfig& config);

    HttpResponse Answer(const std::string& method, const std::string& url);

    // Health of the relays of enter.asp, set by the probes; all start healthy.
    size_t RelayCount() const { return m_relays.size(); }
    const HostPort& Relay(size_t i) const { return m_relays[i]; }
    void SetHealthy(size_t i, bool healthy) { m_healthy[i].store(healthy, std::memory_order_relaxed); }
    // The fleet's live relays: enter.asp names the least loaded of them, and
    // the configured relays only when none is live. Set before serving.
    void UseLiveRelays(LiveRelayChoice* live) { m_live = live; }

private:
    HttpResponse Redirect(const HostPort& relay, const std::string& scheme) const;
    HttpResponse File(const std::string& relativePath) const;
    HttpResponse MainPage(const std::string& query) const;

    std::vector<HostPort> m_relays;
    std::unique_ptr<std::atomic<bool>[]> m_healthy;
    std::atomic<size_t> m_next{0};
    std::optional<HostPort> m_forward;
    std::string m_pagesDir;
    std::string m_scheme;  // of the redirects: "https" when the relays speak TLS
    LiveRelayChoice* m_live = nullptr;
};

// Decodes %XX and '+' of a URL query value; nullopt for a malformed escape.
std::optional<std::string> DecodeUrlComponent(const std::string& text);

}  // namespace tarnwix::relay
