#pragma once
// One connection to the fleet's PostgreSQL database, shared by the threads of
// one relay process: statements run one at a time under m_lock. A connection
// that broke (the server restarted, the network failed) is opened again on
// the next statement: the first call that finds it broken keeps trying for
// the configured wait, and while it stays down later calls try at most once a
// second and otherwise fail at once, so that a queue of logins does not wait
// on a database that is gone. Blocking: callers run it off network threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace tarnwix::relay {

// The database cannot be reached now; the line says why. Other failures of a
// statement (a constraint, a bad schema) are std::runtime_error.
class DatabaseUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The rows of one statement's result, as texts (NULL reads as empty).
class PgRows {
public:
    PgRows() = default;
    explicit PgRows(pg_result* result);
    ~PgRows();
    PgRows(PgRows&& other) noexcept;
    PgRows& operator=(PgRows&& other) noexcept;
    PgRows(const PgRows&) = delete;
    PgRows& operator=(const PgRows&) = delete;

    int Count() const;
    std::string Text(int row, int column) const;
    int64_t Int(int row, int column) const;
    // A bytea column, decoded from its text form.
    std::string Bytes(int row, int column) const;
    // Rows that an INSERT, UPDATE or DELETE touched.
    int64_t Affected() const;

private:
    pg_result* m_result = nullptr;
};

class PgConnection {
public:
    // `url`: a libpq connection string or URI. `wait`: how long the first
    // statement that finds the database gone keeps trying. Connects at once
    // and throws DatabaseUnavailable when that fails.
    PgConnection(std::string url, std::chrono::milliseconds wait);
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // Runs one statement with text parameters. A parameter given as
    // std::nullopt is NULL. Throws DatabaseUnavailable or std::runtime_error.
    PgRows Run(const std::string& sql, const std::vector<std::optional<std::string>>& params = {});
    // Runs statements separated by ";" without parameters (a migration).
    void RunScript(const std::string& sql);
    // Number of statements that failed because the database was gone, since
    // start. Never waits.
    uint64_t Failures() const { return m_failures.load(std::memory_order_relaxed); }
    // A bytea parameter in the hex text form.
    static std::string BytesParam(const std::string& bytes);

private:
    bool Usable();
    void Reconnect(std::chrono::steady_clock::time_point until);
    PgRows RunLocked(const std::string& sql, const std::vector<std::optional<std::string>>& params);

    const std::string m_url;
    const std::chrono::milliseconds m_wait;
    mutable std::mutex m_lock;  // one statement at a time; guards everything below
    pg_conn* m_conn = nullptr;
    bool m_down = false;  // the last attempt to reach the database failed
    std::chrono::steady_clock::time_point m_lastAttempt{};
    std::string m_lastError;
    // Read without the lock: the metrics must not wait behind a reconnect.
    std::atomic<uint64_t> m_failures{0};
};

// Brings the database's schema to the newest version this relay knows, in
// one transaction under a lock that makes relays starting together wait for
// each other. Runs before the connection is shared with other threads, whose
// statements would otherwise land inside the transaction. Throws.
void MigrateSchema(PgConnection& db);

}  // namespace tarnwix::relay
