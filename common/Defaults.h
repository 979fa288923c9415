// The built-in defaults of this build: the provider description and the
// built-in relay list, made from the deployment settings.
#pragma once

#include <string>

namespace tarnwix {

// The provider name and display name of the built-in provider description.
inline constexpr const char* BuiltInProviderName = "Glenmarrow";

// Tag 12 "Glenmarrow", tag 9 "Glenmarrow", tag 1 the service web site address.
std::string BuildProviderInfo();
// The five-level chain: read from the top it gives the automatic choice (the
// entry server, port 80, page "enter.asp"), relays D, C and B (port 443) and the
// forwarding relay "通讯中转服务" (port 80, page "quelout.asp").
std::string BuildDefaultRelayList();
// The built-in relay list, built once.
const std::string& DefaultRelayList();

// Start-up step "build the defaults": ProviderInfo, RelayList := the built-in
// list, RelayListVersion := 1717.
void InstallDefaults();

}  // namespace tarnwix
