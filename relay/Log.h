#pragma once
// One line per event on standard error, with the UTC time. Lines never carry
// passwords or tickets.
#include <string>

namespace tarnwix::relay {

void LogLine(const std::string& text);

}  // namespace tarnwix::relay
