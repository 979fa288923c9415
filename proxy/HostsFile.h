// Lines of the system's hosts file that point a mapped host name at
// 127.0.0.1 ("127.0.0.1 name") or keep it switched off ("#127.0.0.1 name").
#pragma once

#include <functional>
#include <string>

#include "platform/PrivilegedHostsHelper.h"

namespace tarnwix {

// Only real DNS names are ever written (letters, digits, '-' and '.', at most
// 253 characters), so nothing a user types can add a line or a comment.
bool IsHostsFileName(const std::string& host);

// Switches the line of host on or off in the hosts file at path: the first
// line that equals the wanted line, or its other form, without regard to case,
// is kept or replaced; otherwise the wanted line is appended. Hosts that begin
// with a digit (addresses) and invalid names are left alone, and so is a file
// that cannot be read or written: that leaves an error line naming the file
// and the reason.
//
// The file is never left cut short: the new content goes to a new file beside
// it with the same owner and mode, which is renamed over it. Where that is
// impossible (a bind-mounted file, a directory the user may not write) the
// file is written in place from the complete new content, a copy of the old
// content kept until the write has succeeded and put back when it failed.
//
// When the write fails for want of permission (EACCES, EPERM) and an
// escalation is installed, the switch is handed to it; its failure, or the
// user's refusal, is the error line. An end of the program that nobody
// watches (a logout, a stop signal) switches with Never: no prompt is shown.
//
// True when the file holds the wanted line afterwards (written, unchanged, or
// switched by the escalation).
enum class HostsPrompt { Allowed, Never };
bool SetHostsEntry(const std::string& path, const std::string& host, bool enable,
                   HostsPrompt prompt = HostsPrompt::Allowed);

// What one switch did, without an error line: the hosts-file helper's core.
struct HostsSwitchResult {
    enum class Status { Written, Unchanged, Refused, ReadFailed, WriteFailed };
    Status status = Status::Refused;
    int error = 0;         // the errno of a failure
    std::string keptCopy;  // a copy of the old content that a failed in-place write left behind
};
HostsSwitchResult SwitchHostsLine(const std::string& path, const std::string& host, bool enable);

// The names whose line may be switched: valid DNS names that do not begin
// with a digit (an address is never mapped).
bool IsSwitchableHostsName(const std::string& host);

// The escalation that SetHostsEntry uses after its own write failed for want
// of permission: the desktop program installs RunPrivilegedHostsHelper, tests
// their own; none (the default) leaves the failure as it is. After a refusal
// the user is not asked again for a minute, so that the mappings loaded at
// start do not ask once each.
using HostsEscalation = std::function<HostsHelperResult(const std::string& path, const std::string& host, bool enable)>;
void SetHostsEscalation(HostsEscalation escalation);

}  // namespace tarnwix
