#pragma once
// The relay's accounts: e-mail address (unique whatever its case), Argon2id
// password hash, membership level and enabled flag. One relay keeps them in
// an SQLite file; a fleet shares them in PostgreSQL. Implementations are safe
// to use from several threads and block, so callers keep them off network
// threads. A database that cannot be reached throws DatabaseUnavailable
// (relay/PgConnection.h); other failures throw std::runtime_error.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwix::relay {

struct Account {
    std::string email;
    std::string passwordHash;
    uint8_t level = 0;
    bool enabled = true;
};

class AccountStore {
public:
    virtual ~AccountStore() = default;

    // False when the account exists already.
    bool Add(const std::string& email, const std::string& password, uint8_t level) {
        return AddHashed({email, HashPassword(password), level, true});
    }
    // The account as it is, its hash included (an import); false when it exists.
    virtual bool AddHashed(const Account& account) = 0;
    virtual bool Remove(const std::string& email) = 0;
    virtual bool SetLevel(const std::string& email, uint8_t level) = 0;
    virtual bool SetEnabled(const std::string& email, bool enabled) = 0;
    virtual std::optional<Account> Find(const std::string& email) = 0;
    virtual std::vector<Account> List() = 0;

    // Argon2id; slow on purpose, so callers keep it off network threads.
    static std::string HashPassword(const std::string& password);
    static bool VerifyPassword(const std::string& hash, const std::string& password);
};

class PgConnection;

// The SQLite file at `path`, created (mode 0600) when missing.
std::unique_ptr<AccountStore> OpenSqliteAccounts(const std::string& path);
// The accounts table of a fleet database whose schema is current.
std::unique_ptr<AccountStore> OpenPgAccounts(PgConnection& db);

}  // namespace tarnwix::relay
