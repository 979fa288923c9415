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

// Whether a new key may be made. Once a secret was sealed, its key must never
// be replaced (that would lose the secret for good), so a store that holds a
// protected form seals only with the key that exists.
enum class KeyUse { MayCreate, ExistingOnly };

// The protected form of a secret: "TWX1", a nonce and the sealed box. With
// MayCreate the key is created on first use. Raises std::runtime_error when no
// key can be had.
std::string ProtectSecret(const std::string& plain, const std::string& keyPath = DefaultSecretKeyPath(),
                          KeyUse use = KeyUse::MayCreate);
// Whether the bytes have the shape of a protected form (whatever key sealed them).
bool IsProtectedForm(const std::string& bytes);

// The secret inside a protected form; none when the bytes are not one that
// this user's key opens.
std::optional<std::string> UnprotectSecret(const std::string& sealed,
                                           const std::string& keyPath = DefaultSecretKeyPath());

// The stored text of a password: Base64 of its protected form.
std::string StoredPasswordText(const std::string& plain, const std::string& keyPath = DefaultSecretKeyPath(),
                               KeyUse use = KeyUse::MayCreate);
// Whether a stored text holds a protected form.
bool IsProtectedPasswordText(const std::string& stored);

// A password read from its stored text.
struct StoredPassword {
    std::string plain;
    // The text holds a protected form that no key at hand opens (the keyring
    // is locked or missing): plain is empty, and the stored text must stay as
    // it is until the key is back or the user gives the password again.
    bool sealedAway = false;
};
// A protected form is opened with the user's key; any other text is Base64 of
// the plain password, as older settings hold it.
StoredPassword PasswordFromStoredText(const std::string& stored, const std::string& keyPath = DefaultSecretKeyPath());

}  // namespace tarnwix
