#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <prometheus/metric_family.h>
#include <string>
#include <string_view>
#include <vector>

namespace prometheus {
class Collectable;
class Exposer;
} // namespace prometheus

namespace svc {

class StatusPages;

// Where a metrics page listens, from the "Metrics" setting or --metrics: "ADDR:PORT" (a dotted
// IPv4 address), or "PORT" / ":PORT" for the loopback address. "" and "off" mean no page.
struct MetricsListen {
    bool on = false;
    std::string address; // "a.b.c.d:port" when on
};
// Nothing, and `why` says what is wrong, for a text that is neither off nor an address.
std::optional<MetricsListen> ParseMetricsListen(std::string_view text, std::string* why = nullptr);

// The hub's page for Prometheus: GET /metrics in the text format, served by a small pool of
// the web server's own threads. Every scrape calls `collect` on one of those threads, so
// collect reads only what other threads may read at any time (atomic counters, guarded
// copies), and never waits for the relay.
//
// Beside it, when the endpoint has a `status` source: the status page for a browser, GET / (with
// its script /status.js and style /status.css) and GET /status.json, the object of
// `tshb --status --json`. The page only reads: it fetches /status.json once a second. Anything
// else than these GETs is answered 404.
//
// `status` runs on the UI thread, where the controller's state lives: a serving thread asks
// for a fresh object there and waits at most kStatusWaitMs for it, and answers 503 when the hub
// does not answer in time. Requests within kStatusFreshMs of the last object share it, so
// however many pages poll, the UI thread makes at most one object per kStatusFreshMs.
//
// What a client can cost: kServeThreads threads serve requests (the relay shares no lock with
// them but the short guards of its tables), a request's head is at most kMaxRequestBytes, a
// connection that sends no complete request within kRequestTimeoutMs is dropped, and at most
// kQueuedConnections accepted connections wait for a serving thread.
class MetricsEndpoint final {
public:
    using Collect = std::function<std::vector<prometheus::MetricFamily>()>;
    using StatusJson = std::function<std::string()>;
    static constexpr int kServeThreads = 2;
    static constexpr int kMaxRequestBytes = 16 * 1024;
    static constexpr int kRequestTimeoutMs = 3000;
    static constexpr int kQueuedConnections = 32;
    static constexpr int kStatusFreshMs = 250;
    static constexpr int kStatusWaitMs = 1500;

    // Serves at `address` ("a.b.c.d:port"); nothing when it cannot (the port is taken, the
    // address is not this machine's), and `why` says so.
    static std::unique_ptr<MetricsEndpoint> Start(const std::string& address, Collect collect,
                                                  std::string* why = nullptr);
    // The same, with the status page and /status.json.
    static std::unique_ptr<MetricsEndpoint> Start(const std::string& address, Collect collect,
                                                  StatusJson status, std::string* why = nullptr);
    // No scrape runs any more once this has returned.
    ~MetricsEndpoint();
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    int Port() const;

private:
    MetricsEndpoint() = default;

    std::shared_ptr<prometheus::Collectable> m_collectable;
    std::shared_ptr<StatusPages> m_pages;           // nothing: no status page
    std::unique_ptr<prometheus::Exposer> m_exposer; // goes first: no scrape outlives it
};

// The page's text, as a scrape gets it.
std::string MetricsText(const std::vector<prometheus::MetricFamily>& families);

} // namespace svc
