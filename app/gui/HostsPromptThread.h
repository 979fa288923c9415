// The hosts-file helper asks for an administrator's password and waits for
// the answer. On the GUI thread that wait would freeze every window (no
// repaint, no tray, no timer) for as long as the prompt stays open.
#pragma once

#include "proxy/HostsFile.h"

namespace tarnwix::gui {

// The escalation run on a thread of its own when it is called on the GUI
// thread, whose events go on meanwhile (the window in front takes no input
// until the answer is in); called on any other thread it runs there.
HostsEscalation OffGuiThread(HostsEscalation escalation);

}  // namespace tarnwix::gui
