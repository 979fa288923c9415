// The test streams of a local client: the pattern of RelayProcess.h sent
// and checked on a blocking socket.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "RelayProcess.h"

namespace tarnwix::test {

inline bool SendPattern(int socket, std::size_t total) {
    std::vector<char> buffer(1 << 16);
    for (std::size_t at = 0; at < total;) {
        std::size_t piece = std::min(buffer.size(), total - at);
        for (std::size_t i = 0; i < piece; ++i) buffer[i] = PatternByte(at + i);
        ssize_t n = ::send(socket, buffer.data(), piece, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until limit bytes or the end of the stream; the count of bytes that
// matched the pattern before the first that did not.
inline std::size_t ReceivePattern(int socket, std::size_t limit = SIZE_MAX) {
    std::vector<char> buffer(1 << 16);
    std::size_t at = 0;
    while (at < limit) {
        ssize_t n = ::recv(socket, buffer.data(), std::min(buffer.size(), limit - at), 0);
        if (n <= 0) return at;
        for (ssize_t i = 0; i < n; ++i, ++at)
            if (buffer[static_cast<std::size_t>(i)] != PatternByte(at)) return at;
    }
    return at;
}

}  // namespace tarnwix::test
