#include "platform/name_resolver.h"

#include "platform/thread_name.h"
#include "platform/ui_thread.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <stop_token>
#include <sys/socket.h>
#include <thread>
#include <utility>
#include <vector>

namespace plat {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::uint32_t> Dotted(const std::string& host) {
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) == 1)
        return address.s_addr;
    return std::nullopt;
}

std::optional<std::uint32_t> ResolveNow(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return std::nullopt;
    const std::uint32_t address =
        reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return address;
}

// The answers and the queue of names to look up. Made once and never destroyed: a lookup in
// progress may outlast the event loop (a name server that does not answer), and the process ends
// without waiting for it.
class Resolver {
public:
    struct Entry {
        std::optional<std::uint32_t> address;
        Clock::time_point at{};
        bool answered = false;
        bool pending = false;
        std::vector<std::function<void()>> ready;
    };

    static Resolver& Instance() {
        static Resolver* const resolver = new Resolver; // never destroyed, see above
        return *resolver;
    }

    std::optional<std::optional<std::uint32_t>> Lookup(const std::string& host,
                                                       std::function<void()> ready) {
        std::lock_guard lock(m_mutex);
        Entry& entry = m_entries[host];
        const bool fresh =
            entry.answered &&
            Clock::now() - entry.at < std::chrono::milliseconds(NameResolver::kFreshForMs);
        if (!fresh && !entry.pending) {
            entry.pending = true;
            m_queue.push_back(host);
            StartLocked();
            m_wake.notify_one();
        }
        if (entry.answered)
            return entry.address;
        if (ready)
            entry.ready.push_back(std::move(ready));
        return std::nullopt;
    }

    std::optional<std::optional<std::uint32_t>> Known(const std::string& host) const {
        std::lock_guard lock(m_mutex);
        const auto it = m_entries.find(host);
        if (it == m_entries.end() || !it->second.answered)
            return std::nullopt;
        return it->second.address;
    }

    std::uint64_t LookupsRun() const { return m_lookups.load(); }

private:
    void StartLocked() {
        if (m_thread.joinable())
            return;
        m_thread = std::jthread([this](std::stop_token stop) { Run(stop); });
    }

    void Run(const std::stop_token& stop) {
        NameThisThread("tshb-resolve");
        for (;;) {
            std::string host;
            {
                std::unique_lock lock(m_mutex);
                if (!m_wake.wait(lock, stop, [this] { return !m_queue.empty(); }))
                    return;
                host = std::move(m_queue.front());
                m_queue.pop_front();
            }
            const std::optional<std::uint32_t> address = ResolveNow(host);
            m_lookups.fetch_add(1);
            std::vector<std::function<void()>> ready;
            {
                std::lock_guard lock(m_mutex);
                Entry& entry = m_entries[host];
                entry.address = address;
                entry.at = Clock::now();
                entry.answered = true;
                entry.pending = false;
                ready.swap(entry.ready);
            }
            for (auto& call : ready)
                UiThread::Post(std::move(call));
        }
    }

    mutable std::mutex m_mutex; // guards m_entries and m_queue
    std::condition_variable_any m_wake;
    std::map<std::string, Entry> m_entries;
    std::deque<std::string> m_queue;
    std::atomic<std::uint64_t> m_lookups{0};
    std::jthread m_thread;
};

} // namespace

std::optional<std::optional<std::uint32_t>> NameResolver::Lookup(const std::string& host,
                                                                 std::function<void()> ready) {
    if (const auto dotted = Dotted(host))
        return dotted;
    if (host.empty())
        return std::optional<std::uint32_t>{};
    return Resolver::Instance().Lookup(host, std::move(ready));
}

std::optional<std::optional<std::uint32_t>> NameResolver::Known(const std::string& host) {
    if (const auto dotted = Dotted(host))
        return dotted;
    return Resolver::Instance().Known(host);
}

std::uint64_t NameResolver::LookupsRun() {
    return Resolver::Instance().LookupsRun();
}

} // namespace plat
