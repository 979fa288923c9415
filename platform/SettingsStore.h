// The per-user settings store: a hierarchy of keys, each holding named values
// and one default (unnamed) value, kept in one SQLite database
// (${XDG_CONFIG_HOME:-$HOME/.config}/Brindlecom/registry.db, mode 0600, in a
// 0700 directory). Key paths and value names compare without regard to case.
//
// A SettingsStore is one accessor: open one key, read or write its values,
// drop it. Every operation is one transaction, so two threads (each with an
// accessor of its own) or two processes may use the store at once, and a crash
// at any point leaves each value old or new. An accessor itself is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/TObject.h"

struct sqlite3;

namespace tarnwix {

// Value kinds as the database stores them.
enum class SettingKind : int { String = 1, Binary = 3, Integer = 4 };

class SettingsStore : public TObject {
public:
    // The database of the current user (follows XDG_CONFIG_HOME, else HOME).
    SettingsStore();
    // A database at an explicit path (its directory is created when missing).
    explicit SettingsStore(std::string databasePath);
    ~SettingsStore() override;
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    static std::string DefaultDatabasePath();

    // Opens the key; with create, a missing key is created with its parents.
    // False when the key is missing (without create) or the store cannot be used.
    bool OpenKey(const std::string& path, bool create);
    // Opens an existing key for reading; writes through it raise.
    bool OpenKeyReadOnly(const std::string& path);
    void CloseKey();
    bool KeyIsOpen() const { return !m_keyPath.empty(); }
    // The open key's path as stored ("\Software\Brindlecom\Tarnwix").
    const std::string& CurrentPath() const { return m_keyPath; }

    // False on a key that is not open. An empty name is the default value.
    bool ValueExists(const std::string& name);
    // Reading a missing value or a value of another kind raises ECodeException.
    std::string ReadString(const std::string& name);
    std::int32_t ReadInteger(const std::string& name);
    bool ReadBool(const std::string& name);
    std::string ReadBinary(const std::string& name);
    // Copies at most size bytes into buffer; returns the count copied.
    int ReadBinary(const std::string& name, void* buffer, int size);
    SettingKind KindOf(const std::string& name);

    // What start-up and the dialogs read: the value, or none when it is
    // missing or the key is not open. A value of another kind (a text "1"
    // where a number belongs, say) reads as missing too, after an error line
    // that names it, so one bad value never stops a program.
    std::optional<std::string> FindString(const std::string& name);
    std::optional<std::int32_t> FindInteger(const std::string& name);
    std::optional<bool> FindBool(const std::string& name);

    // Writing on a key that is not open, or opened read-only, raises.
    void WriteString(const std::string& name, const std::string& value);
    void WriteInteger(const std::string& name, std::int32_t value);
    void WriteBool(const std::string& name, bool value);
    void WriteBinary(const std::string& name, const std::string& bytes);
    void DeleteValue(const std::string& name);
    // The names of the open key's values in the order they were first written.
    std::vector<std::string> ValueNames();

    // "Software\X\" and "\Software\X" both become "\Software\X".
    static std::string NormalisePath(const std::string& path);

private:
    struct StoredValue {
        std::string bytes;        // string and binary values
        std::int64_t number = 0;  // integer values
    };

    bool Connect();
    // The value of the open key, which must exist and be of the expected kind.
    StoredValue ReadValue(const std::string& name, SettingKind expected);
    // The value when it exists with the expected kind; a line for another kind.
    std::optional<StoredValue> FindValue(const std::string& name, SettingKind expected);
    bool KeyExists(const std::string& path);
    void RequireWritable(const std::string& name);
    void WriteValue(const std::string& name, SettingKind kind, const std::string* text, const std::int64_t* number);
    [[noreturn]] void RaiseStoreError(const std::string& what);

    std::string m_databasePath;
    sqlite3* m_db = nullptr;
    std::string m_keyPath;  // empty: no key open
    bool m_readOnly = false;
};

}  // namespace tarnwix
