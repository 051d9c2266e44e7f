#!/usr/bin/env bash
# Where a round trip through the relay waits. Runs build/bin/bench_relay in a private network,
# records the scheduler (perf sched) for one second of its round-trip blocks, ends the benchmark
# once it has printed its round-trip figures (SIGINT, which it cleans up after), and prints for
# the hub and for HAProxy:
# - the time between the relay's hand-offs: from the answer reaching the application to the next
#   frame reaching the unit, and from there to the answer reaching the application;
# - the hub's forward leg hop by hop: application -> session thread -> UI thread -> unit link;
# - for each relay thread, how often it was woken, how long it then waited for a CPU, and how
#   often its waker ran on another CPU.
# A hop is counted only where the next thread was asleep (a wake-up event); one that was still
# running picks the bytes up without one. The figures are from one second of a loaded machine:
# compare the hub with HAProxy from the same run.
#
# A developer's tool, not run by scripts/bench. Needs root and perf (Debian's linux-perf).
# Usage: tests/bench/trace_relay_wakeups.sh [build folder]
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
bench="$build/bin/bench_relay"
if ! command -v perf >/dev/null; then
  echo "needs perf: apt-get install linux-perf" >&2
  exit 1
fi
if [ ! -x "$bench" ]; then
  echo "needs $bench: cmake --build $build --target bench_relay" >&2
  exit 1
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root (network namespaces, perf sched)" >&2
  exit 1
fi

work="$(mktemp -d)"
runner=""
cleanup() {
  if [ -n "$runner" ] && kill -0 "$runner" 2>/dev/null; then
    kill -INT "$runner" 2>/dev/null || true
    wait "$runner" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# unshare and sh both exec, so $runner is the benchmark's own pid: its main thread is the
# application, its other threads the simulated units. ($0 is expanded by the inner sh.)
# shellcheck disable=SC2016
unshare -n sh -c 'ip link set lo up; exec "$0"' "$bench" >"$work/bench.txt" 2>&1 &
runner=$!
hub=""
proxy=""
for _ in $(seq 1 300); do
  hub="$(pgrep -P "$runner" -x tshb || true)"
  proxy="$(pgrep -P "$runner" -x haproxy || true)"
  [ -n "$hub" ] && [ -n "$proxy" ] && break
  grep -q "skipped the comparison with HAProxy" "$work/bench.txt" 2>/dev/null && [ -n "$hub" ] && break
  kill -0 "$runner" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$hub" ]; then
  echo "the benchmark started no hub:" >&2
  cat "$work/bench.txt" >&2
  exit 1
fi
[ -n "$proxy" ] || echo "no HAProxy in this run (apt-get install haproxy): the hub alone"
# Past the warm-up, into the measured blocks.
sleep 0.3
perf sched record -a -o "$work/sched.data" -- sleep 1 >"$work/record.txt" 2>&1
echo "machine: $(uptime)"
app="$runner"
# The round-trip figures first (at most a minute), then the rest of the benchmark is not needed.
for _ in $(seq 1 600); do
  grep -qE "^rtt_added_by_hub_p99|FAILED" "$work/bench.txt" && break
  kill -0 "$runner" 2>/dev/null || break
  sleep 0.1
done
kill -INT "$runner" 2>/dev/null || true
wait "$runner" 2>/dev/null || true
runner=""

pids="$app,$hub"
[ -n "$proxy" ] && pids="$pids,$proxy"
perf sched timehist -i "$work/sched.data" -w --pid "$pids" >"$work/timehist.txt" 2>/dev/null

# One line per measured hop or wake-up: "<what>\t<microseconds>", summed up below.
awk -v app="$app" -v hub="$hub" -v proxy="${proxy:-0}" '
function tid(field) { sub(/^[^[]*\[/, "", field); sub(/[]\/].*$/, "", field); return field }
function pid(field) { if (field !~ /\//) return tid(field); sub(/^.*\//, "", field); sub(/\].*$/, "", field); return field }
/awakened:/ {
  n++; t[n] = $1; cpu[n] = $2; waker[n] = tid($3); wakee[n] = tid($5); owner[tid($5)] = pid($5)
  count[waker[n] "," wakee[n]]++
  next
}
NF >= 6 && $4 ~ /^[0-9.]+$/ {
  k = tid($3); runs[k]++; out[k, runs[k]] = $1; ran[k, runs[k]] = $2; delay[k, runs[k]] = $5
}
function busiest(from, inpid, except,   key, best, most, parts) {
  most = 0; best = ""
  for (key in count) {
    split(key, parts, ",")
    if (parts[1] == from && owner[parts[2]] == inpid && parts[2] != except && count[key] > most) {
      most = count[key]; best = parts[2]
    }
  }
  return best
}
function hops(relay1, relay2, unit, label,   i, last, lastT) {
  last = ""
  for (i = 1; i <= n; i++) {
    if ((waker[i] != relay1 && waker[i] != relay2) || (wakee[i] != unit && wakee[i] != app)) continue
    if (last == app && wakee[i] == unit)
      printf "%s: answer at the application -> next frame at the unit\t%.0f\n", label, (t[i] - lastT) * 1e6
    if (last == unit && wakee[i] == app)
      printf "%s: frame at the unit -> answer at the application\t%.0f\n", label, (t[i] - lastT) * 1e6
    last = wakee[i]; lastT = t[i]
  }
}
function wakeups(thread, label,   i, j, cross) {
  j = 1
  for (i = 1; i <= n; i++) {
    if (wakee[i] != thread) continue
    while (j <= runs[thread] && out[thread, j] < t[i]) j++
    if (j > runs[thread]) break
    printf "%s: woken, waited for a CPU\t%.0f\n", label, delay[thread, j] * 1000
    printf "%s: woken from another CPU (1) or its own (0)\t%d\n", label, ran[thread, j] != cpu[i]
  }
}
END {
  session = busiest(app, hub, "")
  hubUnit = busiest(hub, app, app)
  hops(hub, session, hubUnit, "hub")
  for (i = 1; i + 2 <= n; i++)
    if (waker[i] == app && wakee[i] == session && waker[i+1] == session && wakee[i+1] == hub &&
        waker[i+2] == hub && wakee[i+2] == hubUnit) {
      printf "hub forward: application sends -> session thread hands to the UI thread\t%.0f\n", (t[i+1] - t[i]) * 1e6
      printf "hub forward: session thread hands over -> UI thread writes the unit link\t%.0f\n", (t[i+2] - t[i+1]) * 1e6
    }
  wakeups(session, "hub session thread " session)
  wakeups(hub, "hub UI thread " hub)
  if (proxy != 0) {
    proxyUnit = busiest(proxy, app, app)
    hops(proxy, proxy, proxyUnit, "haproxy")
    wakeups(proxy, "haproxy thread " proxy)
  }
}' "$work/timehist.txt" >"$work/hops.txt"

# count, median and 90th percentile (nearest rank) of each kind of line; a mean for the 0/1 lines.
cut -f1 "$work/hops.txt" | awk '!seen[$0]++' | while IFS= read -r what; do
  awk -F'\t' -v what="$what" '$1 == what { print $2 }' "$work/hops.txt" | sort -n | awk -v what="$what" '
    { v[NR] = $1; sum += $1 }
    END {
      if (NR == 0) exit
      if (what ~ /another CPU/) { printf "%-80s %5d times, %3.0f %%\n", what, NR, 100 * sum / NR; exit }
      m = int(0.5 * NR + 0.999); p = int(0.9 * NR + 0.999)
      printf "%-80s %5d times, median %4d us, p90 %5d us\n", what, NR, v[m], v[p]
    }'
done
grep -E "^rtt_(hub|haproxy|direct)_(median|p99)|over_haproxy" "$work/bench.txt" || true
