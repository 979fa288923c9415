#include "relay/Log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tarnwix::relay {

void LogLine(const std::string& text) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms));
    std::string line = stamp + text;
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20) c = '?';  // keep outside text on one line
    }
    line += '\n';
    // One write per line, so that lines of several threads do not interleave.
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

}  // namespace tarnwix::relay
