// The error codes of the system. Negative codes are the system's own; positive
// codes keep the Windows numbering (socket errors 10000.., host lookup 11001..,
// HTTP client 12000..12171, and 13, 119, 1223; the TLS numbers 13001.. are
// the system's own) so that a code means the same in
// error lines and on the wire on every platform.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwix {

namespace code {
inline constexpr std::int32_t None = 0;
inline constexpr std::int32_t OperationFailed = -1;     // entry 87
inline constexpr std::int32_t ReceiveFailed = -993;     // entry 91
inline constexpr std::int32_t ValueNotSet = -994;       // entry 93
inline constexpr std::int32_t OperationTimeout = -995;  // entry 92
inline constexpr std::int32_t InvalidData = -996;       // system message of 13
inline constexpr std::int32_t SendFailed = -997;        // entry 90
inline constexpr std::int32_t ConnectionClosed = -998;  // entry 89
inline constexpr std::int32_t ConnectTimeout = -999;    // entry 88

inline constexpr std::int32_t SystemInvalidData = 13;
inline constexpr std::int32_t NotSupported = 119;  // operation not supported by the connection kind
inline constexpr std::int32_t Cancelled = 1223;    // the user cancelled the proxy log-in

// Socket numbers (Windows Sockets numbering).
inline constexpr std::int32_t WsaInterrupted = 10004;
inline constexpr std::int32_t WsaBadHandle = 10009;
inline constexpr std::int32_t WsaAccessDenied = 10013;
inline constexpr std::int32_t WsaInvalidArgument = 10022;
inline constexpr std::int32_t WsaTooManySockets = 10024;
inline constexpr std::int32_t WsaWouldBlock = 10035;
inline constexpr std::int32_t WsaNotSocket = 10038;
inline constexpr std::int32_t WsaAddressInUse = 10048;
inline constexpr std::int32_t WsaAddressNotAvailable = 10049;
inline constexpr std::int32_t WsaNetworkUnreachable = 10051;
inline constexpr std::int32_t WsaConnectionAborted = 10053;
inline constexpr std::int32_t WsaConnectionReset = 10054;
inline constexpr std::int32_t WsaNoBuffers = 10055;
inline constexpr std::int32_t WsaAlreadyConnected = 10056;
inline constexpr std::int32_t WsaNotConnected = 10057;
inline constexpr std::int32_t WsaShutdown = 10058;
inline constexpr std::int32_t WsaTimedOut = 10060;
inline constexpr std::int32_t WsaConnectionRefused = 10061;
inline constexpr std::int32_t WsaHostUnreachable = 10065;
inline constexpr std::int32_t WsaHostNotFound = 11001;
inline constexpr std::int32_t WsaTryAgain = 11002;
inline constexpr std::int32_t WsaNoRecovery = 11003;
inline constexpr std::int32_t WsaNoData = 11004;

// HTTP client numbers (the range 12000..12171).
inline constexpr std::int32_t HttpFirst = 12000;
inline constexpr std::int32_t HttpLast = 12171;
inline constexpr std::int32_t HttpTimeout = 12002;
inline constexpr std::int32_t HttpInternalError = 12004;
inline constexpr std::int32_t HttpInvalidUrl = 12005;
inline constexpr std::int32_t HttpNameNotResolved = 12007;
inline constexpr std::int32_t HttpCannotConnect = 12029;
inline constexpr std::int32_t HttpConnectionAborted = 12030;
inline constexpr std::int32_t HttpInvalidResponse = 12152;

// The secure channel to a relay that speaks TLS (numbers of the system's own,
// above every Windows range the table keeps).
inline constexpr std::int32_t TlsHandshakeFailed = 13001;  // no TLS session came about
inline constexpr std::int32_t TlsNotTrusted = 13002;       // no trusted authority vouches for it
inline constexpr std::int32_t TlsNameMismatch = 13003;     // valid, but for another name or address
inline constexpr std::int32_t TlsPinMismatch = 13004;      // its key is not the pinned one
inline constexpr std::int32_t TlsExpired = 13005;          // outside its validity period
inline constexpr std::int32_t TlsNoCommonVersion = 13006;  // the relay offers nothing of TLS 1.2 or newer
}  // namespace code

// The platform's text for a positive number of the table above (socket, host
// lookup, HTTP client, 13, 119, 1223), without a trailing full stop: Chinese
// while the Chinese message table is in force, else English. Empty for a number
// the system never raises.
std::string SystemErrorText(std::int32_t number);

// The Windows Sockets number for an errno value; -1 for an errno that has none.
std::int32_t SocketErrorFromErrno(int errnoValue);
// The Windows Sockets number for a getaddrinfo result (EAI_*); EAI_SYSTEM uses errno.
std::int32_t SocketErrorFromLookup(int gaiResult);

// The socket library's last error of the calling thread, as the helpers and
// connections set it after a failing socket call.
std::int32_t LastSocketError();
void SetLastSocketError(std::int32_t number);
// Maps the current errno, makes it the thread's last socket error and returns it.
std::int32_t SaveSocketErrno();

}  // namespace tarnwix
