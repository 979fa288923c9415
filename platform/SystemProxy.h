// The user's system proxy setting, asked of libproxy (which reads the desktop's
// settings and the https_proxy family of environment variables).
#pragma once

#include <string>
#include <vector>

namespace tarnwix {

// The ports this process serves its local proxies on (the SOCKS and HTTP
// ports and the port mappings). A system proxy on a loopback address with
// one of them is this program itself (set as the system proxy, or left so by
// an earlier run): taking it would send the relay connection through the
// service that needs that connection, so it reads as no proxy. Any thread;
// replaced whole.
void SetOwnProxyPorts(std::vector<int> ports);
// Whether "host:port" (host may be bracketed IPv6) names one of the own ports
// on a loopback address.
bool IsOwnProxyAddress(const std::string& hostPort);

// The proxy to use for url as curl takes it ("http://host:port",
// "socks5://host:port"), or an empty text for a direct connection (also
// when the system's proxy is this program itself).
std::string SystemProxyUrl(const std::string& url);

// The system's proxy for the relay host as the settings hold it: "host:port"
// for an HTTP proxy, empty for direct (or a proxy of another kind, which the
// tunnel cannot use).
std::string SystemProxyAddress(const std::string& relayHost);

}  // namespace tarnwix
