// Thin socket helpers: waiting for readability, address queries, IPv4 host
// lookup and testing whether a local TCP port is free. Safe from any thread.
// Failures set the calling thread's LastSocketError() (Windows numbering).
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnwix {

// The value LookupHostAddress gives when there is no address (all bits set).
inline constexpr std::uint32_t NoAddress = 0xFFFFFFFFu;

// Waits up to timeoutMs (-1: no limit) until one of the sockets is readable
// (data, end of stream or an error to read). Returns how many are readable and
// reduces the set to them, 0 when the time ran out, -1 on failure (for example
// a closed socket, -1, in the set).
int WaitReadable(std::vector<int>& sockets, int timeoutMs);

// The IPv4 socket address of the local or remote end; all zero when the query
// fails (no error is reported).
sockaddr_in LocalAddressOf(int socket);
sockaddr_in PeerAddressOf(int socket);
// The dotted text of an IPv4 address held in network byte order.
std::string DottedAddress(std::uint32_t networkOrder);

// The first IPv4 address of a host name or dotted address, in network byte
// order; NoAddress when there is none (LastSocketError() says why).
std::uint32_t LookupHostAddress(const std::string& host);

// A listening TCP socket on the port on all local addresses (or on the
// loopback address alone), as the proxy server opens its endpoints
// (SO_REUSEADDR, so that connections of an earlier run still in TIME_WAIT do
// not hold the port): the descriptor, or -errno.
int OpenListenSocket(int port, int backlog, bool loopbackOnly = false);

// Raises this process's limit on open descriptors to what the system allows:
// the soft limit is often 1024, and every local connection holds two.
void RaiseDescriptorLimit();

// Keeps the descriptor from programs this process starts (for sockets whose
// library does not ask for that when it creates them).
void SetCloseOnExec(int fd);

// True when a listener could be opened on the port on the wildcard address at
// this moment, exactly as the proxy server opens one (OpenListenSocket).
// Raises ECodeException when no socket can be created.
bool IsPortFree(int port);

// The channel's socket, either side: the kernel keeps at most about this much
// unsent (TCP_NOTSENT_LOWAT), so that what waits to be written waits in the
// sender's own schedule, where a control frame or another node's small reply
// can still go first. What is in flight, unacknowledged, is not bounded by it.
inline constexpr int kChannelUnsentBytes = 128 * 1024;
void KeepUnsentShallow(int socket);
// Bytes written to a TCP socket that the kernel has not sent yet (the peer's
// window is closed, or the path is slower); 0 when unknown.
std::size_t UnsentBytes(int socket);
// Whether the TCP connect of socket still waits for the peer's answer.
bool ConnectPending(int socket);
// The kernel's smoothed round-trip time of a TCP socket; 0 when unknown.
std::chrono::microseconds SmoothedRoundTrip(int socket);

}  // namespace tarnwix
