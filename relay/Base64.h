#pragma once
// Base64 as the login's password field carries it, decoded strictly so that a
// malformed field is refused rather than guessed at.
#include <optional>
#include <string>

namespace tarnwix::relay {

// Standard alphabet; padding optional. nullopt for anything else.
std::optional<std::string> DecodeBase64Strict(const std::string& text);

}  // namespace tarnwix::relay
