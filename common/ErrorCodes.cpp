#include "common/ErrorCodes.h"

#include <netdb.h>

#include <cerrno>
#include <unordered_map>

namespace tarnwix {

namespace {

// The one number -> text table of every positive code the system can raise.
const std::unordered_map<std::int32_t, std::string>& TextTable() {
    static const std::unordered_map<std::int32_t, std::string> table = {
        {13, "The data is invalid"},
        {119, "The system does not support the command requested"},
        {1223, "The operation was cancelled by the user"},
        {10004, "A blocking operation was interrupted"},
        {10009, "The socket handle is not valid"},
        {10013, "Access to the socket was denied by its access permissions"},
        {10014, "An invalid pointer address was passed to a socket call"},
        {10022, "An invalid argument was supplied"},
        {10024, "Too many open sockets"},
        {10035, "A non-blocking socket operation could not be completed immediately"},
        {10036, "A blocking operation is currently executing"},
        {10037, "An operation is already in progress on this socket"},
        {10038, "An operation was attempted on something that is not a socket"},
        {10039, "A required destination address was omitted"},
        {10040, "The message is too long"},
        {10041, "The protocol does not suit the socket type"},
        {10042, "An unknown or unsupported socket option was given"},
        {10043, "The protocol is not supported"},
        {10044, "The socket type is not supported in this address family"},
        {10045, "The operation is not supported on this socket"},
        {10046, "The protocol family is not supported"},
        {10047, "The address family is not supported by the protocol"},
        {10048, "The address is already in use"},
        {10049, "The requested address is not valid in its context"},
        {10050, "The network is down"},
        {10051, "The network is unreachable"},
        {10052, "The connection was reset by the network"},
        {10053, "The connection was aborted by this host"},
        {10054, "The connection was reset by the remote host"},
        {10055, "No buffer space is available"},
        {10056, "The socket is already connected"},
        {10057, "The socket is not connected"},
        {10058, "The socket has been shut down"},
        {10059, "Too many references to a kernel object"},
        {10060, "The connection attempt timed out"},
        {10061, "The connection was refused by the target machine"},
        {10062, "Too many levels of symbolic links"},
        {10063, "The name is too long"},
        {10064, "The destination host is down"},
        {10065, "The destination host is unreachable"},
        {11001, "No such host is known"},
        {11002, "The host name lookup failed for now; try again later"},
        {11003, "A non-recoverable error occurred during the host name lookup"},
        {11004, "The name is valid but has no address of the requested kind"},
        {12002, "The operation timed out"},
        {12004, "An internal error occurred in the HTTP client"},
        {12005, "The URL is invalid"},
        {12007, "The server name or address could not be resolved"},
        {12029, "A connection with the server could not be established"},
        {12030, "The connection with the server was terminated abnormally"},
        {12152, "The server returned an invalid or unrecognized response"},
        {12171, "The operation failed because of a security check"},
    };
    return table;
}

thread_local std::int32_t t_lastSocketError = 0;

}  // namespace

std::string SystemErrorText(std::int32_t number) {
    const auto& table = TextTable();
    const auto found = table.find(number);
    return found == table.end() ? std::string() : found->second;
}

std::int32_t SocketErrorFromErrno(int errnoValue) {
    switch (errnoValue) {
        case EINTR: return 10004;
        case EBADF: return 10009;
        case EACCES:
        case EPERM: return 10013;
        case EFAULT: return 10014;
        case EINVAL: return 10022;
        case EMFILE:
        case ENFILE: return 10024;
        case EAGAIN: return 10035;  // EWOULDBLOCK is the same number on Linux
        case EINPROGRESS: return 10036;
        case EALREADY: return 10037;
        case ENOTSOCK: return 10038;
        case EDESTADDRREQ: return 10039;
        case EMSGSIZE: return 10040;
        case EPROTOTYPE: return 10041;
        case ENOPROTOOPT: return 10042;
        case EPROTONOSUPPORT: return 10043;
        case ESOCKTNOSUPPORT: return 10044;
        case EOPNOTSUPP: return 10045;
        case EPFNOSUPPORT: return 10046;
        case EAFNOSUPPORT: return 10047;
        case EADDRINUSE: return 10048;
        case EADDRNOTAVAIL: return 10049;
        case ENETDOWN: return 10050;
        case ENETUNREACH: return 10051;
        case ENETRESET: return 10052;
        case ECONNABORTED: return 10053;
        case ECONNRESET:
        case EPIPE: return 10054;
        case ENOBUFS:
        case ENOMEM: return 10055;
        case EISCONN: return 10056;
        case ENOTCONN: return 10057;
        case ESHUTDOWN: return 10058;
        case ETOOMANYREFS: return 10059;
        case ETIMEDOUT: return 10060;
        case ECONNREFUSED: return 10061;
        case ELOOP: return 10062;
        case ENAMETOOLONG: return 10063;
        case EHOSTDOWN: return 10064;
        case EHOSTUNREACH: return 10065;
        default: return -1;
    }
}

std::int32_t SocketErrorFromLookup(int gaiResult) {
    switch (gaiResult) {
        case 0: return 0;
        case EAI_NONAME: return 11001;
        case EAI_AGAIN: return 11002;
        case EAI_FAIL: return 11003;
#ifdef EAI_NODATA
        case EAI_NODATA: return 11004;
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY: return 11004;
#endif
        case EAI_FAMILY: return 10047;
        case EAI_MEMORY: return 10055;
        case EAI_SYSTEM: return SocketErrorFromErrno(errno);
        default: return 11003;
    }
}

std::int32_t LastSocketError() { return t_lastSocketError; }

void SetLastSocketError(std::int32_t number) { t_lastSocketError = number; }

std::int32_t SaveSocketErrno() {
    t_lastSocketError = SocketErrorFromErrno(errno);
    return t_lastSocketError;
}

}  // namespace tarnwix
