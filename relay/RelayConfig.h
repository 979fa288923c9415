#pragma once
// Everything the relay and entry server are told: where to listen, how to
// judge logins, what a login reply carries, which targets are allowed, and
// the limits that keep one process bounded. Built from a TOML file or, with
// no file, the loopback deployment that a fresh client install expects.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/RelayEntryTls.h"

namespace tarnwix::relay {

struct HostPort {
    std::string host;
    uint16_t port = 0;
    std::string Text() const { return host + ":" + std::to_string(port); }
};

// "host:port"; nullopt when it has no valid port.
std::optional<HostPort> ParseHostPort(const std::string& text);

struct RelayListEntry {
    std::string host;
    uint16_t port = 443;
    std::string page;     // directory page for port-80 entries
    std::string display;  // text shown in the client's relay choice
    TRelayTls tls;        // the relay speaks TLS; its key pin, if the entry carries one
};

// Relay addresses that speak TLS with one certificate and key (PEM files).
struct TlsListen {
    std::vector<HostPort> addresses;
    std::string certFile;
    std::string keyFile;
};

struct Limits {
    int loginTimeoutMs = 30000;    // an unauthenticated connection ends after this
    int connectTimeoutMs = 30000;  // TCP connect to a target
    int bindAcceptTimeoutMs = 120000;
    int stallTimeoutMs = 60000;          // a peer that reads nothing for this long is dropped
    size_t sendQueueBytes = 512 * 1024;  // toward one client, before targets pause
    size_t nodeReadBytes = 16 * 1024;    // one read from a target, one frame
    size_t nodeWriteBytes = 256 * 1024;  // buffered toward one target
    size_t maxChannels = 20000;
    size_t maxHttpHead = 64 * 1024;
    // The receive window per node that the relay grants a client offering
    // flow control; 0 declines the offer (the session then works without it).
    uint32_t flowWindow = 512 * 1024;
    // The largest window per node that the relay grows a node's window to
    // while its target takes the client's data as fast as it comes, for a
    // client that offers growing windows; 0 keeps every window at
    // flowWindow. All nodes' growth together stays within half of
    // channelBufferBytes.
    uint32_t largestWindow = 16 * 1024 * 1024;
    // Seconds of silence after which the relay asks a client that offers
    // liveness for a sign of life; one silent for four times this is gone,
    // and its channel ends. 0 declines the offer.
    int idleSeconds = 15;
    // The most node ids one channel holds at once when its client uses wide
    // node ids (63..65535); an open beyond gets the open result 10024.
    uint16_t maxNodes = 16384;
    // Client data that one channel's nodes together hold toward their
    // targets: beyond it the channel's frames wait to be read until the
    // nodes' writes bring it below. The last bound on a channel's memory
    // however many nodes it opens; the nodes' own limits and windows keep
    // single slow targets from reaching it.
    size_t channelBufferBytes = size_t(64) << 20;
};

struct RelayConfig {
    std::vector<HostPort> relayListen;
    std::vector<TlsListen> relayTlsListen;
    std::vector<HostPort> entryListen;

    bool openMode = true;
    bool modeChosen = false;    // relay.mode was written (not open by default)
    std::string accountsDb;     // SQLite file; required when openMode is false
    std::string ticketKeyFile;  // shared by every relay of a deployment
    int64_t ticketLifetimeSeconds = 7 * 24 * 3600;

    // The fleet's PostgreSQL database (a libpq connection string or URI).
    // When set it holds the accounts, the ticket keys and the login failures
    // that every relay of the fleet shares, and accountsDb and ticketKeyFile
    // are not used. Empty: one relay on its own files.
    std::string databaseUrl;
    int databaseWaitMs = 2000;  // how long a login waits for a database that went away
    // How long one ticket key is used for new tickets; a new one is made
    // before it ages out, and tickets of older keys stay good for their lifetime.
    int64_t ticketKeyRotationSeconds = 24 * 3600;

    std::string redirectUrl;  // when set, every login is answered 302 with it

    uint16_t relayListVersion = 0;                            // 0: never push a list
    std::vector<RelayListEntry> relayList;                    // first entry is the automatic choice
    std::string providerName, providerDisplay, providerSite;  // empty: no tag 4
    std::string notice;                                       // "ad <address>" or "explorer <address>"

    std::vector<std::string> allowTargets;  // CIDR ranges allowed despite the policy
    std::string bindAddress;                // where kind-2 nodes listen; empty: the channel's local address

    // Entry server.
    std::vector<HostPort> entryRelays;     // enter.asp round robin
    std::optional<HostPort> forwardRelay;  // quelout.asp
    bool entryTls = false;                 // the relays named speak TLS: the redirects say https://
    std::string pagesDir;                  // announcement and help pages

    // How clients reach this relay, for the fleet's list of live relays
    // (port 0: the port of its first relay address), whether that address
    // speaks TLS and its key's pin; unset: the relay is not listed.
    std::optional<HostPort> fleetAddress;
    bool fleetTls = false;
    std::string fleetPin;

    // The operators' metrics endpoint (Prometheus text at /metrics); none when unset.
    std::optional<HostPort> metricsListen;

    int threads = 0;  // 0: one per core
    Limits limits;
};

// The loopback deployment: relays on 127.0.0.2-.4:443, the forwarding relay on
// 127.0.0.5 (entry page on port 80, relay on 443), the entry server on
// 127.0.0.1:80, open mode, loopback targets allowed.
RelayConfig DefaultConfig();

// Reads a TOML file over the defaults of an empty deployment. Throws
// std::runtime_error with a line that names the file and the bad key.
RelayConfig LoadConfig(const std::string& path);

// The relay list as it travels in a login reply: a chain of field lists.
std::string EncodeRelayList(const std::vector<RelayListEntry>& entries);
// The provider description (tag 12 name, 9 display name, 1 site); empty when unset.
std::string EncodeProviderInfo(const RelayConfig& config);

}  // namespace tarnwix::relay
