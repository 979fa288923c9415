/*
 * Keeps a key in the desktop's secret service as Base64 text, filed under the path of its key
 * file. Find, Store and Remove each ask SessionBusPresent first and return without calling
 * libsecret when there is no bus. They pass the same schema and attribute, which is how Find and
 * Remove reach the item that Store wrote. The libsecret calls used are the synchronous ones, so
 * the calling thread waits for the service.
 */
#include "platform/SecretServiceKey.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>

#include "common/TextHelpers.h"

namespace tarnwix {

namespace {

// The key-file attribute alone tells one stored key from another; the entry with a null name ends
// the list.
const SecretSchema kSchema = {"org.brindlecom.Tarnwix.ProtectionKey",
                              SECRET_SCHEMA_NONE,
                              {{"key-file", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// The key travels to the service as Base64 text: libsecret's password calls
// take text, and the key is random bytes.
}  // namespace

bool SecretServiceKey::SessionBusPresent() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    // Without an address in the environment, the bus counts as present only if a socket exists at
    // its usual place, for example /run/user/1000/bus.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st {};
    const std::string bus = std::string(runtime) + "/bus";
    return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

SecretServiceKey::Lookup SecretServiceKey::Find(const std::string& keyPath, std::string& key) {
    if (!SessionBusPresent()) return Lookup::Unavailable;
    GError* error = nullptr;
    gchar* text = secret_password_lookup_sync(&kSchema, nullptr, &error, "key-file", keyPath.c_str(), nullptr);
    // The error must be tested before the text, which is null both after a failure and when no key
    // is stored.
    if (error) {
        g_error_free(error);
        return Lookup::Unavailable;
    }
    if (!text) return Lookup::Missing;
    key = DecodeBase64(text);
    secret_password_free(text);
    return Lookup::Found;
}

bool SecretServiceKey::Store(const std::string& keyPath, const std::string& key) {
    if (!SessionBusPresent()) return false;
    GError* error = nullptr;
    const std::string text = EncodeBase64(key);
    const gboolean stored =
        secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, "Tarnwix password protection key", text.c_str(),
                                   nullptr, &error, "key-file", keyPath.c_str(), nullptr);
    if (error) g_error_free(error);
    return stored;
}

void SecretServiceKey::Remove(const std::string& keyPath) {
    if (!SessionBusPresent()) return;
    GError* error = nullptr;
    secret_password_clear_sync(&kSchema, nullptr, &error, "key-file", keyPath.c_str(), nullptr);
    if (error) g_error_free(error);
}

}  // namespace tarnwix
