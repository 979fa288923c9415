// The current transfer rates both ways, worked out from the traffic counters
// that the channel keeps (BytesSent, BytesReceived: 32-bit, wrapping). The
// status timer gives every reading with the time it was taken; a rate is what
// its counter grew over the last two seconds or so, per second.
//
// Used on one thread (the status timer's).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

namespace tarnwix {

class TTransferRate {
public:
    using Clock = std::chrono::steady_clock;
    // The span a rate is averaged over: long enough that a 500 ms timer does
    // not make it jump, short enough that it follows a download.
    static constexpr std::chrono::milliseconds kSpan{2000};

    void Sample(Clock::time_point at, std::uint32_t sent, std::uint32_t received);
    // Bytes per second; 0 until two readings lie apart in time.
    std::uint64_t SendRate() const { return Rate(&Reading::sent); }
    std::uint64_t ReceiveRate() const { return Rate(&Reading::received); }

private:
    struct Reading {
        Clock::time_point at;
        std::uint32_t sent = 0;
        std::uint32_t received = 0;
    };
    std::uint64_t Rate(std::uint32_t Reading::*counter) const;

    // Oldest first: the newest reading at or before the span's start, then
    // every later one (a handful at the timer's pace; never more than kMaxReadings).
    std::deque<Reading> m_readings;
    static constexpr std::size_t kMaxReadings = 64;
};

// "0 B/s", "850 B/s", "12.5 KB/s", "230 KB/s", "1.4 MB/s".
std::string FormatRate(std::uint64_t bytesPerSecond);

}  // namespace tarnwix
