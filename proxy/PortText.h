// Port fields of the service settings: "110 [POP3 MAIL]" means port 110.
#pragma once

#include <optional>
#include <string>

namespace tarnwix {

// Cut at the first "[", then at the first blank, then trim blanks.
std::string CleanPortText(const std::string& text);

// The decimal integer of a port text; none when it is not one.
std::optional<int> PortNumber(const std::string& text);

// "not available" (English) or "已被%s占用" (Chinese) with who in place of %s.
std::string NotAvailableText(const std::string& who);

}  // namespace tarnwix
