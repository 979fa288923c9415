// The settings of the relay connection: process-wide values that the start
// procedure (relay host, port and page) and the communication settings (the
// proxy) set before the channel connects, and that the relay connection reads
// on its own threads. Each is replaced and read whole.
#pragma once

#include <atomic>
#include <string>

#include "common/RelayEntryTls.h"
#include "common/SharedValue.h"

namespace tarnwix {

// The relay, or with port 80 the entry server that names it. A redirect from
// the entry server replaces both for the rest of the process.
extern SharedValue<std::string> RelayHost;
extern std::atomic<int> RelayPort;
// The entry server's page: the relay entry's page, "?provider=", the provider
// name, "&user=", the account.
extern SharedValue<std::string> RelayPath;
// Whether the relay (or the relay that the entry server names) speaks TLS,
// and the pin of its key. An entry server's redirect to https turns it on; a
// redirect never turns it off, so an entry that asks for TLS is never
// answered in clear because of a page that came over plain HTTP.
extern SharedValue<TRelayTls> RelayTls;
// Where the entry server's last plain redirect sent the client (the host and
// port it put into RelayHost and RelayPort) and the name fixed before it. It
// speaks for RelayHost only while RelayHost and RelayPort still hold that
// place: a relay named by the page is checked against the fixed name
// (conn/RelayTrust.h).
struct TEntryRedirect {
    std::string host;
    int port = 0;
    std::string fixedName;
};
extern SharedValue<TEntryRedirect> EntryRedirect;
// "host:port" of the HTTP proxy to tunnel through; empty or exactly ":" means
// none (empty: the directory request uses the system's proxy setting).
extern SharedValue<std::string> ProxyAddress;
extern SharedValue<std::string> ProxyUser;
// Never written to a log line, an error text or a URL.
extern SharedValue<std::string> ProxyPassword;

// Where the communication settings keep the proxy values in the settings store.
inline constexpr const char* ProxySettingsKey = "\\Software\\Brindlecom\\Morrowvane\\Https\\";

}  // namespace tarnwix
