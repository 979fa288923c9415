/*
 * Turns a reported failure into one line of text and keeps recent lines in memory for readers on
 * other threads. FormatErrorText puts together time, origin, text and code message, then stores
 * the line in two places: a short text log and a longer dated history. RaiseCodeError does the
 * same and throws the result. A reader can take the count of written lines, sleep until it grows
 * and then fetch the history; a second counter tells it when the log was cleared in the meantime.
 */
#include "common/ErrorLog.h"

#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>

#include "common/MessageTable.h"

namespace tarnwix {

std::atomic<std::uint32_t> ErrorCount{0};

namespace {

constexpr int MaxLinesBeforeTrim = 25;
constexpr std::size_t MaxBytesBeforeTrim = 4096;

// The process-wide log. The one lock guards all three fields together, so the
// text, the last line and the count always agree; no other lock is taken while
// it is held.
struct ErrorLogState {
    std::mutex lock;
    std::string text;
    std::string lastLine;
    int lineCount = 0;
    // Grows with each line and survives a clear, so a waiting reader can compare against it.
    std::uint64_t written = 0;
    std::uint64_t clears = 0;
    std::deque<DatedErrorLine> history;  // at most ErrorHistoryLines
    std::condition_variable lineCame;
};

ErrorLogState& Log() {
    static ErrorLogState state;
    return state;
}

// The local time as text in the given strftime format.
std::string LocalTime(const std::tm& local, const char* format) {
    // Large enough for the two formats used, of 8 and 10 characters. If a longer format didn't
    // fit, strftime would leave the contents unspecified.
    char buffer[32];
    std::strftime(buffer, sizeof buffer, format, &local);
    return buffer;
}

std::string TrimTrailing(std::string message, bool alsoSpacesAndStops) {
    while (!message.empty()) {
        // Unsigned on purpose: as signed values, the bytes of Chinese UTF-8 text would be
        // negative, count as control characters and be cut off.
        const unsigned char c = static_cast<unsigned char>(message.back());
        const bool control = c < 0x20 || c == 0x7F;
        if (c == '\r' || c == '\n' || (alsoSpacesAndStops && (control || c == ' ' || c == '.'))) {
            message.pop_back();
        } else {
            break;
        }
    }
    return message;
}

}  // namespace

std::string OriginTag(const TObject* reporter) {
    // The single space keeps the time and the text apart when no bracketed tag stands between
    // them.
    if (!reporter) return " ";
    const std::string name = reporter->ClassName();
    if (name == "TSocksIntf") return "[Socks]";
    if (name == "TClientChannel" || name == "TChannelConn") return "[HTTP]";
    return "[" + name + "]";
}

std::string CodeMessage(std::int32_t code) {
    switch (code) {
        case code::None: return {};
        case code::OperationFailed: return MessageText(87);
        case code::ReceiveFailed: return MessageText(91);
        case code::ValueNotSet: return MessageText(93);
        case code::OperationTimeout: return MessageText(92);
        case code::InvalidData: return TrimTrailing(SystemErrorText(code::SystemInvalidData), true);
        case code::SendFailed: return MessageText(90);
        case code::ConnectionClosed: return MessageText(89);
        case code::ConnectTimeout: return MessageText(88);
        default: break;
    }
    // HTTP client texts lose just their line ends; the other system texts also lose trailing
    // spaces, full stops and control characters.
    if (code >= code::HttpFirst && code <= code::HttpLast) {
        return TrimTrailing(SystemErrorText(code), false);
    }
    return TrimTrailing(SystemErrorText(code), true);
}

std::string FormatErrorText(const TObject* reporter, std::int32_t code, std::string_view text) {
    // Tag and message are made before the lock is taken, so neither ClassName nor the message
    // lookup runs under it.
    const std::string tag = OriginTag(reporter);
    std::string message = CodeMessage(code);
    if (!message.empty()) message = "(" + message + ")";

    ErrorLogState& log = Log();
    std::lock_guard guard(log.lock);
    // At most one old line goes per call, before the new one is added. With 26 lines held, the
    // oldest is dropped and the new one brings the count back to 26.
    if (log.lineCount > MaxLinesBeforeTrim || log.text.size() > MaxBytesBeforeTrim) {
        const std::size_t end = log.text.find("\r\n");
        log.text.erase(0, end == std::string::npos ? 1 : end + 2);
        log.lineCount = log.text.empty() ? 0 : log.lineCount - 1;
    }
    // One reading of the clock for the line's time and its date.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::string line = LocalTime(local, "%H:%M:%S");
    line += tag;
    line += text;
    line += message;
    log.lastLine = line;
    log.text += line;
    log.text += "\r\n";
    ++log.lineCount;
    ++log.written;
    if (log.history.size() >= ErrorHistoryLines) log.history.pop_front();
    // The number is taken after the increment, so the first line gets 1.
    log.history.push_back({log.written, LocalTime(local, "%Y-%m-%d"), line});
    log.lineCame.notify_all();
    return line;
}

void RaiseCodeError(const TObject* reporter, std::int32_t code, std::string_view text) {
    // The line is already in the log when the exception is thrown, so a handler that logs what()
    // again would double it.
    throw ECodeException(code, FormatErrorText(reporter, code, text));
}

std::uint64_t ErrorLinesWritten() {
    ErrorLogState& log = Log();
    std::lock_guard guard(log.lock);
    return log.written;
}

bool WaitForErrorLine(std::uint64_t seen, std::chrono::milliseconds limit, const std::function<bool()>& stop) {
    ErrorLogState& log = Log();
    std::unique_lock guard(log.lock);
    // The predicate runs with the log's lock held, so stop must not call any function here that
    // takes it, or the thread would deadlock. A line written before the wait began is noticed at
    // once, since the count is checked before sleeping.
    log.lineCame.wait_for(guard, limit, [&] { return log.written > seen || stop(); });
    return log.written > seen;
}

void WakeErrorLineWaiters() {
    ErrorLogState& log = Log();
    // Taking the lock keeps the wake-up from falling between a waiter's check of stop and its
    // going to sleep, where it would be lost.
    std::lock_guard guard(log.lock);
    log.lineCame.notify_all();
}

std::string ReadErrorLog() {
    ErrorLogState& log = Log();
    std::lock_guard guard(log.lock);
    return log.text;
}

std::string ReadLastError() {
    ErrorLogState& log = Log();
    std::lock_guard guard(log.lock);
    return log.lastLine;
}

int ErrorLogLineCount() {
    ErrorLogState& log = Log();
    std::lock_guard guard(log.lock);
    return log.lineCount;
}

void ClearErrorLog() {
    ErrorLogState& log = Log();
    std::lock_guard guard(log.lock);
    log.text.clear();
    log.lastLine.clear();
    log.lineCount = 0;
    log.history.clear();
    // The written count stays as it is; this counter is what tells a reader to start again.
    ++log.clears;
}

std::vector<DatedErrorLine> ReadErrorHistory() {
    ErrorLogState& log = Log();
    std::lock_guard guard(log.lock);
    return {log.history.begin(), log.history.end()};
}

std::string DatedText(const DatedErrorLine& line) { return line.date + " " + line.line; }

std::uint64_t ErrorLogClears() {
    ErrorLogState& log = Log();
    std::lock_guard guard(log.lock);
    return log.clears;
}

}  // namespace tarnwix
