// The fleet database's schema, one numbered step after another. A step once
// released is never changed: a new need is a new step, so that every
// database reaches the same schema however old it was.
#include <iterator>

#include "relay/Log.h"
#include "relay/PgConnection.h"

namespace tarnwix::relay {

namespace {

constexpr const char* kSteps[] = {
    // 1: accounts; one account per address whatever its case.
    "CREATE TABLE accounts ("
    " email text NOT NULL,"
    " hash text NOT NULL,"
    " level smallint NOT NULL DEFAULT 0 CHECK (level BETWEEN 0 AND 255),"
    " enabled boolean NOT NULL DEFAULT true,"
    " created_at timestamptz NOT NULL DEFAULT now());"
    "CREATE UNIQUE INDEX accounts_email ON accounts (lower(email));",
    // 2: ticket keys (created_at in seconds since the epoch, by the
    // database's clock) and the fleet's other secrets by name.
    "CREATE TABLE ticket_keys ("
    " id serial PRIMARY KEY,"
    " secret bytea NOT NULL,"
    " created_at bigint NOT NULL);"
    "CREATE TABLE fleet_secrets ("
    " name text PRIMARY KEY,"
    " secret bytea NOT NULL);",
    // 3: failed password logins of the whole fleet, by address ('a') and by
    // account ('u', lower case); last_ms by the database's clock.
    "CREATE TABLE login_failures ("
    " kind char(1) NOT NULL,"
    " name text NOT NULL,"
    " count integer NOT NULL,"
    " last_ms bigint NOT NULL,"
    " PRIMARY KEY (kind, name));",
    // 4: the live relays, each refreshing its row every few seconds.
    "CREATE TABLE relays ("
    " address text PRIMARY KEY,"
    " tls boolean NOT NULL DEFAULT false,"
    " pin text NOT NULL DEFAULT '',"
    " capacity integer NOT NULL,"
    " channels integer NOT NULL DEFAULT 0,"
    " nodes integer NOT NULL DEFAULT 0,"
    " bytes_per_second bigint NOT NULL DEFAULT 0,"
    " draining boolean NOT NULL DEFAULT false,"
    " refreshed_ms bigint NOT NULL);",
};

// Any number that no other program is likely to lock with.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7327119023)";

}  // namespace

void MigrateSchema(PgConnection& db) {
    const int newest = int(std::size(kSteps));
    db.Run("BEGIN");
    try {
        db.Run(kMigrationLock);
        db.Run("CREATE TABLE IF NOT EXISTS schema_migrations ("
               " version integer PRIMARY KEY,"
               " applied_at timestamptz NOT NULL DEFAULT now())");
        const int current = int(db.Run("SELECT coalesce(max(version), 0) FROM schema_migrations").Int(0, 0));
        if (current > newest) {
            // A newer relay has moved the schema on; its steps only add, so
            // this one still works with what it knows.
            LogLine("database: schema version " + std::to_string(current) + " is newer than this relay's " +
                    std::to_string(newest));
        }
        for (int version = current + 1; version <= newest; ++version) {
            db.RunScript(kSteps[version - 1]);
            db.Run("INSERT INTO schema_migrations(version) VALUES ($1)", {std::to_string(version)});
            LogLine("database: schema brought to version " + std::to_string(version));
        }
        db.Run("COMMIT");
    } catch (...) {
        try {
            db.Run("ROLLBACK");
        } catch (const std::exception&) {
        }
        throw;
    }
}

}  // namespace tarnwix::relay
