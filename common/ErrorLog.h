// Reporting failures: every failure becomes one error line "time, origin tag,
// text, (code message)" that goes to the process-wide error log; RaiseCodeError
// then raises it as an ECodeException. The log keeps the recent lines in memory
// only (there is no log file) for the main window's error view.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ECodeException.h"
#include "common/ErrorCodes.h"
#include "common/TObject.h"

namespace tarnwix {

// Counted failures: the Parts that count a failure add 1 before reporting it.
// Only grows while the process runs; clearing the log does not reset it.
extern std::atomic<std::uint32_t> ErrorCount;

// "[Socks]" for TSocksIntf, "[HTTP]" for TClientChannel and TChannelConn,
// "[ClassName]" for other objects, " " for none.
std::string OriginTag(const TObject* reporter);
// The message that an error line shows in parentheses for a code; empty for
// code 0 and for numbers without a text.
std::string CodeMessage(std::int32_t code);

// Builds the error line, appends it to the log (trimming the oldest line when
// the log holds more than 25 lines or 4096 bytes) and returns it. Never fails.
std::string FormatErrorText(const TObject* reporter, std::int32_t code, std::string_view text);
// FormatErrorText, then raises ECodeException with the code and the line.
[[noreturn]] void RaiseCodeError(const TObject* reporter, std::int32_t code, std::string_view text);

// The kept lines, oldest first, each followed by CR LF.
std::string ReadErrorLog();
// The most recent line (without CR LF), kept even when the log has dropped it.
std::string ReadLastError();
// How many lines the log holds.
int ErrorLogLineCount();
void ClearErrorLog();

// The lines written since the last clear, each with its date, for the log
// window: the same lines as the log text, but more of them (the newest
// ErrorHistoryLines) and a line's date beside its time of day.
inline constexpr std::size_t ErrorHistoryLines = 1000;
struct DatedErrorLine {
    std::uint64_t number = 0;  // 1 for the first line the process wrote
    std::string date;          // local date of the line, "2026-12-18"
    std::string line;          // the error line as written (time of day first)
};
std::vector<DatedErrorLine> ReadErrorHistory();
// "2026-12-18 14:03:27[HTTP](Connect timeout)": the date, a space, the line.
std::string DatedText(const DatedErrorLine& line);
// How often the log has been cleared (a reader that shows the history starts
// again when this changes).
std::uint64_t ErrorLogClears();

// How many lines have ever been written (clearing does not reset it).
std::uint64_t ErrorLinesWritten();
// Waits up to limit until more than `seen` lines have been written or
// `stop` (looked at under the log's lock) says so; true when a line came.
bool WaitForErrorLine(std::uint64_t seen, std::chrono::milliseconds limit, const std::function<bool()>& stop);
// Has every WaitForErrorLine look at its stop again: call it after setting
// what the stop looks at.
void WakeErrorLineWaiters();

}  // namespace tarnwix
