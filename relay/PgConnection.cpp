/*
 * Runs SQL through one libpq connection and hands results back as PgRows, which own and free them.
 * Run and RunScript take m_lock, then Usable makes sure there is a connection, calling Reconnect
 * or failing at once depending on m_down and m_lastAttempt. RunLocked drops a connection that
 * turns out lost, so that the next pass through Usable opens a new one. Usable, Reconnect and
 * RunLocked expect m_lock to be held already; the mutex is not recursive, so they must not take it
 * again.
 */
#include "relay/PgConnection.h"

#include <libpq-fe.h>

#include <thread>
#include <utility>

namespace tarnwix::relay {

namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(200);
// While the database is down, one attempt to reach it per this time; calls
// in between fail at once.
constexpr auto kDownRetry = std::chrono::seconds(1);

// libpq's messages end with a newline and may span lines: one log line.
std::string OneLine(const char* message) {
    std::string text = message ? message : "";
    for (char& c : text) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text.empty() ? "no answer" : text;
}

// libpq's default processor prints notices to stderr; this one drops them.
void IgnoreNotice(void*, const char*) {}

// Whether a failed statement failed because the server went away (it ended
// the connection, is shutting down or starting up) rather than for what the
// statement asked.
bool ConnectionLost(pg_conn* conn, const PGresult* result) {
    if (PQstatus(conn) != CONNECTION_OK || !result) return true;
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (!state) return true;  // no answer from the server at all
    const std::string code = state;
    // SQLSTATE class 08 holds the connection exceptions; 57P covers shutdown and startup, such as
    // 57P01 and 57P03. A cancelled query, 57014, does not match and keeps the connection.
    return code.rfind("08", 0) == 0 || code.rfind("57P", 0) == 0;
}

}  // namespace

PgRows::PgRows(pg_result* result) : m_result(result) {}
PgRows::~PgRows() { PQclear(m_result); }
// The source is left with null, so only one object clears the result; PQclear on null does
// nothing.
PgRows::PgRows(PgRows&& other) noexcept : m_result(std::exchange(other.m_result, nullptr)) {}
PgRows& PgRows::operator=(PgRows&& other) noexcept {
    if (this != &other) {
        PQclear(m_result);
        m_result = std::exchange(other.m_result, nullptr);
    }
    return *this;
}

int PgRows::Count() const { return m_result ? PQntuples(m_result) : 0; }

std::string PgRows::Text(int row, int column) const {
    if (!m_result || PQgetisnull(m_result, row, column)) return {};
    return std::string(PQgetvalue(m_result, row, column), size_t(PQgetlength(m_result, row, column)));
}

int64_t PgRows::Int(int row, int column) const {
    const std::string text = Text(row, column);
    return text.empty() ? 0 : std::stoll(text);
}

std::string PgRows::Bytes(int row, int column) const {
    if (!m_result || PQgetisnull(m_result, row, column)) return {};
    size_t length = 0;
    // libpq allocates the decoded bytes, so they are copied and then given back with PQfreemem.
    unsigned char* bytes =
        PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(m_result, row, column)), &length);
    if (!bytes) throw std::runtime_error("database: out of memory");
    std::string out(reinterpret_cast<const char*>(bytes), length);
    PQfreemem(bytes);
    return out;
}

int64_t PgRows::Affected() const {
    // PQcmdTuples returns an empty text for commands without a row count, such as CREATE TABLE;
    // that reads as 0.
    const char* n = m_result ? PQcmdTuples(m_result) : "";
    return *n ? std::stoll(n) : 0;
}

// A text parameter ends at its first zero byte, so binary data goes as hex: the bytes 00 and AB
// become \x00ab.
std::string PgConnection::BytesParam(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\\x";
    for (unsigned char c : bytes) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

PgConnection::PgConnection(std::string url, std::chrono::milliseconds wait) : m_url(std::move(url)), m_wait(wait) {
    std::lock_guard lock(m_lock);
    Reconnect(std::chrono::steady_clock::now());
}

PgConnection::~PgConnection() { PQfinish(m_conn); }

void PgConnection::Reconnect(std::chrono::steady_clock::time_point until) {
    // A server that does not answer at all is given a few seconds; the keys
    // of the configured string come later and override this default.
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {"3", "tarnwix-relay", m_url.c_str(), nullptr};
    for (;;) {
        PQfinish(m_conn);
        // The 1 lets dbname carry a whole connection string or URI, which libpq expands into its
        // keys.
        m_conn = PQconnectdbParams(keys, values, 1);
        m_lastAttempt = std::chrono::steady_clock::now();
        if (m_conn && PQstatus(m_conn) == CONNECTION_OK) {
            PQsetNoticeProcessor(m_conn, IgnoreNotice, nullptr);
            m_down = false;
            return;
        }
        m_lastError = m_conn ? OneLine(PQerrorMessage(m_conn)) : "out of memory";
        // Gives up when the pause would end past the deadline: with until 500 ms away and instant
        // failures, attempts come at 0, 200 and 400 ms.
        if (std::chrono::steady_clock::now() + kRetryPause > until) break;
        std::this_thread::sleep_for(kRetryPause);
    }
    m_down = true;
    ++m_failures;
    throw DatabaseUnavailable("database unavailable: " + m_lastError);
}

bool PgConnection::Usable() {
    if (m_conn && PQstatus(m_conn) == CONNECTION_OK) return true;
    const auto now = std::chrono::steady_clock::now();
    // With the last failure at 10.0 s, a call at 10.4 s throws without trying and one at 11.0 s
    // tries again.
    if (m_down && now - m_lastAttempt < kDownRetry) {
        ++m_failures;
        throw DatabaseUnavailable("database unavailable: " + m_lastError);
    }
    // A database already known to be down gets one attempt; a fresh break is retried for up to
    // m_wait.
    Reconnect(m_down ? now : now + m_wait);
    return true;
}

PgRows PgConnection::RunLocked(const std::string& sql, const std::vector<std::optional<std::string>>& params) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    // A statement that finds the connection broken (a restarted server) is
    // sent once more on a new one.
    for (int attempt = 0;; ++attempt) {
        Usable();
        PGresult* result =
            PQexecParams(m_conn, sql.c_str(), int(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
        const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return PgRows(result);
        // The message must be copied before PQclear, which frees the text it points to.
        const std::string why = OneLine(result ? PQresultErrorMessage(result) : PQerrorMessage(m_conn));
        const bool lost = ConnectionLost(m_conn, result);
        PQclear(result);
        if (lost) {
            // The next statement opens a new connection.
            PQfinish(m_conn);
            m_conn = nullptr;
            m_lastError = why;
            if (attempt == 0) continue;
            m_down = true;
            m_lastAttempt = std::chrono::steady_clock::now();
            ++m_failures;
            throw DatabaseUnavailable("database unavailable: " + why);
        }
        throw std::runtime_error("database: " + why);
    }
}

PgRows PgConnection::Run(const std::string& sql, const std::vector<std::optional<std::string>>& params) {
    std::lock_guard lock(m_lock);
    return RunLocked(sql, params);
}

void PgConnection::RunScript(const std::string& sql) {
    std::lock_guard lock(m_lock);
    Usable();
    // PQexec takes several statements in one string, which PQexecParams refuses. It stops at the
    // first failure, and the result it returns is that of the last statement run.
    PGresult* result = PQexec(m_conn, sql.c_str());
    const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    const std::string why = OneLine(result ? PQresultErrorMessage(result) : PQerrorMessage(m_conn));
    PQclear(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw std::runtime_error("database: " + why);
}

}  // namespace tarnwix::relay
