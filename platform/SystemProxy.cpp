#include "platform/SystemProxy.h"

#include <proxy.h>

#include <memory>

namespace tarnwix {

namespace {

struct FactoryDeleter {
    void operator()(pxProxyFactory* factory) const { px_proxy_factory_free(factory); }
};

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

std::string SystemProxyUrl(const std::string& url) {
    // A factory per question: the settings may change while the program runs
    // and a lookup is rare (once per relay connection).
    std::unique_ptr<pxProxyFactory, FactoryDeleter> factory(px_proxy_factory_new());
    if (!factory) return {};
    char** proxies = px_proxy_factory_get_proxies(factory.get(), url.c_str());
    if (!proxies) return {};
    std::string first = proxies[0] ? proxies[0] : "";
    px_proxy_factory_free_proxies(proxies);
    if (StartsWith(first, "http://") || StartsWith(first, "socks4://") || StartsWith(first, "socks4a://") ||
        StartsWith(first, "socks5://")) {
        // libproxy may end the answer with a '/'; curl wants scheme://host:port.
        while (!first.empty() && first.back() == '/') first.pop_back();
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
