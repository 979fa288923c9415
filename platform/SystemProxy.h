// The user's system proxy setting, asked of libproxy (which reads the desktop's
// settings and the https_proxy family of environment variables).
#pragma once

#include <string>

namespace tarnwix {

// The proxy to use for url as curl takes it ("http://host:port",
// "socks5://host:port"), or an empty text for a direct connection.
std::string SystemProxyUrl(const std::string& url);

// The system's proxy for the relay host as the settings hold it: "host:port"
// for an HTTP proxy, empty for direct (or a proxy of another kind, which the
// tunnel cannot use).
std::string SystemProxyAddress(const std::string& relayHost);

}  // namespace tarnwix
