#include "service/metrics_endpoint.h"

#include "platform/ui_thread.h"
#include "service/status_page.h"

#include <CivetServer.h>
#include <arpa/inet.h>
#include <charconv>
#include <chrono>
#include <civetweb.h>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/text_serializer.h>

namespace svc {

// The status object for the page's serving threads, made on the UI thread. A request asks the
// UI thread once and waits, bounded; those that come while one is asked for wait for the same
// one, and an object younger than kStatusFreshMs is served again, so the UI thread makes at
// most one object per kStatusFreshMs and never more than one is waiting for it to turn.
class StatusPages final : public std::enable_shared_from_this<StatusPages> {
public:
    explicit StatusPages(MetricsEndpoint::StatusJson status) : m_status(std::move(status)) {}

    // A serving thread: the object, or nothing when the UI thread has not made one in time.
    std::optional<std::string> Take() {
        using Clock = std::chrono::steady_clock;
        std::unique_lock lock(m_mutex);
        if (m_made > 0 &&
            Clock::now() - m_madeAt < std::chrono::milliseconds(MetricsEndpoint::kStatusFreshMs))
            return m_json;
        const std::uint64_t seen = m_made;
        if (!m_asked && !m_closed) {
            m_asked = true;
            plat::UiThread::Post([weak = weak_from_this()] {
                if (const auto pages = weak.lock())
                    pages->Make();
            });
        }
        const bool answered =
            m_answered.wait_for(lock, std::chrono::milliseconds(MetricsEndpoint::kStatusWaitMs),
                                [&] { return m_closed || m_made != seen; });
        if (!answered || m_closed)
            return std::nullopt;
        return m_json;
    }

    // UI thread: the endpoint is going; no request waits any more, and none asks again.
    void Close() {
        const std::lock_guard lock(m_mutex);
        m_closed = true;
        m_answered.notify_all();
    }

    // Which web server serves these pages: set once, before that server serves anything.
    void SetContext(const mg_context* context) { m_context = context; }
    const mg_context* Context() const { return m_context; }

private:
    // UI thread.
    void Make() {
        {
            const std::lock_guard lock(m_mutex);
            if (m_closed)
                return;
        }
        std::string json = m_status ? m_status() : std::string("{}");
        const std::lock_guard lock(m_mutex);
        m_json = std::move(json);
        m_madeAt = std::chrono::steady_clock::now();
        ++m_made;
        m_asked = false;
        m_answered.notify_all();
    }

    const MetricsEndpoint::StatusJson m_status;
    std::mutex m_mutex; // the object and its time, m_made, m_asked, m_closed
    std::condition_variable m_answered;
    std::string m_json;
    std::chrono::steady_clock::time_point m_madeAt;
    std::uint64_t m_made = 0; // objects made so far
    bool m_asked = false;     // a Make is posted and has not run yet
    bool m_closed = false;
    const mg_context* m_context = nullptr;
};

namespace {

constexpr const char* kLoopback = "127.0.0.1";

// Which status pages each web server serves. The web server's callbacks know only its
// context; the endpoint's pages are entered here when the server starts (init_context runs
// on the starting thread, inside the server's start) and leave with the endpoint.
std::mutex g_pagesMutex; // g_pages
std::map<const mg_context*, std::shared_ptr<StatusPages>> g_pages;
thread_local std::shared_ptr<StatusPages> t_startingPages;

void EnterPages(const mg_context* context) {
    if (!t_startingPages)
        return;
    t_startingPages->SetContext(context);
    const std::lock_guard lock(g_pagesMutex);
    g_pages[context] = t_startingPages;
}

void LeavePages(const std::shared_ptr<StatusPages>& pages) {
    const std::lock_guard lock(g_pagesMutex);
    const auto it = g_pages.find(pages->Context());
    if (it != g_pages.end() && it->second == pages)
        g_pages.erase(it);
}

std::shared_ptr<StatusPages> PagesOf(const mg_context* context) {
    const std::lock_guard lock(g_pagesMutex);
    const auto it = g_pages.find(context);
    return it == g_pages.end() ? nullptr : it->second;
}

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

// One whole answer of the status page: every part of it under the page's policy, nothing kept
// by caches, and the connection closed after it.
int Answer(mg_connection* connection, int status, std::string_view contentType,
           std::string_view body) {
    const char* reason = status == 200 ? "OK" : "Service Unavailable";
    mg_printf(connection,
              "HTTP/1.1 %d %s\r\n"
              "Content-Type: %.*s\r\n"
              "Content-Length: %zu\r\n"
              "Content-Security-Policy: %s\r\n"
              "X-Content-Type-Options: nosniff\r\n"
              "Referrer-Policy: no-referrer\r\n"
              "Cache-Control: no-store\r\n"
              "Connection: close\r\n\r\n",
              status, reason, static_cast<int>(contentType.size()), contentType.data(), body.size(),
              kStatusPagePolicy);
    mg_write(connection, body.data(), body.size());
    return status;
}

// Every request passes here first: GET /metrics goes on to the exposer, the status page and
// /status.json are answered here, and anything else is answered 404 at once, whatever the web
// server would otherwise make of its method or path.
int Route(mg_connection* connection) {
    const mg_request_info* request = mg_get_request_info(connection);
    const bool get = request != nullptr && request->request_method != nullptr &&
                     request->local_uri != nullptr &&
                     std::strcmp(request->request_method, "GET") == 0;
    if (get && std::strcmp(request->local_uri, "/metrics") == 0)
        return 0;
    if (get)
        if (const auto pages = PagesOf(mg_get_context(connection))) {
            const std::string_view path = request->local_uri;
            if (path == "/status.json") {
                const std::optional<std::string> json = pages->Take();
                return json ? Answer(connection, 200, "application/json", *json)
                            : Answer(connection, 503, "text/plain; charset=utf-8",
                                     "the hub does not answer\n");
            }
            if (const StatusPageFile* file = FindStatusPageFile(path))
                return Answer(connection, 200, file->contentType, file->body);
        }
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
    return Start(address, std::move(collect), StatusJson{}, why);
}

std::unique_ptr<MetricsEndpoint> MetricsEndpoint::Start(const std::string& address, Collect collect,
                                                        StatusJson status, std::string* why) {
    std::unique_ptr<MetricsEndpoint> endpoint(new MetricsEndpoint());
    endpoint->m_collectable = std::make_shared<CollectFunction>(std::move(collect));
    if (status)
        endpoint->m_pages = std::make_shared<StatusPages>(std::move(status));
    CivetCallbacks callbacks; // copied by the server
    callbacks.begin_request = Route;
    callbacks.init_context = EnterPages;
    const std::pair<const char*, std::string> settings[] = {
        {"listening_ports", address},
        {"num_threads", std::to_string(kServeThreads)},
        {"max_request_size", std::to_string(kMaxRequestBytes)},
        {"request_timeout_ms", std::to_string(kRequestTimeoutMs)},
        {"connection_queue", std::to_string(kQueuedConnections)},
        // Every answer ends its connection, so no idle scraper holds a serving thread.
        {"enable_keep_alive", "no"},
    };
    std::vector<std::string> options;
    for (const auto& [name, value] : settings) {
        options.emplace_back(name);
        options.push_back(value);
    }
    t_startingPages = endpoint->m_pages;
    try {
        endpoint->m_exposer = std::make_unique<prometheus::Exposer>(options, &callbacks);
        t_startingPages.reset();
        endpoint->m_exposer->RegisterCollectable(endpoint->m_collectable);
    } catch (const std::exception&) {
        t_startingPages.reset();
        if (endpoint->m_pages)
            LeavePages(endpoint->m_pages);
        Fail(why, "cannot listen on " + address +
                      " (the port is taken, or the address is not this machine's)");
        return nullptr;
    }
    return endpoint;
}

MetricsEndpoint::~MetricsEndpoint() {
    // A request waiting for the UI thread (this one) gives up at once; the server then ends.
    if (m_pages)
        m_pages->Close();
    m_exposer.reset();
    if (m_pages)
        LeavePages(m_pages);
}

int MetricsEndpoint::Port() const {
    const auto ports = m_exposer ? m_exposer->GetListeningPorts() : std::vector<int>{};
    return ports.empty() ? 0 : ports.front();
}

std::string MetricsText(const std::vector<prometheus::MetricFamily>& families) {
    return prometheus::TextSerializer().Serialize(families);
}

} // namespace svc
