/*
 * Asks libproxy which proxy the desktop's settings give for a URL and returns it in a form that
 * curl takes, or an empty string for a direct connection. SystemProxyUrl drops an answer that
 * points at one of the program's own listening ports, because using it would send the program's
 * connections back into itself. Those ports come from SetOwnProxyPorts, so they must be set before
 * a lookup for this test to work. SystemProxyAddress narrows the result to HTTP proxies.
 */
#include "platform/SystemProxy.h"

#include <proxy.h>

#include <arpa/inet.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace tarnwix {

namespace {

struct FactoryDeleter {
    void operator()(pxProxyFactory* factory) const { px_proxy_factory_free(factory); }
};

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Guards g_ownPorts, which one thread may replace while another looks up a proxy.
std::mutex g_ownPortsLock;
std::vector<int> g_ownPorts;

bool IsLoopbackHost(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

}  // namespace

void SetOwnProxyPorts(std::vector<int> ports) {
    std::lock_guard lock(g_ownPortsLock);
    g_ownPorts = std::move(ports);
}

bool IsOwnProxyAddress(const std::string& hostPort) {
    // The last colon is the one before the port, so "[::1]:1080" splits into "[::1]" and 1080.
    const std::size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos || colon + 1 >= hostPort.size()) return false;
    const std::string portText = hostPort.substr(colon + 1);
    // At most five digits keeps std::stoi in range, as the largest is 99999.
    if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const int port = std::stoi(portText);
    if (!IsLoopbackHost(hostPort.substr(0, colon))) return false;
    std::lock_guard lock(g_ownPortsLock);
    return std::find(g_ownPorts.begin(), g_ownPorts.end(), port) != g_ownPorts.end();
}

namespace {

// "scheme://host:port" -> "host:port".
std::string HostPortOf(const std::string& proxyUrl) {
    const std::size_t at = proxyUrl.find("://");
    return at == std::string::npos ? proxyUrl : proxyUrl.substr(at + 3);
}

}  // namespace

std::string SystemProxyUrl(const std::string& url) {
    // A factory per question: the settings may change while the program runs
    // and a lookup is rare (once per relay connection).
    std::unique_ptr<pxProxyFactory, FactoryDeleter> factory(px_proxy_factory_new());
    if (!factory) return {};
    char** proxies = px_proxy_factory_get_proxies(factory.get(), url.c_str());
    if (!proxies) return {};
    // Only the first proxy in the list is considered; later ones are not tried when it is refused.
    std::string first = proxies[0] ? proxies[0] : "";
    px_proxy_factory_free_proxies(proxies);
    if (StartsWith(first, "http://") || StartsWith(first, "socks4://") || StartsWith(first, "socks4a://") ||
        StartsWith(first, "socks5://")) {
        // libproxy may end the answer with a '/'; curl wants scheme://host:port.
        while (!first.empty() && first.back() == '/') first.pop_back();
        if (IsOwnProxyAddress(HostPortOf(first))) return {};
        return first;
    }
    return {};  // direct://, or a kind curl cannot use
}

std::string SystemProxyAddress(const std::string& relayHost) {
    std::string proxy = SystemProxyUrl("https://" + relayHost);
    const std::string prefix = "http://";
    if (!StartsWith(proxy, prefix.c_str())) return {};
    return proxy.substr(prefix.size());
}

}  // namespace tarnwix
