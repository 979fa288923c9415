#include "relay/WinsockCodes.h"

#include <cerrno>

#include <asio/error.hpp>

namespace tarnwix::relay {

int32_t WinsockCode(const std::error_code& ec) {
  if (ec.category() == asio::error::get_netdb_category()) {
    if (ec.value() == asio::error::host_not_found) return kCodeHostNotFound;
    if (ec.value() == asio::error::host_not_found_try_again) return kCodeTryAgain;
    if (ec.value() == asio::error::no_data) return kCodeNoData;
    return kCodeHostNotFound;
  }
  if (ec.category() == asio::error::get_addrinfo_category()) return kCodeHostNotFound;
  switch (ec.value()) {
    case ECONNREFUSED: return kCodeRefused;
    case ETIMEDOUT: return kCodeTimedOut;
    case EHOSTUNREACH: return 10065;
    case ENETUNREACH: return 10051;
    case ENETDOWN: return 10050;
    case ECONNRESET: return 10054;
    case ECONNABORTED: return 10053;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case EACCES: case EPERM: return kCodeForbidden;
    case EISCONN: return 10056;
    case ENOBUFS: case ENOMEM: return kCodeNoBuffers;
    case EMFILE: case ENFILE: return 10024;
    case EINVAL: return kCodeInvalidArgument;
    case ECANCELED: return kCodeTimedOut;
    default: return 10050;  // network is down: the closest generic failure
  }
}

}  // namespace tarnwix::relay
