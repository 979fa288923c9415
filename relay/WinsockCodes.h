#pragma once
// Failure codes sent in open results keep the Windows Sockets numbering, so
// that the client shows the same message on every platform.
#include <cstdint>
#include <system_error>

#include "common/ErrorCodes.h"

namespace tarnwix::relay {

// Maps an Asio socket or resolver error to its Windows Sockets number.
int32_t WinsockCode(const std::error_code& ec);

}  // namespace tarnwix::relay
