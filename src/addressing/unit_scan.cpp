#include "addressing/unit_scan.h"

#include "addressing/ping.h"
#include "addressing/scan_address.h"
#include "platform/thread_name.h"
#include "protocol/frames.h"
#include "units/km.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace {

// Numbers beyond these cannot end a dotted address, so they are never candidates.
constexpr int kLowestNumber = 0;
constexpr int kHighestNumber = 255;
// How long the calling thread waits for news before it dispatches its messages again.
constexpr std::chrono::milliseconds kPumpInterval{20};

bool SendFrame(CKm& socket, const proto::Frame& frame) {
    return socket.SendData(frame.data(), static_cast<int>(frame.size())) == 0;
}

// The HB7000's unit states of one reply: the slots it reports online. Nothing when the poll
// could not be sent or no reply came.
std::optional<std::vector<std::uint16_t>> ReadHubUnits(CKm& socket) {
    if (!SendFrame(socket, proto::HubStatePoll()))
        return std::nullopt;
    // There is only one read, which takes what has arrived by then, so the pause gives the reply
    // time to gather.
    std::this_thread::sleep_for(kHubReplyPause);
    std::array<std::uint8_t, kHubReplyBytes> buffer{};
    const int received = socket.ReceiveData(buffer.data(), kHubReplyBytes);
    if (received <= 0)
        return std::nullopt;
    // Only the bytes received are parsed; the zeros behind them are no part of the reply.
    return HubUnitsFromReply(std::span(buffer).first(static_cast<std::size_t>(received)));
}

// 127.0.0.0/8 is this computer whatever its interfaces say.
bool IsThisComputer(const std::string& candidate, const std::vector<std::string>& local) {
    return candidate.starts_with("127.") ||
           std::find(local.begin(), local.end(), candidate) != local.end();
}

CandidateProbe ProbeCandidate(CKm& km, const std::string& candidate) {
    CandidateProbe probe;
    // The unit port decides first: the hub port is tried only when this connection fails, so a
    // candidate is never reported as both. The two connects can take 1500 ms each.
    if (km.ConnectTimeout(candidate, kScanUnitPort, kScanConnectTimeoutMs) == 0) {
        probe.unit = true;
        // The unit is told this computer's address on the connection to it, the one it sees.
        SendHostAddress(km, kScanAddressByte, km.LocalAddress());
        if (SendFrame(km, proto::UnitNumberQuery())) {
            // Stops at the first number of 0 or more, after two rounds at most. Without a number
            // the candidate still counts as a unit, since the connection was accepted.
            for (int query = 0; query < kUnitNumberQueries && probe.unitNumber < 0; ++query)
                probe.unitNumber = QueryUnitNumber(km);
        }
    } else {
        // The same socket object is used for the second port, so the failed attempt is closed
        // first.
        km.Disconnect();
        if (km.ConnectTimeout(candidate, kScanHubPort, kScanConnectTimeoutMs) == 0) {
            if (auto slots = ReadHubUnits(km)) {
                // Set even when the slot list is empty, which keeps a hub with no unit online
                // apart from one that did not reply.
                probe.hubReplied = true;
                probe.hubSlots = std::move(*slots);
            }
        }
    }
    km.Disconnect(); // every candidate gets a fresh connection
    return probe;
}

// Done, Silent and Skipped are final. Only Done carries a probe result, and Skipped is given in
// the constructor alone.
enum class Stage { Waiting, Echoing, Answered, Probing, Done, Silent, Skipped };

bool IsFinished(Stage stage) {
    return stage == Stage::Done || stage == Stage::Silent || stage == Stage::Skipped;
}

// One scan's candidates and the workers that probe them. The echo workers take candidates in
// address order and hand those that answered to the TCP workers, which take the lowest one
// first, so the finished part of the range grows from its start.
class ScanRun final {
public:
    ScanRun(const ScanRequest& request, const ScanRange& range) : m_range(range) {
        // Limits the list to 0..255: a range of 250 to 300 gives the six candidates 250 to 255. A
        // first number above the last gives an empty list, and Run then ends in its first round.
        const int first = std::max(range.first, kLowestNumber);
        const int last = std::min(range.last, kHighestNumber);
        for (int n = first; n <= last; ++n) {
            Candidate c;
            c.number = n;
            c.address = CandidateAddress(range.prefix, n);
            if (!IsDottedAddress(c.address)) {
                c.stage = Stage::Silent; // a bare number is no address of the network
            } else if (IsThisComputer(c.address, request.localAddresses)) {
                c.stage = Stage::Skipped;
            }
            m_candidates.push_back(std::move(c));
        }
    }

    ScanResults Run(const ScanProgressFn& progress, const std::stop_token& stop) {
        StartWorkers();
        ScanProgress last{};
        bool reported = false;
        for (;;) {
            ScanProgress now;
            bool over = false;
            {
                std::unique_lock lock(m_guard);
                // A stop request does not signal this condition and messages must be dispatched
                // too, so the wait is timed. It needs no predicate, because everything is
                // evaluated anew after each wake-up.
                m_changed.wait_for(lock, kPumpInterval);
                if (stop.stop_requested() && !m_stopping) {
                    m_stopping = true;
                    // A stop that arrives after the last candidate has finished does not mark the
                    // results as stopped.
                    m_stoppedEarly = FinishedCount() < m_candidates.size();
                    m_changed.notify_all();
                }
                now = Progress();
                // After a stop, only candidates held by a worker are waited for. Those that
                // answered the echo but were not yet taken for TCP are left out of the results.
                over = static_cast<std::size_t>(now.finished) == m_candidates.size() ||
                       (m_stopping && m_busy == 0);
                if (over) {
                    m_stopping = true; // workers still waiting for work leave now
                    m_changed.notify_all();
                }
            }
            // Called without the lock, so a slow callback does not hold up the workers. The
            // reported flag makes sure of a first call even when the values equal those of a fresh
            // ScanProgress.
            if (progress &&
                (!reported || now.position != last.position || now.finished != last.finished)) {
                progress(now);
                last = now;
                reported = true;
            }
            if (over)
                break;
            PumpWaitingMessages();
        }
        // The lock must not be held here, since a leaving worker still needs it. After the join
        // Collect can read the list without it.
        m_workers.clear(); // joins: none holds a candidate any more
        return Collect();
    }

private:
    struct Candidate {
        int number = 0;
        std::string address;
        Stage stage = Stage::Waiting;
        CandidateProbe probe;
    };

    void StartWorkers() {
        const int count = static_cast<int>(m_candidates.size());
        int echoWorkers = 0;
        int tcpWorkers = 0;
        try {
            for (; echoWorkers < std::min(count, kMaxEchoes); ++echoWorkers)
                m_workers.emplace_back([this] {
                    plat::NameThisThread("tshb-scan-echo");
                    EchoWorker();
                });
            for (; tcpWorkers < std::min(count, kMaxTcpSteps); ++tcpWorkers)
                m_workers.emplace_back([this] {
                    plat::NameThisThread("tshb-scan-tcp");
                    TcpWorker();
                });
        } catch (const std::system_error&) {
            // Fewer threads than asked for still scan the whole range, only more slowly.
        }
        if (count > 0 && (echoWorkers == 0 || tcpWorkers == 0)) {
            std::lock_guard lock(m_guard);
            m_stopping = true;
            m_stoppedEarly = true;
            std::fprintf(stderr, "tshb: the scan could not start its worker threads\n");
        }
    }

    void EchoWorker() {
        CPing ping;
        std::unique_lock lock(m_guard);
        for (;;) {
            // Passes over candidates the constructor has already finished. None ever returns to
            // Waiting, so the index only moves forward and a worker that reaches the end can leave
            // for good.
            while (m_nextEcho < m_candidates.size() &&
                   m_candidates[m_nextEcho].stage != Stage::Waiting)
                ++m_nextEcho;
            if (m_stopping || m_nextEcho >= m_candidates.size())
                return;
            // The reference stays valid while the lock is released, because the list does not
            // change size after the constructor.
            Candidate& c = m_candidates[m_nextEcho++];
            c.stage = Stage::Echoing;
            // Raised under the same lock as the stage change, so Run cannot see a stop with nobody
            // busy while this candidate is in flight.
            ++m_busy;
            const std::string address = c.address;
            lock.unlock();
            PingReply reply;
            const bool answered =
                ping.PingOnce(address, reply, kScanEchoTtl, kScanEchoTimeoutMs, kScanEchoDataSize);
            lock.lock();
            --m_busy;
            if (answered) {
                c.stage = Stage::Answered;
                // The set holds list indexes, so its first element is the lowest address that is
                // waiting.
                m_answered.insert(static_cast<std::size_t>(&c - m_candidates.data()));
            } else {
                c.stage = Stage::Silent;
            }
            // Needed for a silent candidate too: the last one ends the echoes, and TCP workers
            // waiting for more must wake up to leave.
            m_changed.notify_all();
        }
    }

    // Needs the lock. The index moves past a candidate before its ping ends, so the part behind it
    // must also be searched for echoes in flight.
    bool EchoesOver() const {
        for (std::size_t i = m_nextEcho; i < m_candidates.size(); ++i)
            if (m_candidates[i].stage == Stage::Waiting || m_candidates[i].stage == Stage::Echoing)
                return false;
        for (std::size_t i = 0; i < m_nextEcho; ++i)
            if (m_candidates[i].stage == Stage::Echoing)
                return false;
        return true;
    }

    void TcpWorker() {
        CKm km;
        std::unique_lock lock(m_guard);
        for (;;) {
            m_changed.wait(lock,
                           [this] { return m_stopping || !m_answered.empty() || EchoesOver(); });
            // A stop wins over answered candidates still in the set. An empty set without a stop
            // means the echoes are over and nothing more can arrive.
            if (m_stopping || m_answered.empty())
                return;
            const std::size_t index = *m_answered.begin();
            m_answered.erase(m_answered.begin());
            Candidate& c = m_candidates[index];
            c.stage = Stage::Probing;
            ++m_busy;
            const std::string address = c.address;
            lock.unlock();
            // ProbeCandidate ends with a disconnect, so this worker's one socket can serve the
            // next candidate.
            CandidateProbe probe = ProbeCandidate(km, address);
            lock.lock();
            --m_busy;
            // Stored before the lock is released, so a candidate seen as Done has its result in
            // place.
            c.probe = std::move(probe);
            c.stage = Stage::Done;
            m_changed.notify_all();
        }
    }

    std::size_t FinishedCount() const {
        return static_cast<std::size_t>(
            std::count_if(m_candidates.begin(), m_candidates.end(),
                          [](const Candidate& c) { return IsFinished(c.stage); }));
    }

    ScanProgress Progress() const {
        ScanProgress p;
        p.first = m_range.first;
        p.last = m_range.last;
        p.total = static_cast<int>(m_candidates.size());
        p.finished = static_cast<int>(FinishedCount());
        // With 10 to 14 in the range and 10, 11 and 13 finished, position is 12 while finished is
        // 3. The loop leaves this value standing when nothing is unfinished.
        p.position = m_range.last;
        for (const Candidate& c : m_candidates) {
            if (!IsFinished(c.stage)) {
                p.position = c.number;
                break;
            }
        }
        return p;
    }

    // The finished candidates in address order, as a scan of one candidate after the other
    // takes them.
    ScanResults Collect() {
        ScanResults results;
        results.stopped = m_stoppedEarly;
        for (const Candidate& c : m_candidates) {
            if (c.stage == Stage::Skipped)
                results.skippedOwnAddresses.push_back(c.address);
            if (c.stage != Stage::Done)
                continue;
            TakeCandidateProbe(results, c.address, c.probe);
        }
        return results;
    }

    const ScanRange m_range;

    std::mutex m_guard; // everything below
    std::condition_variable m_changed;
    std::vector<Candidate> m_candidates;
    std::size_t m_nextEcho = 0;
    std::set<std::size_t> m_answered; // candidates that answered the echo, awaiting TCP
    int m_busy = 0;                   // candidates a worker holds now
    bool m_stopping = false;
    bool m_stoppedEarly = false;

    std::vector<std::jthread> m_workers; // last: joined before the rest goes
};

} // namespace

void SendHostAddress(CKm& socket, std::uint8_t addressByte, const std::string& localAddress) {
    SendFrame(socket, proto::LocalAddress(addressByte, localAddress));
}

int QueryUnitNumber(CKm& socket) {
    if (!SendFrame(socket, proto::LinkGreeting(kScanAddressByte)))
        return -1;
    if (!SendFrame(socket, proto::UnitNumberQuery()))
        return -1;
    std::array<std::uint8_t, kUnitReplyBytes> buffer{};
    const int received = socket.ReceiveData(buffer.data(), kUnitReplyBytes);
    if (received <= 0)
        return -1;
    return UnitNumberFromReply(std::span(buffer).first(static_cast<std::size_t>(received)));
}

int QueryHubUnits(CKm& socket, std::vector<std::uint16_t>& list) {
    const auto online = ReadHubUnits(socket);
    // A failure gives 0 even when list already holds entries. With three entries in it, a reply
    // with two slots gives 5 and one with none gives 3.
    if (!online)
        return 0;
    list.insert(list.end(), online->begin(), online->end());
    return static_cast<int>(list.size());
}

ScanRange ComputeScanRange(const ScanRequest& request) {
    ScanRange range;
    range.first = LastNumber(request.from);
    range.last = LastNumber(request.to);
    // TO contributes only its last number; its first three are not compared with FROM's. With no
    // FROM and no local address the prefix stays empty, and ScanRun marks the bare numbers Silent.
    if (!request.from.empty())
        range.prefix = AddressPrefix(request.from);
    else if (!request.localAddresses.empty())
        range.prefix = AddressPrefix(request.localAddresses.front());
    return range;
}

std::string CandidateAddress(const std::string& prefix, int n) {
    // The prefix must bring its own final dot, as none is added here.
    return prefix + std::to_string(n);
}

std::string ScanRangeProblem(const ScanRequest& request) {
    if (!request.from.empty() && !IsDottedAddress(request.from))
        return "FROM \"" + request.from + "\" is not a dotted IPv4 address";
    if (request.from.empty() &&
        (request.localAddresses.empty() || !IsDottedAddress(request.localAddresses.front())))
        return "FROM is blank and this computer has no address to take its first three numbers "
               "from";
    if (!IsDottedAddress(request.to))
        return "TO \"" + request.to + "\" is not a dotted IPv4 address";
    // The numbers are compared only after the texts have passed as dotted addresses. RunUnitScan
    // does not make these checks itself.
    const ScanRange range = ComputeScanRange(request);
    if (range.first > range.last)
        return "FROM's last number " + std::to_string(range.first) + " is above TO's " +
               std::to_string(range.last);
    return {};
}

ScanOutcome RunUnitScan(const ScanRequest& request, const ScanProgressFn& progress,
                        std::stop_token stop) {
    ScanOutcome outcome;
    ScanRun run(request, ComputeScanRange(request));
    outcome.found = run.Run(progress, stop);
    // Runs for a stopped scan too, with the candidates finished by then.
    PlaceScanResults(outcome.found, outcome.entries, outcome.frozenStates);
    return outcome;
}
