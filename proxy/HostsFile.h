// Lines of the system's hosts file that point a mapped host name at
// 127.0.0.1 ("127.0.0.1 name") or keep it switched off ("#127.0.0.1 name").
#pragma once

#include <string>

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
void SetHostsEntry(const std::string& path, const std::string& host, bool enable);

}  // namespace tarnwix
