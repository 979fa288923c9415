// What both forms of the local proxy service share: the waits of a handshake,
// the port mappings and the opening of a listening port.
#pragma once

#include <string>

#include "common/TAgentInfo.h"

namespace tarnwix {

// The waits of a handshake, in milliseconds. Tests shorten them; the service
// uses the defaults.
struct HandshakeTimes {
    int socksOpen = 9000;  // CONNECT and UDP ASSOCIATE before the success reply
    int socks4LateAnswer = 120000;
    int socks5LateAnswer = 60000;
    int bindOpen = 60000;
    int bindIncoming = 60000;   // for the peer to connect to a BIND
    int streamOpen = 120000;    // HTTP requests and port mappings
    int messagePieces = 30000;  // for the rest of a message that has begun
};

struct PortMapping {
    std::string localPort;  // decimal text, as the mapping list names it
    TAgentInfo target;      // host and port; page unused
};

// A listening socket on the port on all local addresses (SO_REUSEADDR, a deep
// accept queue: a browser opens many connections at once, and with a short
// queue the kernel drops the surplus SYNs and those clients retry only after
// a second). Throws std::system_error naming the port when it cannot be opened.
// loopbackOnly: only this machine's programs are served, so the port is not
// offered to other hosts at all (they could not be served anyway).
int OpenServicePort(int port, bool loopbackOnly = false);

}  // namespace tarnwix
