// Helpers of the dialog tests: values of the settings store as a test reads
// and writes them beside the dialogs, and the language of the message table.
#pragma once

#include <QString>

#include <optional>
#include <string>

#include "common/MessageTable.h"
#include "platform/SettingsStore.h"

namespace tarnwix::gui::test {

// A string value of the current user's store; none when absent.
inline std::optional<std::string> StoredString(const std::string& key, const std::string& name) {
    SettingsStore store;
    if (!store.OpenKeyReadOnly(key) || !store.ValueExists(name)) return std::nullopt;
    return store.ReadString(name);
}

inline std::optional<std::int32_t> StoredInteger(const std::string& key, const std::string& name) {
    SettingsStore store;
    if (!store.OpenKeyReadOnly(key) || !store.ValueExists(name)) return std::nullopt;
    return store.ReadInteger(name);
}

inline void StoreString(const std::string& key, const std::string& name, const std::string& value) {
    SettingsStore store;
    store.OpenKey(key, true);
    store.WriteString(name, value);
}

// The table in force for the life of the object.
class Language {
public:
    explicit Language(int id) : m_old(MessageLanguage()) { ChooseMessageLanguage(id); }
    ~Language() { ChooseMessageLanguage(m_old); }
    Language(const Language&) = delete;
    Language& operator=(const Language&) = delete;

private:
    int m_old;
};

inline QString Q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace tarnwix::gui::test
