/*
 * Passes the finished line to std::runtime_error and keeps the code beside it.
 */
#include "common/ECodeException.h"

namespace tarnwix {

ECodeException::ECodeException(std::int32_t code, const std::string& line) : std::runtime_error(line), m_code(code) {}

}  // namespace tarnwix
