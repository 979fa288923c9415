// "tarnwixd test-path": the way-to-the-relay test with the stored
// communication settings, relay choice and account, one line per step on
// standard output.
#pragma once

#include <iosfwd>

namespace tarnwix {

// The process's exit status: 0 when every step passed, 1 otherwise.
int RunPathTestCommand(std::ostream& out);

}  // namespace tarnwix
