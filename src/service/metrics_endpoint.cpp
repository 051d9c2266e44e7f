/*
 * Turns the listen setting into an address and answers HTTP scrapes there with the metric families
 * a callback supplies. ParseMetricsListen checks the text, and its address is what Start expects.
 * Start wraps the callback in a collectable and hands it to the exposer, whose server threads call
 * it. A request meets OnlyGetMetrics before the exposer's own handler, so the callback runs for
 * accepted requests only. The endpoint owns both collectable and exposer, and the page lasts as
 * long as that object.
 */
#include "service/metrics_endpoint.h"

#include <CivetServer.h>
#include <arpa/inet.h>
#include <charconv>
#include <civetweb.h>
#include <cstring>
#include <exception>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/text_serializer.h>

namespace svc {
namespace {

constexpr const char* kLoopback = "127.0.0.1";

// Adapts the plain callback to the interface the exposer polls.
class CollectFunction final : public prometheus::Collectable {
public:
    explicit CollectFunction(MetricsEndpoint::Collect collect) : m_collect(std::move(collect)) {}
    std::vector<prometheus::MetricFamily> Collect() const override {
        // Calling an empty std::function would throw on a server thread, so an empty callback
        // gives a page without these families.
        return m_collect ? m_collect() : std::vector<prometheus::MetricFamily>{};
    }

private:
    const MetricsEndpoint::Collect m_collect;
};

// Every request passes here first: anything but GET /metrics is answered 404 at once, whatever
// the web server would otherwise make of its method or path.
int OnlyGetMetrics(mg_connection* connection) {
    const mg_request_info* request = mg_get_request_info(connection);
    // Returning 0 lets the web server go on with the request; any other value tells it that the
    // answer has been sent. The method and path must match exactly, so "/metrics/" is refused.
    if (request != nullptr && request->request_method != nullptr && request->local_uri != nullptr &&
        std::strcmp(request->request_method, "GET") == 0 &&
        std::strcmp(request->local_uri, "/metrics") == 0)
        return 0;
    mg_send_http_error(connection, 404, "%s", "Not Found\n");
    return 404;
}

bool Fail(std::string* why, std::string text) {
    if (why != nullptr)
        *why = std::move(text);
    return false;
}

} // namespace

std::optional<MetricsListen> ParseMetricsListen(std::string_view text, std::string* why) {
    if (text.empty() || text == "off")
        return MetricsListen{};
    const std::string original(text);
    std::string host = kLoopback;
    // The last colon divides address and port. In ":9100" it is at position 0, so the loopback
    // host stays; "localhost:9100" is refused, since inet_pton takes numeric addresses only.
    const auto colon = text.rfind(':');
    std::string_view port = text;
    if (colon != std::string_view::npos) {
        port = text.substr(colon + 1);
        if (colon > 0) {
            host = std::string(text.substr(0, colon));
            in_addr parsed{};
            if (::inet_pton(AF_INET, host.c_str(), &parsed) != 1) {
                Fail(why, "'" + original + "' is not ADDR:PORT with a dotted IPv4 address");
                return std::nullopt;
            }
        }
    }
    int number = 0;
    // from_chars skips no blanks and stops at the first character that is not a digit, hence the
    // check of `end`: "9100x" fails there, while 70000 parses and fails the range.
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || number < 1 ||
        number > 65535) {
        Fail(why, "'" + original + "' has no port from 1 to 65535");
        return std::nullopt;
    }
    return MetricsListen{true, host + ":" + std::to_string(number)};
}

std::unique_ptr<MetricsEndpoint> MetricsEndpoint::Start(const std::string& address, Collect collect,
                                                        std::string* why) {
    std::unique_ptr<MetricsEndpoint> endpoint(new MetricsEndpoint());
    // The exposer keeps only a weak reference to a collectable, so the endpoint must hold this one
    // for as long as scrapes should find it.
    endpoint->m_collectable = std::make_shared<CollectFunction>(std::move(collect));
    CivetCallbacks callbacks; // copied by the server
    callbacks.begin_request = OnlyGetMetrics;
    const std::pair<const char*, std::string> settings[] = {
        {"listening_ports", address},
        {"num_threads", std::to_string(kServeThreads)},
        {"max_request_size", std::to_string(kMaxRequestBytes)},
        {"request_timeout_ms", std::to_string(kRequestTimeoutMs)},
        {"connection_queue", std::to_string(kQueuedConnections)},
        // Every answer ends its connection, so no idle scraper holds a serving thread.
        {"enable_keep_alive", "no"},
    };
    // The server takes its options as one flat list, each name followed by its value.
    std::vector<std::string> options;
    for (const auto& [name, value] : settings) {
        options.emplace_back(name);
        options.push_back(value);
    }
    try {
        // The constructor throws when the server cannot start; the half-built endpoint is then
        // released on return.
        endpoint->m_exposer = std::make_unique<prometheus::Exposer>(options, &callbacks);
        endpoint->m_exposer->RegisterCollectable(endpoint->m_collectable);
    } catch (const std::exception&) {
        Fail(why, "cannot listen on " + address +
                      " (the port is taken, or the address is not this machine's)");
        return nullptr;
    }
    return endpoint;
}

MetricsEndpoint::~MetricsEndpoint() {
    // Stops the server threads while the collectable and its callback still exist.
    m_exposer.reset();
}

int MetricsEndpoint::Port() const {
    const auto ports = m_exposer ? m_exposer->GetListeningPorts() : std::vector<int>{};
    return ports.empty() ? 0 : ports.front();
}

std::string MetricsText(const std::vector<prometheus::MetricFamily>& families) {
    return prometheus::TextSerializer().Serialize(families);
}

} // namespace svc
