// The addresses of the local proxy services as a program's proxy setting
// takes them (the notification icon's menu copies them): the services listen
// on every local address, so the loopback address always reaches them.
#pragma once

#include <string>

namespace tarnwix {

// "socks5://127.0.0.1:1080" (SOCKS4 and 4a clients take the same host and port).
std::string SocksAddressText(int port);
// "http://127.0.0.1:8080"
std::string HttpProxyAddressText(int port);

}  // namespace tarnwix
