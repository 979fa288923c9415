/*
 * Keeps named, typed values under backslash-separated key paths in one SQLite database. OpenKey
 * normalises the path, connects on first use and remembers the key in m_keyPath; the value calls
 * then work on that key, so it has to be opened first. The Read calls go through ReadValue, which
 * raises on a missing value or a wrong kind, while the Find calls go through FindValue, which
 * returns none in those cases. The Write calls end in WriteValue, which runs a transaction of its
 * own and puts back the key and its parents if they are gone.
 */
#include "platform/SettingsStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sqlite3.h>
#include <system_error>
#include <utility>

#include "common/ErrorLog.h"

namespace tarnwix {

namespace {

// How long a store operation waits for another thread or process that holds
// the database's write lock.
constexpr int BusyTimeoutMs = 5000;

// Runs on each new connection, hence IF NOT EXISTS. NOCASE on path and name makes lookups and the
// primary keys ignore the case of ASCII letters. The data column has no type, so SQLite keeps a
// number, text or blob just as it was bound. ValueNames sorts by the implicit rowid of vals, so
// that table must keep one.
constexpr const char* Schema =
    "CREATE TABLE IF NOT EXISTS keys (path TEXT PRIMARY KEY COLLATE NOCASE);"
    "CREATE TABLE IF NOT EXISTS vals ("
    "  path TEXT NOT NULL COLLATE NOCASE,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  kind INTEGER NOT NULL,"
    "  data,"
    "  PRIMARY KEY (path, name));";

// One prepared statement, finalised on every path.
class Statement {
public:
    // When preparing fails, m_stmt stays null, which sqlite3_finalize accepts. Callers test Ok()
    // before they bind or step.
    Statement(sqlite3* db, const char* sql) { m_ok = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) == SQLITE_OK; }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Ok() const { return m_ok; }
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the string may go away before Step.
    // Parameter indexes count from 1, while the columns read by Int, Text and Blob count from 0.
    Statement& Bind(int index, const std::string& text) {
        sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& BindBlob(int index, const std::string& bytes) {
        sqlite3_bind_blob(m_stmt, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& Bind(int index, std::int64_t number) {
        sqlite3_bind_int64(m_stmt, index, number);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() { return sqlite3_step(m_stmt); }
    std::int64_t Int(int column) const { return sqlite3_column_int64(m_stmt, column); }
    std::string Text(int column) const {
        const auto* text = sqlite3_column_text(m_stmt, column);
        // The byte count is asked for only after sqlite3_column_text, which may convert the value
        // and so change its size. Using the count also keeps zero bytes inside the text.
        return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(m_stmt, column))
                    : std::string();
    }
    std::string Blob(int column) const {
        const void* blob = sqlite3_column_blob(m_stmt, column);
        return blob ? std::string(static_cast<const char*>(blob), sqlite3_column_bytes(m_stmt, column)) : std::string();
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
    bool m_ok = false;
};

// Creates each missing directory of path with mode 0700.
bool MakePrivateDirectories(const std::string& directory) {
    // Starts at 1 so that a leading '/' is not taken as a directory of its own: "/a/b" makes "/a",
    // then "/a/b". A directory that exists counts as success and keeps its mode. On failure errno
    // is left for the caller's message.
    for (std::size_t slash = 1; slash <= directory.size(); ++slash) {
        if (slash != directory.size() && directory[slash] != '/') continue;
        const std::string part = directory.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// "\A\B" gives "\A", and "\A" gives an empty string, which is what ends the loops in OpenKey and
// WriteValue that walk up the parents.
std::string ParentOf(const std::string& path) {
    const std::size_t slash = path.rfind('\\');
    return slash == 0 || slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

SettingsStore::SettingsStore() : SettingsStore(DefaultDatabasePath()) {}

// Only remembers the path; the file is not touched until the first OpenKey with a usable path
// calls Connect.
SettingsStore::SettingsStore(std::string databasePath) : m_databasePath(std::move(databasePath)) {}

SettingsStore::~SettingsStore() {
    if (m_db) sqlite3_close_v2(m_db);
}

std::string SettingsStore::DefaultDatabasePath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    // Only an absolute XDG_CONFIG_HOME is used. A relative or empty one falls back to .config
    // below HOME, or below the working directory when HOME is unset or empty.
    if (config && *config == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home && *home ? home : ".") + "/.config";
    }
    return base + "/Brindlecom/registry.db";
}

// Puts one backslash before each non-empty part and drops empty parts, so doubled and trailing
// backslashes vanish. For "Software\X\" the parts end at 8 and 10, and the empty rest at 11 adds
// nothing. An empty path or a lone "\" becomes empty, which OpenKey refuses because an empty
// m_keyPath means that no key is open.
std::string SettingsStore::NormalisePath(const std::string& path) {
    std::string normal;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('\\', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) normal += "\\" + path.substr(start, end - start);
        start = end + 1;
    }
    return normal;
}

// Connects once per accessor and keeps the connection until the destructor. Each failure leaves
// m_db null, so the next OpenKey tries again from the start.
bool SettingsStore::Connect() {
    if (m_db) return true;
    const std::size_t slash = m_databasePath.rfind('/');
    if (slash != std::string::npos && slash > 0 && !MakePrivateDirectories(m_databasePath.substr(0, slash))) {
        FormatErrorText(this, code::OperationFailed,
                        "Cannot create the settings directory: " + std::system_category().message(errno));
        return false;
    }
    // Create the file ourselves so that it never exists with a wider mode; the
    // journal files that SQLite adds take the database file's mode.
    const int fd = ::open(m_databasePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A failed open is not reported here, as sqlite3_open_v2 below meets the same problem and
    // gives the reason. The fchmod also narrows the mode of a file that was already there.
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
    if (sqlite3_open_v2(m_databasePath.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        FormatErrorText(this, code::OperationFailed,
                        std::string("Cannot open the settings store: ") + (m_db ? sqlite3_errmsg(m_db) : "no memory"));
        // SQLite can hand back a handle even when opening fails. The message has to be read from
        // it first, and it still needs closing; a null handle is accepted.
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        return false;
    }
    sqlite3_busy_timeout(m_db, BusyTimeoutMs);
    // Every use opens and closes its own connection; a checkpoint on each close
    // would cost a flush to disk per use. The WAL is checkpointed as it grows.
    sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // Both calls can share this pointer, since the second runs only when the first succeeded and
    // left no message.
    char* error = nullptr;
    if (sqlite3_exec(m_db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, &error) !=
            SQLITE_OK ||
        sqlite3_exec(m_db, Schema, nullptr, nullptr, &error) != SQLITE_OK) {
        FormatErrorText(this, code::OperationFailed,
                        std::string("Cannot prepare the settings store: ") + (error ? error : ""));
        sqlite3_free(error);
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        return false;
    }
    return true;
}

bool SettingsStore::KeyExists(const std::string& path) {
    Statement query(m_db, "SELECT 1 FROM keys WHERE path = ?");
    return query.Ok() && query.Bind(1, path).Step() == SQLITE_ROW;
}

// Closes the current key first, so after a failed call no key is open, not even the former one. A
// key that already exists is opened without taking the write lock, even with create set.
bool SettingsStore::OpenKey(const std::string& path, bool create) {
    CloseKey();
    const std::string normal = NormalisePath(path);
    if (normal.empty() || !Connect()) return false;
    if (create && !KeyExists(normal)) {
        // The key and each of its parents, in one transaction.
        if (sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
        bool ok = true;
        // Goes from the key upwards: "\Software\X", then "\Software", then empty, which stops it.
        // OR IGNORE passes over rows that exist, including a key that another process added after
        // the KeyExists test.
        for (std::string key = normal; ok && !key.empty(); key = ParentOf(key)) {
            Statement insert(m_db, "INSERT OR IGNORE INTO keys (path) VALUES (?)");
            ok = insert.Ok() && insert.Bind(1, key).Step() == SQLITE_DONE;
        }
        if (!ok || sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        }
    } else if (!create && !KeyExists(normal)) {
        return false;
    }
    m_keyPath = normal;
    m_readOnly = false;
    return true;
}

bool SettingsStore::OpenKeyReadOnly(const std::string& path) {
    if (!OpenKey(path, false)) return false;
    // Set after OpenKey, which resets the flag. The connection itself stays writable; it is
    // RequireWritable that refuses the writes.
    m_readOnly = true;
    return true;
}

// Forgets the key but keeps the database connection, so opening another key is cheap.
void SettingsStore::CloseKey() {
    m_keyPath.clear();
    m_readOnly = false;
}

void SettingsStore::RaiseStoreError(const std::string& what) { RaiseCodeError(this, code::OperationFailed, what); }

bool SettingsStore::ValueExists(const std::string& name) {
    if (!KeyIsOpen()) return false;
    Statement query(m_db, "SELECT 1 FROM vals WHERE path = ? AND name = ?");
    return query.Ok() && query.Bind(1, m_keyPath).Bind(2, name).Step() == SQLITE_ROW;
}

SettingKind SettingsStore::KindOf(const std::string& name) {
    if (!KeyIsOpen()) RaiseStoreError("No settings key is open");
    Statement query(m_db, "SELECT kind FROM vals WHERE path = ? AND name = ?");
    if (!query.Ok() || query.Bind(1, m_keyPath).Bind(2, name).Step() != SQLITE_ROW) {
        RaiseStoreError("Setting '" + name + "' does not exist");
    }
    return static_cast<SettingKind>(query.Int(0));
}

namespace {

const char* KindName(SettingKind kind) {
    switch (kind) {
        case SettingKind::String: return "a string";
        case SettingKind::Binary: return "binary";
        case SettingKind::Integer: return "an integer";
    }
    return "unknown";
}

}  // namespace

SettingsStore::StoredValue SettingsStore::ReadValue(const std::string& name, SettingKind expected) {
    if (!KeyIsOpen()) RaiseStoreError("No settings key is open");
    Statement query(m_db, "SELECT kind, data FROM vals WHERE path = ? AND name = ?");
    if (!query.Ok() || query.Bind(1, m_keyPath).Bind(2, name).Step() != SQLITE_ROW) {
        RaiseStoreError("Setting '" + name + "' does not exist");
    }
    // A wrong kind raises InvalidData, unlike the OperationFailed raised above, so a caller can
    // tell the two apart.
    if (query.Int(0) != static_cast<int>(expected)) {
        RaiseCodeError(this, code::InvalidData, "Setting '" + name + "' is not " + KindName(expected));
    }
    // Only the member that belongs to the kind is filled: number for integers, bytes for strings
    // and binary values.
    StoredValue value;
    if (expected == SettingKind::Integer)
        value.number = query.Int(1);
    else if (expected == SettingKind::Binary)
        value.bytes = query.Blob(1);
    else
        value.bytes = query.Text(1);
    return value;
}

std::optional<SettingsStore::StoredValue> SettingsStore::FindValue(const std::string& name, SettingKind expected) {
    if (!KeyIsOpen()) return std::nullopt;
    Statement query(m_db, "SELECT kind FROM vals WHERE path = ? AND name = ?");
    if (!query.Ok() || query.Bind(1, m_keyPath).Bind(2, name).Step() != SQLITE_ROW) return std::nullopt;
    // The kind is checked here, ahead of ReadValue, because ReadValue would raise on a mismatch
    // where this method logs a line and returns none.
    if (query.Int(0) != static_cast<int>(expected)) {
        FormatErrorText(this, code::InvalidData,
                        "Setting '" + name + "' of " + m_keyPath + " is not " + KindName(expected) + "; it is ignored");
        return std::nullopt;
    }
    return ReadValue(name, expected);
}

std::optional<std::string> SettingsStore::FindString(const std::string& name) {
    if (auto value = FindValue(name, SettingKind::String)) return std::move(value->bytes);
    return std::nullopt;
}

std::optional<std::int32_t> SettingsStore::FindInteger(const std::string& name) {
    // Keeps the low 32 bits, as ReadInteger does: a stored 4294967297 reads as 1, and 4294967296
    // reads as 0, which FindBool then turns into false.
    if (auto value = FindValue(name, SettingKind::Integer)) return static_cast<std::int32_t>(static_cast<std::uint32_t>(value->number));
    return std::nullopt;
}

std::optional<bool> SettingsStore::FindBool(const std::string& name) {
    if (auto number = FindInteger(name)) return *number != 0;
    return std::nullopt;
}

std::string SettingsStore::ReadString(const std::string& name) { return ReadValue(name, SettingKind::String).bytes; }

std::int32_t SettingsStore::ReadInteger(const std::string& name) {
    // A 32-bit value: larger numbers written by other tools keep their low bits.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(ReadValue(name, SettingKind::Integer).number));
}

bool SettingsStore::ReadBool(const std::string& name) { return ReadInteger(name) != 0; }

std::string SettingsStore::ReadBinary(const std::string& name) { return ReadValue(name, SettingKind::Binary).bytes; }

int SettingsStore::ReadBinary(const std::string& name, void* buffer, int size) {
    const std::string bytes = ReadBinary(name);
    // With size 4, a 10-byte value gives its first 4 bytes and returns 4, so the result does not
    // show that more was there. With size zero or less the buffer is not touched, though a missing
    // value still raises.
    const int count =
        size <= 0 ? 0 : static_cast<int>(std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(size)));
    if (count > 0) std::memcpy(buffer, bytes.data(), static_cast<std::size_t>(count));
    return count;
}

// Has to come before any use of m_db in a write: OpenKey sets m_keyPath only after Connect
// succeeded, so an open key also means that m_db is not null.
void SettingsStore::RequireWritable(const std::string& name) {
    if (!KeyIsOpen()) RaiseStoreError("No settings key is open to write '" + name + "'");
    if (m_readOnly) RaiseStoreError("Settings key " + m_keyPath + " is open read-only");
}

// The kind decides which pointer is read: number for Integer, text for the other kinds. That one
// must not be null; the other is ignored.
void SettingsStore::WriteValue(const std::string& name, SettingKind kind, const std::string* text,
                               const std::int64_t* number) {
    RequireWritable(name);
    // IMMEDIATE takes the write lock at the start, so waiting for another writer, up to the busy
    // timeout, happens here and not halfway through the changes.
    if (sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        RaiseStoreError(std::string("Cannot write setting '") + name + "': " + sqlite3_errmsg(m_db));
    }
    bool ok = true;
    // The key may have been removed by another accessor since it was opened.
    for (std::string key = m_keyPath; ok && !key.empty(); key = ParentOf(key)) {
        Statement insert(m_db, "INSERT OR IGNORE INTO keys (path) VALUES (?)");
        ok = insert.Ok() && insert.Bind(1, key).Step() == SQLITE_DONE;
    }
    if (ok) {
        // An upsert keeps the name's first spelling and its place in the listing.
        Statement upsert(m_db,
                         "INSERT INTO vals (path, name, kind, data) VALUES (?, ?, ?, ?) "
                         "ON CONFLICT (path, name) DO UPDATE SET kind = excluded.kind, data = excluded.data");
        ok = upsert.Ok();
        if (ok) {
            upsert.Bind(1, m_keyPath).Bind(2, name).Bind(3, static_cast<std::int64_t>(kind));
            if (kind == SettingKind::Integer)
                upsert.Bind(4, *number);
            else if (kind == SettingKind::Binary)
                upsert.BindBlob(4, *text);
            else
                upsert.Bind(4, *text);
            ok = upsert.Step() == SQLITE_DONE;
        }
    }
    if (!ok || sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        // The reason is copied before the ROLLBACK, which would replace the connection's last
        // error message.
        const std::string reason = sqlite3_errmsg(m_db);
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        RaiseStoreError("Cannot write setting '" + name + "' (" + KindName(kind) + "): " + reason);
    }
}

void SettingsStore::WriteString(const std::string& name, const std::string& value) {
    WriteValue(name, SettingKind::String, &value, nullptr);
}

void SettingsStore::WriteInteger(const std::string& name, std::int32_t value) {
    // WriteValue takes a pointer to 64 bits, so the value is widened into a local first. The sign
    // is kept: -1 is stored as -1 and reads back as -1.
    const std::int64_t number = value;
    WriteValue(name, SettingKind::Integer, nullptr, &number);
}

void SettingsStore::WriteBool(const std::string& name, bool value) { WriteInteger(name, value ? 1 : 0); }

void SettingsStore::WriteBinary(const std::string& name, const std::string& bytes) {
    WriteValue(name, SettingKind::Binary, &bytes, nullptr);
}

// Deleting a name that does not exist succeeds, since the statement still ends in SQLITE_DONE. The
// key stays, even without values. No BEGIN is needed, because a single statement is a transaction
// of its own.
void SettingsStore::DeleteValue(const std::string& name) {
    RequireWritable(name);
    Statement remove(m_db, "DELETE FROM vals WHERE path = ? AND name = ?");
    if (!remove.Ok() || remove.Bind(1, m_keyPath).Bind(2, name).Step() != SQLITE_DONE) {
        RaiseStoreError("Cannot delete setting '" + name + "': " + sqlite3_errmsg(m_db));
    }
}

std::vector<std::string> SettingsStore::ValueNames() {
    std::vector<std::string> names;
    if (!KeyIsOpen()) return names;
    // The upsert in WriteValue leaves the rowid alone, so rewriting a value does not move it,
    // while one that was deleted and written again goes to the end. The default value is listed as
    // an empty name.
    Statement query(m_db, "SELECT name FROM vals WHERE path = ? ORDER BY rowid");
    if (!query.Ok()) return names;
    query.Bind(1, m_keyPath);
    while (query.Step() == SQLITE_ROW) names.push_back(query.Text(0));
    return names;
}

}  // namespace tarnwix
