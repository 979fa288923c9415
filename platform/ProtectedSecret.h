// Secrets kept for the current user, such as the account password: sealed
// with a key that only this user can read, so that the stored value is useless
// elsewhere. The key lives in the desktop's secret service where the session
// offers one, so a copy of the settings folder alone does not open the
// password; otherwise (a headless tarnwixd) in secret.key, mode 0600, beside
// the settings database. A key found in that file while the secret service
// answers is moved into the service.
#pragma once

#include <optional>
#include <string>

namespace tarnwix {

// ${XDG_CONFIG_HOME:-$HOME/.config}/Brindlecom/secret.key
std::string DefaultSecretKeyPath();

// The protected form of a secret: "TWX1", a nonce and the sealed box. The key
// is created on first use. Raises std::runtime_error when no key can be had.
std::string ProtectSecret(const std::string& plain, const std::string& keyPath = DefaultSecretKeyPath());

// The secret inside a protected form; none when the bytes are not one that
// this user's key opens.
std::optional<std::string> UnprotectSecret(const std::string& sealed,
                                           const std::string& keyPath = DefaultSecretKeyPath());

// The stored text of a password: Base64 of its protected form.
std::string StoredPasswordText(const std::string& plain, const std::string& keyPath = DefaultSecretKeyPath());
// The password in a stored text; a text that does not open is taken as Base64
// of the plain password, as older settings hold it.
std::string PasswordFromStoredText(const std::string& stored, const std::string& keyPath = DefaultSecretKeyPath());

}  // namespace tarnwix
