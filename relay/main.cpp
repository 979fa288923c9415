// tarnwix-relay: the relay and entry server.
#include <sodium.h>
#include <sys/resource.h>

#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>

#include "common/AllocatorTuning.h"
#include "relay/AccountCommand.h"
#include "relay/AccountStore.h"
#include "relay/Authenticator.h"
#include "relay/CertCommand.h"
#include "relay/ChannelStream.h"
#include "relay/CommandLine.h"
#include "relay/EntryServer.h"
#include "relay/FleetKeeper.h"
#include "relay/FleetTicketKeys.h"
#include "relay/IoPool.h"
#include "relay/LiveRelays.h"
#include "relay/Log.h"
#include "relay/MetricsServer.h"
#include "relay/PgConnection.h"
#include "relay/RelayListener.h"
#include "relay/RelayServices.h"
#include "relay/TargetPolicy.h"
#include "relay/TicketIssuer.h"

using namespace tarnwix::relay;

namespace {

// Idle channel connections cost a descriptor each: take all the system allows.
void RaiseDescriptorLimit() {
    // Lifts the soft limit to the hard one, for example from 1024 to 4096, which needs no
    // privilege. If that fails, the relay goes on with the limit it has.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// How often a relay of a fleet refreshes what the fleet shares.
constexpr auto kFleetPeriod = std::chrono::seconds(2);

// What judges logins: the accounts, the ticket keys and the owner proofs'
// secret, from the fleet's database or from this relay's own files.
struct LoginState {
    // Members are destroyed in reverse order, so the connection, declared first, outlives the
    // accounts and fleet keys built on it.
    std::unique_ptr<PgConnection> db;
    std::unique_ptr<AccountStore> accounts;
    // Must be declared before the fleet keys and the issuer, which are given this very object. It
    // stays empty when the key comes from a file.
    TicketKeyRing ring;
    std::unique_ptr<FleetTicketKeys> fleetKeys;
    std::unique_ptr<TicketIssuer> tickets;
    // The same bytes as the ticket key when that comes from a file; a fleet reads a separate
    // secret from its database.
    TicketKey proofSecret{};

    // Without a database URL everything comes from local files and the database members stay null,
    // which the rest of the program uses as its test for a fleet. In open mode the account store
    // stays null as well.
    explicit LoginState(const RelayConfig& config) {
        if (config.databaseUrl.empty()) {
            proofSecret = LoadOrCreateTicketKey(config.ticketKeyFile);
            tickets = std::make_unique<TicketIssuer>(proofSecret, config.ticketLifetimeSeconds);
            if (!config.openMode) accounts = OpenSqliteAccounts(config.accountsDb);
            return;
        }
        db = std::make_unique<PgConnection>(config.databaseUrl, std::chrono::milliseconds(config.databaseWaitMs));
        MigrateSchema(*db);
        fleetKeys = std::make_unique<FleetTicketKeys>(*db, ring, config.ticketKeyRotationSeconds,
                                                      config.ticketLifetimeSeconds);
        // The first refresh happens here, before any login can ask the ring for a key, rather than
        // waiting for the keeper's first round.
        fleetKeys->Refresh();
        // The callback holds a plain pointer. It stays valid because the issuer is declared after
        // the fleet keys and so is destroyed before them.
        tickets = std::make_unique<TicketIssuer>(ring, config.ticketLifetimeSeconds,
                                                 [keys = fleetKeys.get()](uint32_t id) { keys->Fetch(id); });
        proofSecret = FleetTicketKeys::OwnerProofSecret(*db);
        if (!config.openMode) accounts = OpenPgAccounts(*db);
    }
};

// Returns 2 when no database is configured and 1 when the work fails. The ring is a local one that
// serves this call alone; running relays have to pick up the new key from the database.
int RunTicketKeyRotate(const RelayConfig& config) {
    if (config.databaseUrl.empty()) {
        std::fprintf(stderr, "ticket-key rotate: needs the fleet database (--database or database.url)\n");
        return 2;
    }
    try {
        PgConnection db(config.databaseUrl, std::chrono::milliseconds(config.databaseWaitMs));
        MigrateSchema(db);
        TicketKeyRing ring;
        const uint32_t id =
            FleetTicketKeys(db, ring, config.ticketKeyRotationSeconds, config.ticketLifetimeSeconds).Rotate();
        std::printf("ticket key %u made; every relay uses it within seconds\n", id);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ticket-key rotate: %s\n", e.what());
        return 1;
    }
}

// Builds the shared objects, binds the addresses, starts the work, waits for a signal and then
// stops in a fixed order. Many objects here hold references or pointers to earlier ones, so the
// order of the declarations is also what keeps them valid during destruction.
int RunServer(const RelayConfig& config) {
    const TargetPolicy policy(config.allowTargets);
    LoginState login(config);
    const TicketIssuer& tickets = *login.tickets;
    // Each good login renews its proof: one that has not been used for half a
    // year is forgotten.
    constexpr int64_t kOwnerProofLifetime = 183 * 24 * 3600;
    const OwnerProofs ownerProofs(login.proofSecret, kOwnerProofLifetime);
    std::unique_ptr<AccountStore>& accounts = login.accounts;
    // Periodic jobs are collected during the setup below and begin with Start, once everything
    // they capture exists.
    FleetKeeper keeper(kFleetPeriod);
    if (login.fleetKeys) keeper.Add([keys = login.fleetKeys.get()] { keys->Refresh(); });
    const Authenticator authenticator(config, accounts.get(), tickets);
    constexpr size_t kPasswordChecks = 2;  // bounds the memory of concurrent Argon2id checks
    // Password checks get threads of their own, so a slow hash does not hold up the I/O threads.
    // The login guard is given the same number.
    asio::thread_pool loginPool(kPasswordChecks);
    LoginGuardLimits guardLimits;
    guardLimits.passwordChecks = kPasswordChecks;
    LoginGuard loginGuard(guardLimits);
    RelayServices services{config, policy, authenticator, loginPool, loginGuard, ownerProofs, {}, {}, nullptr};
    std::unique_ptr<FleetLoginFailures> fleetFailures;
    if (login.db) {
        fleetFailures = std::make_unique<FleetLoginFailures>(*login.db, guardLimits);
        services.fleetFailures = fleetFailures.get();
        // Present only with a database; otherwise the pointer in the services stays null.
        keeper.Add([failures = fleetFailures.get()] { failures->ForgetQuiet(); });
    }

    // Relaxed order is enough, since the count is only reported and no other data depends on it.
    services.metrics.channels = [&services] { return services.channels.load(std::memory_order_relaxed); };
    services.metrics.refusedTargets = [&policy] { return policy.Refused(); };
    if (login.db) services.metrics.databaseErrors = [db = login.db.get()] { return db->Failures(); };

    IoPool pool(size_t(config.threads));
    MetricsServer metrics(pool, services.metrics);
    // Metrics are optional: a failure to bind is logged and is not reflected in the listening
    // count, so metrics alone do not keep the process running.
    if (config.metricsListen) {
        try {
            std::cout << "metrics listening on " << metrics.Listen(*config.metricsListen) << std::endl;
        } catch (const std::exception& e) {
            LogLine("metrics: cannot listen on " + config.metricsListen->Text() + ": " + e.what());
        }
    }
    std::vector<std::unique_ptr<RelayListener>> relays;
    EntryServer entry(config, pool);
    size_t listening = 0;
    uint16_t firstRelayPort = 0;  // the port a fleet address of port 0 stands for
    // Reads the port from the address actually bound, because a configured port 0 is known only
    // after binding. It hands the text back unchanged so that it can wrap the call inside the
    // output line, and later listeners leave the first port in place.
    auto noteBound = [&firstRelayPort](const std::string& bound) {
        if (firstRelayPort == 0) firstRelayPort = ParseHostPort(bound).value_or(HostPort{}).port;
        return bound;
    };
    for (const auto& address : config.relayListen) {
        auto listener = std::make_unique<RelayListener>(pool, services);
        try {
            std::cout << "relay listening on " << noteBound(listener->Listen(address)) << std::endl;
            // Kept only after Listen succeeded; a listener that threw is destroyed, and the
            // remaining addresses are still tried.
            relays.push_back(std::move(listener));
            ++listening;
        } catch (const std::exception& e) {
            LogLine("relay: cannot listen on " + address.Text() + ": " + e.what());
        }
    }
    for (const TlsListen& tls : config.relayTlsListen) {
        std::shared_ptr<ServerTlsContext> context;
        try {
            // One context serves all addresses of this entry. If the certificate or key cannot be
            // loaded, the entry's addresses are skipped and the other entries go on.
            context = std::make_shared<ServerTlsContext>(tls.certFile, tls.keyFile);
        } catch (const std::exception& e) {
            LogLine(std::string("relay: no TLS: ") + e.what());
            continue;
        }
        for (const auto& address : tls.addresses) {
            auto listener = std::make_unique<RelayListener>(pool, services, context);
            try {
                std::cout << "relay listening with TLS on " << noteBound(listener->Listen(address)) << std::endl;
                relays.push_back(std::move(listener));
                ++listening;
            } catch (const std::exception& e) {
                LogLine("relay: cannot listen on " + address.Text() + ": " + e.what());
            }
        }
    }
    for (const auto& address : config.entryListen) {
        try {
            std::cout << "entry listening on " << entry.Listen(address) << std::endl;
            ++listening;
        } catch (const std::exception& e) {
            LogLine("entry: cannot listen on " + address.Text() + ": " + e.what());
        }
    }
    // A single bound relay or entry address is enough to continue. This return comes before the
    // keeper and the I/O pool are started, so neither has to be stopped.
    if (listening == 0) {
        LogLine("nothing to listen on: stopping");
        return 1;
    }
    // A relay of a fleet lists itself for the entry servers, and an entry
    // server of a fleet names the live relays.
    std::unique_ptr<RelayRegistration> registration;
    // A process that bound no relay address is not listed, even if a fleet address is configured.
    // With fleet port 0 and a first relay listener on port 4433, the listed address is the
    // configured host with 4433.
    if (login.db && config.fleetAddress && firstRelayPort != 0) {
        LiveRelay self;
        self.address = config.fleetAddress->host + ":" +
                       std::to_string(config.fleetAddress->port ? config.fleetAddress->port : firstRelayPort);
        self.tls = config.fleetTls;
        self.pin = config.fleetPin;
        self.capacity = int64_t(config.limits.maxChannels);
        registration = std::make_unique<RelayRegistration>(*login.db, self);
        // Captured by reference, so both objects must outlive the keeper's work; the Stop call
        // further down ensures it on the normal way out.
        keeper.Add([&registration, &services] {
            registration->Refresh(int64_t(services.channels.load(std::memory_order_relaxed)),
                                  services.metrics.Nodes(), services.metrics.BytesMoved());
        });
    }
    LiveRelayChoice live;
    if (login.db && !config.entryListen.empty()) {
        entry.Pages().UseLiveRelays(&live);
        // On failure the list is emptied first and the exception then passed on, so the keeper
        // still learns that the job failed.
        keeper.Add([&live, db = login.db.get()] {
            try {
                live.Update(LoadLiveRelays(*db));
            } catch (...) {
                // Nobody knows who is live: the configured relays serve meanwhile.
                live.Update({});
                throw;
            }
        });
    }

    // Nothing is started until every address has been tried and the keeper's jobs are complete.
    for (auto& r : relays) r->Start();
    entry.Start();
    metrics.Start();

    // Carries the stop request from the signal handler on the pool to this thread. The wait is
    // armed once, so the promise is set at most once; a second signal stays caught by the set and
    // does not kill the process during the shutdown.
    std::promise<void> stopAsked;
    asio::signal_set signals(pool.First(), SIGINT, SIGTERM);
    signals.async_wait([&](std::error_code ec, int) {
        // An error means that the wait was cancelled, not that a signal came.
        if (!ec) stopAsked.set_value();
    });
    LogLine(std::string("relay started in ") + (config.openMode ? "open mode" : "account mode") +
            (login.db ? ", fleet database" : ""));
    keeper.Start();
    std::cout << "ready" << std::endl;
    pool.Start();
    stopAsked.get_future().wait();
    LogLine("stopping");
    // The entry servers stop naming this relay before it stops taking clients.
    if (registration) {
        try {
            // A failure here, such as an unreachable database, is logged and must not prevent the
            // stop.
            registration->Drain();
        } catch (const std::exception& e) {
            LogLine(std::string("fleet: could not say that this relay is draining: ") + e.what());
        }
    }
    // The closing is posted to the pool instead of being done from this thread, and the pool is
    // told to stop only after the listeners and servers are closed. Join below then waits for the
    // threads.
    asio::post(pool.First(), [&] {
        for (auto& r : relays) r->Close();
        entry.Close();
        metrics.Close();
        pool.Stop();
    });
    pool.Join();
    // Waits for password checks that are still running, since they may use objects that live in
    // this function.
    loginPool.join();
    // Stopped before the registration is removed: a refresh running later could otherwise list
    // this relay again.
    keeper.Stop();
    if (registration) {
        try {
            registration->Remove();
        } catch (const std::exception&) {
            // Its row ages out instead.
        }
    }
    return 0;
}

}  // namespace

// Exits with 2 for a command line that cannot be parsed and 1 for a failed start. The one-shot
// commands are handled before the server, and help wins over all of them.
int main(int argc, char** argv) {
    // Writing to a connection that the peer has closed then returns an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    tarnwix::KeepFreedMemoryForReuse();
    // Must come before any other use of libsodium, such as making a ticket key. A result of 1
    // means already initialised, so only negative values are failures.
    if (sodium_init() < 0) {
        std::fprintf(stderr, "tarnwix-relay: libsodium could not start\n");
        return 1;
    }
    CommandLine cl;
    try {
        cl = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarnwix-relay: %s\n", e.what());
        return 2;
    }
    if (cl.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (cl.certCreate) return RunCertCreate(cl.certFile, cl.keyFile, cl.certNames, cl.certDays, std::cout, std::cerr);
    if (cl.ticketKeyRotate) return RunTicketKeyRotate(cl.config);
    if (cl.account)
        return RunAccountCommand(cl.config, cl.accountCommand, cl.accountLevel, std::cin, std::cout,
                                 std::cerr);
    RaiseDescriptorLimit();
    try {
        // Setup errors that RunServer does not handle itself, such as an unreadable ticket key
        // file, end up here as one line on stderr.
        return RunServer(cl.config);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarnwix-relay: %s\n", e.what());
        return 1;
    }
}
