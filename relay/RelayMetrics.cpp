/*
 * Counts login outcomes with their durations and renders the metrics as Prometheus text. The
 * figures are separate relaxed atomics that Exposition loads one by one without a lock, so two
 * numbers of one scrape may belong to slightly different moments. Open channels, refused targets
 * and database errors are not counted here: Exposition asks the callbacks for them and writes 0
 * where one is unset.
 */
#include "relay/RelayMetrics.h"

#include <cstdio>

namespace tarnwix::relay {

namespace {

constexpr const char* kKindNames[RelayMetrics::kNodeKinds] = {"tcp", "udp", "bind", "other", "http"};
// Indexed by the value of LoginResult, so the order must match the enum and a new result needs its
// name at the same place.
constexpr const char* kResultNames[] = {"accepted", "refused", "redirected", "unavailable"};

void Family(std::string& out, const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void Sample(std::string& out, const std::string& name, uint64_t value) {
    out += name + " " + std::to_string(value) + "\n";
}

// Bucket bounds print without trailing zeros: 30 gives "30", where std::to_string would give
// "30.000000".
std::string Seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace

void RelayMetrics::CountLogin(LoginResult result, std::chrono::steady_clock::duration took) {
    m_logins[size_t(result)].fetch_add(1, std::memory_order_relaxed);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    const double seconds = double(micros) / 1e6;
    // The first bound not below the time takes the login, so a time equal to a bound belongs to
    // it, as "le" demands. 0.03 s passes 0.005, 0.01 and 0.025 and lands in bucket 3 (0.05); 40 s
    // passes all twelve and lands in the last, +Inf.
    size_t bucket = 0;
    while (bucket < kLatencyBounds.size() && seconds > kLatencyBounds[bucket]) ++bucket;
    m_latencyBuckets[bucket].fetch_add(1, std::memory_order_relaxed);
    m_latencyMicros.fetch_add(uint64_t(micros), std::memory_order_relaxed);
}

int64_t RelayMetrics::Nodes() const {
    int64_t n = 0;
    for (const auto& kind : m_nodes) n += kind.load(std::memory_order_relaxed);
    return n;
}

std::string RelayMetrics::Exposition() const {
    std::string out;
    Family(out, "tarnwix_relay_channels", "gauge", "Channel connections open now, logged in or not.");
    Sample(out, "tarnwix_relay_channels", channels ? channels() : 0);

    Family(out, "tarnwix_relay_nodes", "gauge", "Nodes open now, by kind.");
    for (size_t kind = 0; kind < kNodeKinds; ++kind) {
        if (kind == 3) continue;  // never opened
        const int64_t n = m_nodes[kind].load(std::memory_order_relaxed);
        // A negative count would wrap to a huge number as uint64_t, so it shows as 0.
        Sample(out, std::string("tarnwix_relay_nodes{kind=\"") + kKindNames[kind] + "\"}", uint64_t(n < 0 ? 0 : n));
    }

    Family(out, "tarnwix_relay_logins", "counter", "Login requests answered, by outcome.");
    for (size_t r = 0; r < m_logins.size(); ++r) {
        Sample(out, std::string("tarnwix_relay_logins_total{outcome=\"") + kResultNames[r] + "\"}",
               m_logins[r].load(std::memory_order_relaxed));
    }

    Family(out, "tarnwix_relay_login_duration_seconds", "histogram",
           "Time from a login request to its verdict, waits for the login guard included.");
    // The stored buckets each hold only their own logins, while the format wants every bucket to
    // include the smaller ones: 2, 3, 1 go out as 2, 5, 6. The count below reuses this total, so
    // it equals the +Inf bucket even when logins arrive during the scrape.
    uint64_t cumulative = 0;
    for (size_t b = 0; b < m_latencyBuckets.size(); ++b) {
        cumulative += m_latencyBuckets[b].load(std::memory_order_relaxed);
        const std::string bound = b < kLatencyBounds.size() ? Seconds(kLatencyBounds[b]) : "+Inf";
        Sample(out, "tarnwix_relay_login_duration_seconds_bucket{le=\"" + bound + "\"}", cumulative);
    }
    char sum[48];
    std::snprintf(sum, sizeof sum, "%.6f", double(m_latencyMicros.load(std::memory_order_relaxed)) / 1e6);
    out += std::string("tarnwix_relay_login_duration_seconds_sum ") + sum + "\n";
    Sample(out, "tarnwix_relay_login_duration_seconds_count", cumulative);

    Family(out, "tarnwix_relay_received_bytes", "counter", "Node data received from clients.");
    Sample(out, "tarnwix_relay_received_bytes_total", m_fromClients.load(std::memory_order_relaxed));
    Family(out, "tarnwix_relay_sent_bytes", "counter", "Node data sent to clients.");
    Sample(out, "tarnwix_relay_sent_bytes_total", m_toClients.load(std::memory_order_relaxed));

    Family(out, "tarnwix_relay_refused_targets", "counter", "Targets that the target policy refused.");
    Sample(out, "tarnwix_relay_refused_targets_total", refusedTargets ? refusedTargets() : 0);
    Family(out, "tarnwix_relay_database_errors", "counter",
           "Database statements that failed because the database could not be reached.");
    Sample(out, "tarnwix_relay_database_errors_total", databaseErrors ? databaseErrors() : 0);
    return out;
}

}  // namespace tarnwix::relay
