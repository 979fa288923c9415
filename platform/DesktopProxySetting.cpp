/*
 * Supplies the shared list of addresses kept direct and builds one object per desktop kind, handed
 * out through the common interface.
 */
#include "platform/DesktopProxySetting.h"

#include "platform/GnomeProxySetting.h"
#include "platform/KdeProxySetting.h"

namespace tarnwix {

// Built at the first call and kept until the program ends, so the returned reference stays valid.
const std::vector<std::string>& DirectNetworks() {
    static const std::vector<std::string> networks = {
        "localhost",      "127.0.0.0/8",    "::1",          "10.0.0.0/8", "172.16.0.0/12",
        "192.168.0.0/16", "169.254.0.0/16", "fe80::/10",    "fc00::/7",
    };
    return networks;
}

std::vector<std::unique_ptr<IDesktopProxySetting>> DesktopProxySettings() {
    std::vector<std::unique_ptr<IDesktopProxySetting>> settings;
    settings.push_back(std::make_unique<TGnomeProxySetting>());
    settings.push_back(std::make_unique<TKdeProxySetting>());
    return settings;
}

}  // namespace tarnwix
