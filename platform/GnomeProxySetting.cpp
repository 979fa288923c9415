/*
 * Reads, overwrites and puts back the GSettings proxy keys through GIO. One table of keys ties the
 * steps together: Save turns each key into a line of text, and Restore accepts only lines whose
 * schema and key are in that table. Save has to run before Apply, because Apply overwrites the
 * values and keeps no copy of them. Schemas are looked up before they are opened, so an
 * uninstalled one gives a failed result.
 */
#include "platform/GnomeProxySetting.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

namespace tarnwix {

namespace {

constexpr const char* kProxySchema = "org.gnome.system.proxy";

struct Key {
    const char* schema;
    const char* name;
};
// Every key Apply writes, and so every key Save records.
constexpr Key kKeys[] = {
    {"org.gnome.system.proxy", "mode"},        {"org.gnome.system.proxy", "ignore-hosts"},
    {"org.gnome.system.proxy.http", "host"},   {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"},  {"org.gnome.system.proxy.https", "port"},
    {"org.gnome.system.proxy.socks", "host"},  {"org.gnome.system.proxy.socks", "port"},
};

// The deleters let unique_ptr drop the GLib references on every return path; unique_ptr does not
// call them for null.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
struct SchemaUnref {
    void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
using Settings = std::unique_ptr<GSettings, GObjectUnref>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;
using Schema = std::unique_ptr<GSettingsSchema, SchemaUnref>;

Schema LookUp(const char* schema) {
    // The default source is null when no compiled schemas are found at all. TRUE also searches the
    // parent sources, such as the system-wide directories behind the user's own.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    return Schema(source ? g_settings_schema_source_lookup(source, schema, TRUE) : nullptr);
}

// The settings of a schema, or none when it is not installed (g_settings_new
// would abort the program for a missing schema).
Settings Open(const char* schema) {
    Schema found = LookUp(schema);
    // The null backend and path select the session's default backend and the path the schema
    // itself declares.
    return Settings(found ? g_settings_new_full(found.get(), nullptr, nullptr) : nullptr);
}

std::string Print(GVariant* value) {
    // TRUE adds type annotations where the text alone would be ambiguous: an empty string list
    // prints as "@as []".
    gchar* text = g_variant_print(value, TRUE);
    std::string result = text;
    g_free(text);
    return result;
}

// The session's bus is known without starting one (GDBus would otherwise
// try to autolaunch a bus for X11).
bool SessionBusKnown() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A null address means the lookup failed; 11 is the length of "autolaunch:".
    const bool known = address && std::strncmp(address, "autolaunch:", 11) != 0;
    g_free(address);
    return known;
}

}  // namespace

bool TGnomeProxySetting::Present() const {
    if (!LookUp(kProxySchema)) return false;
    GSettingsBackend* backend = g_settings_backend_get_default();
    // The type name is copied before the reference from g_settings_backend_get_default is given
    // up.
    const std::string kind = G_OBJECT_TYPE_NAME(backend);
    g_object_unref(backend);
    if (kind == "GMemorySettingsBackend" || kind == "GNullSettingsBackend") return false;
    // Only dconf is made to depend on the session bus; another backend that keeps its values
    // passes without one.
    return kind != "DConfSettingsBackend" || SessionBusKnown();
}

std::optional<std::string> TGnomeProxySetting::Save() {
    std::string record;
    for (const Key& key : kKeys) {
        Settings settings = Open(key.schema);
        if (!settings) return std::nullopt;
        // This reads the user's own value, not the effective one, so a default is not recorded as
        // if the user had chosen it. Null means unset and becomes "-".
        Variant value(g_settings_get_user_value(settings.get(), key.name));
        record += std::string(key.schema) + " " + key.name + " " + (value ? Print(value.get()) : "-") + "\n";
    }
    return record;
}

bool TGnomeProxySetting::Apply(const TOwnProxy& ours) {
    Settings proxy = Open(kProxySchema);
    Settings http = Open("org.gnome.system.proxy.http");
    Settings https = Open("org.gnome.system.proxy.https");
    Settings socks = Open("org.gnome.system.proxy.socks");
    // All four schemas must open before the first write, so a missing one leaves the setting
    // untouched.
    if (!proxy || !http || !https || !socks) return false;

    // The user's own exceptions stay; ours are added after them.
    gchar** current = g_settings_get_strv(proxy.get(), "ignore-hosts");
    std::vector<std::string> ignore;
    for (gchar** p = current; p && *p; ++p) ignore.emplace_back(*p);
    g_strfreev(current);
    // Entries already present are skipped, so applying twice adds nothing. With "localhost" and
    // "example.org" in the list, the other eight networks follow them, ten entries in all.
    for (const std::string& network : DirectNetworks())
        if (std::find(ignore.begin(), ignore.end(), network) == ignore.end()) ignore.push_back(network);
    // These pointers refer into the strings of ignore, so they are collected only after its last
    // push_back, which could move the strings. GLib expects the null at the end.
    std::vector<const gchar*> list;
    for (const std::string& entry : ignore) list.push_back(entry.c_str());
    list.push_back(nullptr);

    bool ok = g_settings_set_strv(proxy.get(), "ignore-hosts", list.data());
    // The setter stands before "&& ok" so that it runs even after an earlier write failed; the
    // other way round, the first failure would skip the rest.
    ok = g_settings_set_string(http.get(), "host", ours.host.c_str()) && ok;
    ok = g_settings_set_int(http.get(), "port", ours.httpPort) && ok;
    ok = g_settings_set_string(https.get(), "host", ours.host.c_str()) && ok;
    ok = g_settings_set_int(https.get(), "port", ours.httpPort) && ok;
    ok = g_settings_set_string(socks.get(), "host", ours.host.c_str()) && ok;
    ok = g_settings_set_int(socks.get(), "port", ours.socksPort) && ok;
    // The mode last: a reader never sees "manual" with the old hosts.
    ok = g_settings_set_string(proxy.get(), "mode", "manual") && ok;
    // Written before this returns: the program may end right after.
    g_settings_sync();
    return ok;
}

bool TGnomeProxySetting::Restore(const std::string& record) {
    struct Saved {
        std::string schema, name, text;
    };
    // Every line is checked before anything is written.
    std::vector<Saved> saved;
    std::istringstream lines(record);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t first = line.find(' ');
        // A missing first space is passed on as npos, because searching from npos + 1 would wrap
        // round to the start of the line.
        const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        if (second == std::string::npos) return false;
        // Only the first two spaces separate, so the value may hold spaces itself. In
        // "org.gnome.system.proxy.http port 8080" they are at 27 and 32, and the value starts at
        // 33.
        Saved s{line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)};
        bool known = false;
        for (const Key& key : kKeys) known = known || (s.schema == key.schema && s.name == key.name);
        if (!known) return false;  // not a record of ours: nothing is written
        saved.push_back(std::move(s));
    }
    // An empty record restores nothing and so counts as a failure.
    bool ok = !saved.empty();
    for (const Saved& s : saved) {
        Settings settings = Open(s.schema.c_str());
        if (!settings) {
            ok = false;
        } else if (s.text == "-") {
            g_settings_reset(settings.get(), s.name.c_str());
        } else {
            Schema schemaInfo = LookUp(s.schema.c_str());
            // The key's declared type guides the parser, so "8080" is read as the type the schema
            // wants. Text that does not fit gives null, which makes the result false while the
            // remaining keys are still restored.
            GSettingsSchemaKey* keyInfo = g_settings_schema_get_key(schemaInfo.get(), s.name.c_str());
            Variant value(
                g_variant_parse(g_settings_schema_key_get_value_type(keyInfo), s.text.c_str(), nullptr, nullptr, nullptr));
            g_settings_schema_key_unref(keyInfo);
            ok = value && g_settings_set_value(settings.get(), s.name.c_str(), value.get()) && ok;
        }
    }
    g_settings_sync();
    return ok;
}

}  // namespace tarnwix
