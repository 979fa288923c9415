#pragma once
// Failure codes sent in open results keep the Windows Sockets numbering, so
// that the client shows the same message on every platform.
#include <cstdint>
#include <system_error>

namespace tarnwix::relay {

inline constexpr int32_t kCodeForbidden = 10013;      // refused by the target policy
inline constexpr int32_t kCodeTimedOut = 10060;
inline constexpr int32_t kCodeRefused = 10061;
inline constexpr int32_t kCodeHostNotFound = 11001;
inline constexpr int32_t kCodeTryAgain = 11002;
inline constexpr int32_t kCodeNoData = 11004;
inline constexpr int32_t kCodeInvalidArgument = 10022;
inline constexpr int32_t kCodeUnsupported = 10045;     // operation not supported (unknown node kind)
inline constexpr int32_t kCodeNoBuffers = 10055;

// Maps a socket or resolver error to its Windows Sockets number.
int32_t WinsockCode(const std::error_code& ec);

}  // namespace tarnwix::relay
