// Small text helpers with exact semantics that several parts rely on: splitting
// at a separator, searching from a 1-based position, the byte counts of the
// status display and Base64. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwix {

struct SplitResult {
    std::size_t position = 0;  // 1-based position of the separator, 0 when absent
    std::string before;        // the whole text when the separator is absent
    std::string after;
};

// Splits text at the first occurrence of separator (exact bytes).
SplitResult SplitAt(std::string_view separator, std::string_view text);
// 1-based position of the first occurrence of pattern at or after start (a start
// of 0 or less counts as 1); 0 when none or when the pattern is empty.
std::size_t FindFrom(std::string_view pattern, std::string_view text, std::int64_t start);
// "" for 0, decimal digits below 102400 (negative counts included), else the
// count / 1024 rounded toward zero followed by "K".
std::string FormatByteCount(std::int64_t count);

// Standard Base64 (RFC 4648 section 4) with '=' padding, one line.
std::string EncodeBase64(std::string_view bytes);
// Reads groups of four characters, skipping CR and LF between them. A character
// outside the alphabet (and '=' before the end) counts as value 0; a last group
// of fewer than four characters is completed with zero values; one or two '=' at
// the very end make the result one or two bytes shorter. Never fails.
std::string DecodeBase64(std::string_view text);

}  // namespace tarnwix
