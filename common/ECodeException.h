// The exception of the system's own failures: what() is the whole error line
// (time, origin tag, text, code message) and Code() the error code.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tarnwix {

class ECodeException : public std::runtime_error {
public:
    ECodeException(std::int32_t code, const std::string& line);
    std::int32_t Code() const { return m_code; }

private:
    std::int32_t m_code;
};

}  // namespace tarnwix
