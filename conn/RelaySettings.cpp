/*
 * Until these settings are replaced, OpenRoute connects straight to the default host, without a
 * proxy.
 */
#include "conn/RelaySettings.h"

#include "Deployment.h"

namespace tarnwix {

SharedValue<std::string> RelayHost{std::string(deployment::DefaultRelayHost)};
// Only port 80 triggers a directory request, so RelayPath can start empty.
std::atomic<int> RelayPort{443};
SharedValue<std::string> RelayPath;
SharedValue<TRelayTls> RelayTls;
SharedValue<TEntryRedirect> EntryRedirect;
SharedValue<std::string> ProxyAddress;
SharedValue<std::string> ProxyUser;
SharedValue<std::string> ProxyPassword;

}  // namespace tarnwix
