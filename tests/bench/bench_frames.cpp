// Cutting frames must cost in proportion to what is received, not to the number of frames times
// the bytes behind them. A 2048-byte receive is cut once into 512 four-byte frames and once into
// eight 256-byte '$' frames; both figures are printed with their ratio.
// Each frame has a fixed cost (rule look-up, ETX check, copy-out call) that is large against
// copying four bytes, so 64 times as many frames cost far more than four times as much even when
// no byte is moved twice. The third figure isolates the moving: the same 512 small frames in
// eight 256-byte receives, so fewer bytes sit behind each frame. Cutting that moved the rest of
// the buffer per frame is clearly slower in the one large receive (about 1.7 times); linear
// cutting is not (about 1.0). That ratio is the one held to a limit (exit code 1 above it).

#include "protocol/command_buffer.h"
#include "protocol/frames.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kReceive = CCommand_Buffer::kCapacity;
constexpr double kRatioLimit = 1.4;

Bytes SmallFrames() {
    Bytes stream;
    while (static_cast<int>(stream.size()) < kReceive) {
        stream.insert(stream.end(), {proto::kStx, 3, 0x41, proto::kEtx});
    }
    return stream;
}

// '$' with 250 data bytes: 6 + 250 = 256 bytes.
Bytes LargeFrames() {
    Bytes stream;
    while (static_cast<int>(stream.size()) < kReceive) {
        stream.insert(stream.end(), {proto::kStx, 3, 0x24, 0x00, 0xFA});
        stream.insert(stream.end(), 250, 0x55);
        stream.push_back(proto::kEtx);
    }
    return stream;
}

// The application side's frame loop over one receive; returns the frames handed out.
int CutOneReceive(CCommand_Buffer& buffer, const std::uint8_t* bytes, int count,
                  std::uint8_t* frame) {
    buffer.Fill(bytes, count);
    int frames = 0;
    for (;;) {
        buffer.SkipToStx();
        const int n = buffer.ApplicationFrameEnd();
        if (n == 0) {
            return frames;
        }
        if (buffer.Data()[n - 1] == proto::kEtx) {
            buffer.CopyOut(frame, n);
            benchmark::DoNotOptimize(frame);
            ++frames;
        }
        buffer.Consume(n);
    }
}

// The stream arrives in receives of `receive` bytes.
void CutReceives(benchmark::State& state, const Bytes& stream, int receive, int framesExpected) {
    CCommand_Buffer buffer;
    std::uint8_t frame[CCommand_Buffer::kCapacity];
    const int total = static_cast<int>(stream.size());
    for (auto _ : state) {
        int frames = 0;
        for (int offset = 0; offset < total; offset += receive) {
            frames += CutOneReceive(buffer, stream.data() + offset,
                                    receive < total - offset ? receive : total - offset, frame);
        }
        if (frames != framesExpected) {
            state.SkipWithError("wrong number of frames");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}

void BM_Cut512SmallFrames(benchmark::State& state) {
    static const Bytes stream = SmallFrames();
    CutReceives(state, stream, kReceive, 512);
}
BENCHMARK(BM_Cut512SmallFrames);

void BM_Cut8LargeFrames(benchmark::State& state) {
    static const Bytes stream = LargeFrames();
    CutReceives(state, stream, kReceive, 8);
}
BENCHMARK(BM_Cut8LargeFrames);

// The same 512 small frames in eight receives of 256 bytes: as many frames and bytes, but fewer
// bytes behind each frame. Cutting that moved the rest of the buffer per frame would be several
// times faster here than in one receive; linear cutting takes the same time.
void BM_Cut512SmallFramesIn256ByteReceives(benchmark::State& state) {
    static const Bytes stream = SmallFrames();
    CutReceives(state, stream, 256, 512);
}
BENCHMARK(BM_Cut512SmallFramesIn256ByteReceives);

// Prints the table as usual and keeps each benchmark's time per iteration: the median when the
// runs are repeated, else the mean of the runs.
class RecordingReporter final : public benchmark::ConsoleReporter {
public:
    RecordingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const std::string& name = run.run_name.function_name;
            if (run.error_occurred) {
                m_failed = true;
            } else if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") {
                    m_medians[name] = run.GetAdjustedRealTime();
                }
            } else {
                m_sums[name] += run.GetAdjustedRealTime();
                m_counts[name] += 1;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    double Time(const std::string& name) const {
        if (const auto median = m_medians.find(name); median != m_medians.end()) {
            return median->second;
        }
        const auto sum = m_sums.find(name);
        return sum == m_sums.end() ? 0.0 : sum->second / m_counts.at(name);
    }
    bool Failed() const { return m_failed; }

private:
    std::map<std::string, double> m_medians;
    std::map<std::string, double> m_sums;
    std::map<std::string, int> m_counts;
    bool m_failed = false;
};

} // namespace

int main(int argc, char** argv) {
    // Five repetitions and their medians unless asked otherwise: a busy machine then moves the
    // figures less.
    static char repetitions[] = "--benchmark_repetitions=5";
    static char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
    const bool repeated = std::any_of(argv + 1, argv + argc, [](const char* a) {
        return std::string_view(a).starts_with("--benchmark_repetitions");
    });
    std::vector<char*> args;
    args.push_back(argv[0]);
    if (!repeated) {
        args.push_back(repetitions);
        args.push_back(aggregatesOnly);
    }
    for (int i = 1; i < argc; ++i) {
        args.push_back(argv[i]);
    }
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double small = reporter.Time("BM_Cut512SmallFrames");
    const double large = reporter.Time("BM_Cut8LargeFrames");
    if (reporter.Failed() || small <= 0.0 || large <= 0.0) {
        std::printf("ratio small/large = n/a\n");
        return 1;
    }
    const double split = reporter.Time("BM_Cut512SmallFramesIn256ByteReceives");
    std::printf("ratio small/large = %.2f (per-frame cost; 64 times as many frames)\n",
                small / large);
    if (split <= 0.0) {
        std::printf("ratio one receive/eight receives = n/a (limit %.1f)\n", kRatioLimit);
        return 1;
    }
    const double ratio = small / split;
    std::printf("ratio one receive/eight receives = %.2f (limit %.1f)\n", ratio, kRatioLimit);
    return ratio > kRatioLimit ? 1 : 0;
}
