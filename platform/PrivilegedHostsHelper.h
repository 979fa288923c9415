// The desktop user usually may not write the system's hosts file. The
// package installs a small helper that switches exactly one line of it and
// lets an administrator allow it through polkit; this runs it with pkexec.
#pragma once

#include <string>

namespace tarnwix {

struct HostsHelperResult {
    enum class Outcome {
        Done,      // the line was switched (or already as wanted)
        Declined,  // the user dismissed the password dialog, or authorisation was not given
        Failed,    // the helper is missing, refused or could not write; why says it
    };
    Outcome outcome = Outcome::Failed;
    std::string why;
};

// Runs "pkexec <helper> enable|disable host" and waits for it. The helper
// always writes the built-in hosts file: for any other path this fails
// without starting anything.
HostsHelperResult RunPrivilegedHostsHelper(const std::string& path, const std::string& host, bool enable);

// pkexec's exit status 126 (dialog dismissed) and 127 (not authorised) are
// the user's answer; any other status is the helper's own.
HostsHelperResult HostsHelperResultFromStatus(int exitStatus, const std::string& helperError);

}  // namespace tarnwix
