/*
 * Turns the negative errno results of OpenListenSocket into exceptions that a caller can report.
 */
#include "proxy/ServiceTypes.h"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "common/SocketHelpers.h"

namespace tarnwix {

int OpenServicePort(int port, bool loopbackOnly) {
    const int fd = OpenListenSocket(port, SOMAXCONN, loopbackOnly);
    // Running out of descriptors says nothing about the port, so the text names the socket.
    if (fd == -EMFILE || fd == -ENFILE) throw std::system_error(-fd, std::generic_category(), "socket");
    if (fd < 0) throw std::system_error(-fd, std::generic_category(), "Port " + std::to_string(port));
    return fd;
}

}  // namespace tarnwix
