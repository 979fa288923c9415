/*
 * Translates Asio errors into Windows Sockets numbers, looking at the category first because
 * resolver and system errors reuse the same values.
 */
#include "relay/WinsockCodes.h"

#include <asio/error.hpp>

namespace tarnwix::relay {

int32_t WinsockCode(const std::error_code& ec) {
    if (ec.category() == asio::error::get_netdb_category()) {
        if (ec.value() == asio::error::host_not_found_try_again) return code::WsaTryAgain;
        if (ec.value() == asio::error::no_data) return code::WsaNoData;
        return code::WsaHostNotFound;
    }
    if (ec.category() == asio::error::get_addrinfo_category()) return code::WsaHostNotFound;
    if (ec == asio::error::operation_aborted) return code::WsaTimedOut;  // our own deadline closed it
    const int32_t number = SocketErrorFromErrno(ec.value());
    // A number without a positive counterpart is reported as network unreachable, so a failure
    // never looks like success.
    return number > 0 ? number : code::WsaNetworkUnreachable;
}

}  // namespace tarnwix::relay
