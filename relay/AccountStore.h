#pragma once
// The relay's accounts in an SQLite file: e-mail address, Argon2id password
// hash, membership level and enabled flag. Safe to use from several threads;
// the one connection is guarded by m_lock, which is held only around one
// statement and never while a password is hashed or checked.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace tarnwix::relay {

struct Account {
    std::string email;
    std::string passwordHash;
    uint8_t level = 0;
    bool enabled = true;
};

class AccountStore {
public:
    // Opens or creates the database (mode 0600). Throws std::runtime_error.
    explicit AccountStore(const std::string& path);
    ~AccountStore();
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    // False when the account exists already.
    bool Add(const std::string& email, const std::string& password, uint8_t level);
    bool Remove(const std::string& email);
    bool SetLevel(const std::string& email, uint8_t level);
    bool SetEnabled(const std::string& email, bool enabled);
    std::optional<Account> Find(const std::string& email);
    std::vector<Account> List();

    // Argon2id; slow on purpose, so callers keep it off network threads.
    static std::string HashPassword(const std::string& password);
    static bool VerifyPassword(const std::string& hash, const std::string& password);

private:
    bool Change(const char* sql, const std::string& email, int64_t value);

    std::mutex m_lock;  // one statement at a time on m_db
    sqlite3* m_db = nullptr;
};

}  // namespace tarnwix::relay
