// The accounts of a fleet in PostgreSQL's accounts table; every statement
// goes through the relay's one shared connection.
#include "relay/AccountStore.h"
#include "relay/PgConnection.h"

namespace tarnwix::relay {

namespace {

// ReadAccount reads these columns by position, so a change of their order or number must be made
// in both places.
constexpr const char* kColumns = "SELECT email, hash, level, enabled FROM accounts ";

Account ReadAccount(const PgRows& rows, int row) {
    Account a;
    a.email = rows.Text(row, 0);
    a.passwordHash = rows.Text(row, 1);
    a.level = uint8_t(rows.Int(row, 2));
    // PostgreSQL's text form of a boolean is t or f; a NULL reads as empty and so counts as
    // disabled.
    a.enabled = rows.Text(row, 3) == "t";
    return a;
}

class PgAccountStore final : public AccountStore {
public:
    explicit PgAccountStore(PgConnection& db) : m_db(db) {}

    // False when the email is already stored in whatever case: with ANN in the table, ann hits the
    // conflict, inserts nothing and affects 0 rows. The conflict target needs a unique index on
    // lower(email), or PostgreSQL rejects the statement.
    bool AddHashed(const Account& account) override {
        return m_db
                   .Run("INSERT INTO accounts(email, hash, level, enabled) VALUES ($1, $2, $3, $4) "
                        "ON CONFLICT ((lower(email))) DO NOTHING",
                        {account.email, account.passwordHash, std::to_string(account.level),
                         account.enabled ? "true" : "false"})
                   .Affected() == 1;
    }
    bool Remove(const std::string& email) override {
        return m_db.Run("DELETE FROM accounts WHERE lower(email) = lower($1)", {email}).Affected() == 1;
    }
    // PostgreSQL counts each matched row, so setting the level an account already has still
    // returns true; false means that no account matched.
    bool SetLevel(const std::string& email, uint8_t level) override {
        return m_db.Run("UPDATE accounts SET level = $2 WHERE lower(email) = lower($1)", {email, std::to_string(level)})
                   .Affected() == 1;
    }
    bool SetEnabled(const std::string& email, bool enabled) override {
        return m_db
                   .Run("UPDATE accounts SET enabled = $2 WHERE lower(email) = lower($1)",
                        {email, enabled ? "true" : "false"})
                   .Affected() == 1;
    }
    std::optional<Account> Find(const std::string& email) override {
        const PgRows rows = m_db.Run(std::string(kColumns) + "WHERE lower(email) = lower($1)", {email});
        // No row is an ordinary answer here; a database failure arrives as an exception from Run.
        if (rows.Count() == 0) return std::nullopt;
        return ReadAccount(rows, 0);
    }
    std::vector<Account> List() override {
        const PgRows rows = m_db.Run(std::string(kColumns) + "ORDER BY lower(email)");
        std::vector<Account> out;
        for (int i = 0; i < rows.Count(); ++i) out.push_back(ReadAccount(rows, i));
        return out;
    }

private:
    // Not owned: the connection must outlive the store.
    PgConnection& m_db;
};

}  // namespace

std::unique_ptr<AccountStore> OpenPgAccounts(PgConnection& db) { return std::make_unique<PgAccountStore>(db); }

}  // namespace tarnwix::relay
