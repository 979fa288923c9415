/*
 * Splits and searches text, shortens byte counts and converts to and from Base64, in separate
 * functions that keep no state. Positions are handed out 1-based so that 0 can mean not found.
 * Both Base64 directions rest on one alphabet: encoding indexes it by 6-bit value, and decoding
 * uses the inverse table built from it at compile time.
 */
#include "common/TextHelpers.h"

#include <array>

namespace tarnwix {

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::uint8_t, 256> DecodeTable() {
    std::array<std::uint8_t, 256> table{};  // characters outside the alphabet read as 0
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(Alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr auto Values = DecodeTable();

}  // namespace

SplitResult SplitAt(std::string_view separator, std::string_view text) {
    SplitResult result;
    const std::size_t found = text.find(separator);
    // find reports an empty separator at offset 0, so it needs its own test to count as absent.
    if (separator.empty() || found == std::string_view::npos) {
        result.before = std::string(text);
        return result;
    }
    result.position = found + 1;
    result.before = std::string(text.substr(0, found));
    // Splitting a::b at :: finds offset 1, which gives position 2, a before and b after.
    result.after = std::string(text.substr(found + separator.size()));
    return result;
}

std::size_t FindFrom(std::string_view pattern, std::string_view text, std::int64_t start) {
    if (pattern.empty()) return 0;
    const std::size_t from = start <= 1 ? 0 : static_cast<std::size_t>(start - 1);
    if (from >= text.size()) return 0;
    // Looking for ab in abab with start 2 begins at offset 1, matches at offset 2 and returns 3.
    const std::size_t found = text.find(pattern, from);
    return found == std::string_view::npos ? 0 : found + 1;
}

std::string FormatByteCount(std::int64_t count) {
    if (count == 0) return {};
    // 102399 is still written in full, while 102400 becomes 100K.
    if (count < 102400) return std::to_string(count);
    return std::to_string(count / 1024) + "K";
}

std::string EncodeBase64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 |
                                static_cast<std::uint8_t>(bytes[i + 1]) << 8 | static_cast<std::uint8_t>(bytes[i + 2]);
        // The 24-bit group is cut into four 6-bit values, highest first.
        out += Alphabet[v >> 18];
        out += Alphabet[(v >> 12) & 63];
        out += Alphabet[(v >> 6) & 63];
        out += Alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // A lone byte 0x4D gives v = 0x4D0000, so the values 19 and 16 and the text TQ==.
        std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        out += Alphabet[v >> 18];
        out += Alphabet[(v >> 12) & 63];
        out += rest == 2 ? Alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string DecodeBase64(std::string_view text) {
    std::string out;
    if (text.empty()) return out;
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t group = 0;
    int filled = 0;
    for (const char c : text) {
        // CR and LF are skipped wherever they stand, also inside a group.
        if (c == '\r' || c == '\n') continue;
        group = group << 6 | Values[static_cast<unsigned char>(c)];
        if (++filled == 4) {
            out += static_cast<char>(group >> 16);
            out += static_cast<char>((group >> 8) & 0xFF);
            out += static_cast<char>(group & 0xFF);
            group = 0;
            filled = 0;
        }
    }
    if (filled > 0) {
        // Moves a short group up to the top of its 24 bits, as if characters of value 0 had
        // followed.
        group <<= 6 * (4 - filled);
        out += static_cast<char>(group >> 16);
        out += static_cast<char>((group >> 8) & 0xFF);
        out += static_cast<char>(group & 0xFF);
    }
    std::size_t shorter = 0;
    if (text.back() == '=') shorter = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    // TQ== decodes to the bytes 4D 00 00, and its two padding characters cut that back to 4D.
    out.resize(out.size() > shorter ? out.size() - shorter : 0);
    return out;
}

}  // namespace tarnwix
