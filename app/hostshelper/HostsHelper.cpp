/*
 * Checks a command of two words, has SwitchHostsLine change the file, and turns the status it gets
 * back into an exit code and, on failure, a line on err.
 */
#include "app/hostshelper/HostsHelper.h"

#include <cstring>
#include <ostream>

#include "proxy/HostsFile.h"

namespace tarnwix {

int RunHostsHelper(const std::vector<std::string>& args, const std::string& hostsPath, std::ostream& err) {
    if (args.size() != 2 || (args[0] != "enable" && args[0] != "disable")) {
        err << "usage: tarnwix-hosts-helper enable|disable NAME\n";
        return kHostsHelperRefused;
    }
    // The name is checked before anything is read: it is all a caller controls.
    if (!IsSwitchableHostsName(args[1])) {
        err << "refused: not a host name that the hosts file may map\n";
        return kHostsHelperRefused;
    }
    using Status = HostsSwitchResult::Status;
    // The check above let only two words through, so anything but "enable" means disable here.
    const HostsSwitchResult result = SwitchHostsLine(hostsPath, args[1], args[0] == "enable");
    switch (result.status) {
        case Status::Written:
        // A file that needed no change counts as done, so the caller need not know the line's
        // state beforehand.
        case Status::Unchanged: return kHostsHelperDone;
        case Status::Refused:
            err << "refused: not a host name that the hosts file may map\n";
            return kHostsHelperRefused;
        case Status::ReadFailed:
            err << hostsPath << " was not read: " << std::strerror(result.error) << "\n";
            return kHostsHelperFailed;
        case Status::WriteFailed:
            err << hostsPath << " was not written: " << std::strerror(result.error);
            if (!result.keptCopy.empty()) err << " (the old content is kept in " << result.keptCopy << ")";
            err << "\n";
            return kHostsHelperFailed;
    }
    // The cases above all return; a status that none of them names counts as a failure.
    return kHostsHelperFailed;
}

}  // namespace tarnwix
