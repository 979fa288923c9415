/*
 * Keeps accounts in a SQLite table behind the AccountStore interface. Opening creates the
 * directory and file if needed, then brings the schema up to date before the store can be used.
 * After that each operation takes the lock, prepares its own statement, steps it and finalizes it
 * on return. Database errors from opening, preparing, changing or looking up an account are thrown
 * as std::runtime_error, while false or an empty optional means that the row was not added,
 * changed or found.
 */
#include "relay/AccountStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <mutex>
#include <sqlite3.h>
#include <stdexcept>

namespace tarnwix::relay {

namespace {

// One prepared statement, finalized when it leaves scope. Methods declare it after their lock
// guard, so it is finalized before the lock is released. Parameters count from 1, result columns
// from 0.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        // A failed prepare leaves m_stmt null, so throwing here leaks nothing although the
        // destructor will not run.
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string("accounts database: ") + sqlite3_errmsg(db));
        }
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    void Bind(int i, const std::string& text) {
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the string need not outlive the
        // call.
        sqlite3_bind_text(m_stmt, i, text.data(), int(text.size()), SQLITE_TRANSIENT);
    }
    void Bind(int i, int64_t value) { sqlite3_bind_int64(m_stmt, i, value); }
    int Step() { return sqlite3_step(m_stmt); }
    std::string Text(int i) {
        const auto* p = sqlite3_column_text(m_stmt, i);
        // The length is asked for after the text, because fetching the text may convert the value
        // and change its size. SQL NULL becomes an empty string.
        return p ? std::string(reinterpret_cast<const char*>(p), size_t(sqlite3_column_bytes(m_stmt, i))) : "";
    }
    int64_t Int(int i) { return sqlite3_column_int64(m_stmt, i); }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

// Reads columns by position: the SELECTs in Find and List must both keep the order email, hash,
// level, enabled.
Account ReadAccount(Statement& s) {
    Account a;
    a.email = s.Text(0);
    a.passwordHash = s.Text(1);
    a.level = uint8_t(s.Int(2));
    a.enabled = s.Int(3) != 0;
    return a;
}

// The accounts in one SQLite file; the one connection is guarded by m_lock,
// which is held only around one statement and never while a password is
// hashed or checked.
class SqliteAccountStore final : public AccountStore {
public:
    explicit SqliteAccountStore(const std::string& path);
    ~SqliteAccountStore() override;
    SqliteAccountStore(const SqliteAccountStore&) = delete;
    SqliteAccountStore& operator=(const SqliteAccountStore&) = delete;

    bool AddHashed(const Account& account) override;
    bool Remove(const std::string& email) override;
    bool SetLevel(const std::string& email, uint8_t level) override;
    bool SetEnabled(const std::string& email, bool enabled) override;
    std::optional<Account> Find(const std::string& email) override;
    std::vector<Account> List() override;

private:
    // Runs an UPDATE whose first placeholder is the new value and whose second is the email. True
    // when the account exists, even if it already had that value, since SQLite counts matched
    // rows.
    bool Change(const char* sql, const std::string& email, int64_t value);
    void Migrate(const std::string& path);

    std::mutex m_lock;  // one statement at a time on m_db
    sqlite3* m_db = nullptr;
};

// The file's schema, one numbered step after another (its user_version says
// which it has); a released step is never changed. Files made before the
// steps were numbered hold step 1's table already.
constexpr const char* kSqliteSteps[] = {
    "CREATE TABLE IF NOT EXISTS accounts ("
    " email TEXT PRIMARY KEY COLLATE NOCASE,"
    " hash TEXT NOT NULL,"
    " level INTEGER NOT NULL DEFAULT 0,"
    " enabled INTEGER NOT NULL DEFAULT 1);",
};

SqliteAccountStore::SqliteAccountStore(const std::string& path) {
    const std::filesystem::path file(path);
    if (file.has_parent_path()) {
        std::error_code ec;
        // An error is not reported here: without the directory, opening the database below fails
        // and throws.
        std::filesystem::create_directories(file.parent_path(), ec);
    }
    // Create the file ourselves so that the hashes are never readable by others.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and the message belongs to
        // it, so the text is copied before the close. The handle must be closed here because a
        // constructor that throws runs no destructor.
        std::string why = m_db ? sqlite3_errmsg(m_db) : "cannot open";
        sqlite3_close(m_db);
        throw std::runtime_error(path + ": " + why);
    }
    // Set before Migrate, so that a process finding the file locked by another waits up to five
    // seconds for it instead of failing at once.
    sqlite3_busy_timeout(m_db, 5000);
    try {
        Migrate(path);
    } catch (...) {
        sqlite3_close(m_db);
        throw;
    }
}

void SqliteAccountStore::Migrate(const std::string& path) {
    auto exec = [&](const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string why = err ? err : "schema";
            sqlite3_free(err);
            throw std::runtime_error(path + ": " + why);
        }
    };
    // The journal mode cannot switch to WAL inside a transaction, so this comes before BEGIN.
    exec("PRAGMA journal_mode=WAL");
    // The write lock first, so that two commands starting together migrate once.
    exec("BEGIN IMMEDIATE");
    try {
        Statement version(m_db, "PRAGMA user_version");
        // The version is the number of steps already applied. A new file reads 0, runs
        // kSqliteSteps[0] and is marked 1; the next start reads 1 and runs nothing. A file with a
        // higher version than this list is left as it is.
        const int current = version.Step() == SQLITE_ROW ? int(version.Int(0)) : 0;
        const int newest = int(std::size(kSqliteSteps));
        for (int step = current + 1; step <= newest; ++step) exec(kSqliteSteps[step - 1]);
        // The version is stored in the same transaction as the steps, so a failure undoes both and
        // the next start begins again from the old version.
        if (current < newest) exec("PRAGMA user_version = " + std::to_string(newest));
        exec("COMMIT");
    } catch (...) {
        // Unwinding has already finalized the version statement. The rollback's own result is
        // ignored so that the first error reaches the caller.
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

SqliteAccountStore::~SqliteAccountStore() { sqlite3_close(m_db); }

bool SqliteAccountStore::AddHashed(const Account& account) {
    std::lock_guard lock(m_lock);
    Statement s(m_db, "INSERT OR IGNORE INTO accounts(email, hash, level, enabled) VALUES(?, ?, ?, ?)");
    s.Bind(1, account.email);
    s.Bind(2, account.passwordHash);
    s.Bind(3, int64_t(account.level));
    s.Bind(4, int64_t(account.enabled ? 1 : 0));
    if (s.Step() != SQLITE_DONE) throw std::runtime_error(std::string("accounts database: ") + sqlite3_errmsg(m_db));
    // The change count belongs to the connection, so it must be read while the lock still keeps
    // other statements away.
    return sqlite3_changes(m_db) == 1;
}

bool SqliteAccountStore::Change(const char* sql, const std::string& email, int64_t value) {
    std::lock_guard lock(m_lock);
    Statement s(m_db, sql);
    s.Bind(1, value);
    s.Bind(2, email);
    if (s.Step() != SQLITE_DONE) throw std::runtime_error(std::string("accounts database: ") + sqlite3_errmsg(m_db));
    return sqlite3_changes(m_db) == 1;
}

bool SqliteAccountStore::Remove(const std::string& email) {
    std::lock_guard lock(m_lock);
    Statement s(m_db, "DELETE FROM accounts WHERE email = ?");
    s.Bind(1, email);
    if (s.Step() != SQLITE_DONE) throw std::runtime_error(std::string("accounts database: ") + sqlite3_errmsg(m_db));
    return sqlite3_changes(m_db) == 1;
}

bool SqliteAccountStore::SetLevel(const std::string& email, uint8_t level) {
    return Change("UPDATE accounts SET level = ? WHERE email = ?", email, level);
}

bool SqliteAccountStore::SetEnabled(const std::string& email, bool enabled) {
    return Change("UPDATE accounts SET enabled = ? WHERE email = ?", email, enabled ? 1 : 0);
}

std::optional<Account> SqliteAccountStore::Find(const std::string& email) {
    std::lock_guard lock(m_lock);
    Statement s(m_db, "SELECT email, hash, level, enabled FROM accounts WHERE email = ?");
    s.Bind(1, email);
    // A broken database is no unknown account: the caller hears what broke.
    const int step = s.Step();
    if (step == SQLITE_DONE) return std::nullopt;
    if (step != SQLITE_ROW) throw std::runtime_error(std::string("accounts database: ") + sqlite3_errmsg(m_db));
    return ReadAccount(s);
}

std::vector<Account> SqliteAccountStore::List() {
    std::lock_guard lock(m_lock);
    Statement s(m_db, "SELECT email, hash, level, enabled FROM accounts ORDER BY email");
    std::vector<Account> out;
    while (s.Step() == SQLITE_ROW) out.push_back(ReadAccount(s));
    return out;
}

}  // namespace

std::unique_ptr<AccountStore> OpenSqliteAccounts(const std::string& path) {
    return std::make_unique<SqliteAccountStore>(path);
}

}  // namespace tarnwix::relay
