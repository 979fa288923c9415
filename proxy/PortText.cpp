/*
 * Cleans and parses the text of a port field, and fills a name into the message table's text.
 */
#include "proxy/PortText.h"

#include <charconv>

#include "common/MessageTable.h"

namespace tarnwix {

std::string CleanPortText(const std::string& text) {
    std::string s = text.substr(0, text.find('['));
    s = s.substr(0, s.find(' '));
    // After the cut at the first space, only tabs can be left to trim.
    const std::size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const std::size_t last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

std::optional<int> PortNumber(const std::string& text) {
    int value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Leftover characters reject the text, so "80x" gives none; the range is not checked, so 70000
    // passes.
    if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
    return value;
}

std::string NotAvailableText(const std::string& who) {
    std::string text = MessageText(95);
    const std::size_t p = text.find("%s");
    if (p != std::string::npos) text.replace(p, 2, who);
    return text;
}

}  // namespace tarnwix
