/*
 * Carries out one account command against the configured store: PostgreSQL when a database URL is
 * set, a SQLite file otherwise. The number of words is checked before any store is opened, then
 * the verb picks the store operation. Results go to out and complaints to err. The return value is
 * 0 for success, 1 when the operation failed and 2 when the command was malformed.
 */
#include "relay/AccountCommand.h"

#include <chrono>
#include <filesystem>
#include <istream>
#include <memory>
#include <ostream>
#include <stdexcept>

#include "relay/AccountStore.h"
#include "relay/PgConnection.h"

namespace tarnwix::relay {

namespace {

// Copies every account of the SQLite file into the store; one that exists
// there already is left as it is.
int Import(AccountStore& store, const std::string& file, std::ostream& out, std::ostream& err) {
    // Checked before opening, so that a wrong path or a directory gets a plain message.
    if (!std::filesystem::is_regular_file(file)) {
        err << "account import: " << file << ": no such file\n";
        return 1;
    }
    const auto source = OpenSqliteAccounts(file);
    size_t added = 0, existed = 0;
    for (const Account& account : source->List()) {
        // The account goes over with its stored hash, since no password is at hand here. With five
        // accounts of which two exist, the line reads "imported 3 accounts, 2 existed already".
        if (store.AddHashed(account)) ++added;
        else ++existed;
    }
    out << "imported " << added << " accounts" << (existed ? ", " + std::to_string(existed) + " existed already" : "")
        << "\n";
    return 0;
}

}  // namespace

int RunAccountCommand(const RelayConfig& config, const std::vector<std::string>& words, std::optional<int> level,
                      std::istream& in, std::ostream& out, std::ostream& err) {
    if (words.empty()) {
        err << "account: expected add, remove, list, set-level, enable, disable or import\n";
        return 2;
    }
    const std::string& verb = words[0];
    // The verb itself counts: list stands alone, set-level takes an email and a level, and the
    // others take one argument. A new verb with another count has to be added here.
    const size_t wanted = verb == "list" ? 1 : verb == "set-level" ? 3 : 2;
    if (words.size() != wanted) {
        err << "account " << verb << ": wrong number of arguments (see --help)\n";
        return 2;
    }
    try {
        // Declared before accounts, so it is destroyed after the store that was opened on it.
        std::unique_ptr<PgConnection> db;
        std::unique_ptr<AccountStore> accounts;
        if (!config.databaseUrl.empty()) {
            db = std::make_unique<PgConnection>(config.databaseUrl, std::chrono::milliseconds(config.databaseWaitMs));
            // The schema is brought up to date before the store is opened on it, whatever the
            // verb, list included.
            MigrateSchema(*db);
            accounts = OpenPgAccounts(*db);
        } else {
            accounts = OpenSqliteAccounts(config.accountsDb);
        }
        AccountStore& store = *accounts;
        if (verb == "import") return Import(store, words[1], out, err);
        if (verb == "list") {
            for (const auto& a : store.List()) {
                // Without int() an 8-bit level would be printed as a character.
                out << a.email << " level " << int(a.level) << (a.enabled ? "" : " disabled") << "\n";
            }
            return 0;
        }
        const std::string& email = words[1];
        bool done = false;
        if (verb == "add") {
            std::string password;
            std::getline(in, password);
            // getline removes only the line feed, so input with CRLF line ends would leave a
            // carriage return in the password.
            if (!password.empty() && password.back() == '\r') password.pop_back();
            done = store.Add(email, password, uint8_t(level.value_or(0)));
            if (!done) err << "account " << email << " exists already\n";
            return done ? 0 : 1;
        }
        if (verb == "remove") {
            done = store.Remove(email);
        } else if (verb == "set-level") {
            // Stays -1 when stoi throws, so the range check below rejects "abc" and a number too
            // big for int just as it rejects 256.
            int value = -1;
            try {
                value = std::stoi(words[2]);
            } catch (const std::exception&) {
            }
            if (value < 0 || value > 255) {
                err << "account set-level: the level is a number from 0 to 255\n";
                return 2;
            }
            // The check above makes this cast lossless.
            done = store.SetLevel(email, uint8_t(value));
        } else if (verb == "enable" || verb == "disable") {
            // One call serves both verbs: "enable" passes true, "disable" false.
            done = store.SetEnabled(email, verb == "enable");
        } else {
            err << "account: unknown command \"" << verb << "\"\n";
            return 2;
        }
        // Reached by remove, set-level, enable and disable, where false from the store is reported
        // as an unknown email.
        if (!done) err << "no account " << email << "\n";
        return done ? 0 : 1;
    } catch (const std::exception& e) {
        // Failures to open, migrate or use either store end here as one line and status 1.
        err << e.what() << "\n";
        return 1;
    }
}

}  // namespace tarnwix::relay
