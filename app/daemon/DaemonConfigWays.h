// "tarnwixd config proxy ..." and "tarnwixd config mapping ...": the way to
// the relay and the port mappings without a window, through the same models
// as the communication and service settings dialogs (TCommSettings,
// TServiceSettings), so that the stored values are exactly the dialogs'.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace tarnwix {

// What the commands return when their arguments do not fit the usage.
inline constexpr int kConfigUsage = -1;

// args start after "proxy" / "mapping"; the process's exit status (2: bad
// input, told on err), or kConfigUsage.
int RunProxyConfig(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);
int RunMappingConfig(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// The lines of "config show" about the proxy (never its password) and the
// mappings.
void ShowProxy(std::ostream& out);
void ShowMappings(std::ostream& out);

}  // namespace tarnwix
