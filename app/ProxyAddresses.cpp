/*
 * Builds loopback proxy addresses from the caller's port, without checking its range.
 */
#include "app/ProxyAddresses.h"

namespace tarnwix {

std::string SocksAddressText(int port) { return "socks5://127.0.0.1:" + std::to_string(port); }

std::string HttpProxyAddressText(int port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace tarnwix
