// "tarnwixd system-proxy on|off": the desktop program's "Use as system proxy"
// for a session without its window.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "app/TSystemProxyUse.h"

namespace tarnwix {

// on: stores the wish; when tarnwixd serves on the stored HTTP port now, the
// desktop's proxy settings point at it at once, otherwise at tarnwixd's next
// start. off: stores the wish and puts the saved settings back. No argument:
// prints the wish. The process's exit status.
int RunSystemProxyCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                          TSystemProxyUse::Settings settings = {});

}  // namespace tarnwix
