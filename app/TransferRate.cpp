#include "app/TransferRate.h"

#include <cstdio>

namespace tarnwix {

void TTransferRate::Sample(Clock::time_point at, std::uint32_t sent, std::uint32_t received) {
    // A clock that does not move on gives no span: the newer counters replace
    // the reading of the same instant.
    if (!m_readings.empty() && at <= m_readings.back().at) m_readings.pop_back();
    m_readings.push_back({at, sent, received});
    // Keep one reading at or before the span's start so the rate covers it whole.
    while (m_readings.size() > 2 && (m_readings[1].at <= at - kSpan || m_readings.size() > kMaxReadings))
        m_readings.pop_front();
}

std::uint64_t TTransferRate::Rate(std::uint32_t Reading::*counter) const {
    if (m_readings.size() < 2) return 0;
    const Reading& oldest = m_readings.front();
    const Reading& newest = m_readings.back();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(newest.at - oldest.at).count();
    if (ms <= 0) return 0;
    // Unsigned difference: a counter that wrapped past 2^32 still counts right.
    const std::uint32_t grown = newest.*counter - oldest.*counter;
    return static_cast<std::uint64_t>(grown) * 1000 / static_cast<std::uint64_t>(ms);
}

std::string FormatRate(std::uint64_t bytesPerSecond) {
    constexpr double kKilo = 1024.0;
    char text[32];
    if (bytesPerSecond < 1024) {
        std::snprintf(text, sizeof text, "%llu B/s", static_cast<unsigned long long>(bytesPerSecond));
        return text;
    }
    double value = static_cast<double>(bytesPerSecond) / kKilo;
    const char* unit = "KB/s";
    if (value >= kKilo) {
        value /= kKilo;
        unit = "MB/s";
    }
    // One decimal while it says something, whole numbers above 100.
    std::snprintf(text, sizeof text, value < 100 ? "%.1f %s" : "%.0f %s", value, unit);
    return text;
}

}  // namespace tarnwix
