// Test helper: byte strings from and to spaced hex ("01 03 61").
#pragma once

#include <string>

namespace tarnwix::test {

// Two digits make one byte, the first waiting in high for its partner. Other characters are
// skipped, so "01 03" and "0103" give the same bytes, and a single digit left at the end adds
// nothing.
inline std::string FromHex(const std::string& hex) {
    std::string out;
    int high = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            out += static_cast<char>(high << 4 | v);
            high = -1;
        }
    }
    return out;
}

inline std::string ToHex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Reading as unsigned char keeps the index in range; as a signed char, FF would shift to -1.
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace tarnwix::test
