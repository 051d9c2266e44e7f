#!/usr/bin/env bash
# Counts the system calls of the hub program while 2000 frames go from an application to one
# simulated unit and back (strace -c over all the hub's processes' threads), on a desktop of its
# own (Xvfb), the way a user runs it. Everything runs in a private network namespace on loopback.
#   tests/bench/strace_relay.sh BUILD_DIR [TSHB_PROGRAM]
# Prints the resident memory of the hub and of its window process after them.
# Needs root (unshare), strace, Xvfb and python3.
set -eu
build="${1:?build directory}"
program="$(realpath "${2:-$build/bin/tshb}")"
build="$(realpath "$build")"
if [ "${TSHB_IN_NS:-}" != 1 ]; then
  exec unshare -n env TSHB_IN_NS=1 "$0" "$@"
fi
ip link set lo up
dir="$(mktemp -d /tmp/tshb-strace.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/config/tshb" "$dir/work" "$dir/run"
chmod 700 "$dir/run"
printf 'REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB]\r\n"RU0"="127.0.200.10"\r\n' \
  >"$dir/config/tshb/user.reg"
exec 9<> <(:)
Xvfb -displayfd 9 -nolisten tcp -screen 0 1024x768x24 >/dev/null 2>&1 &
pids+=($!)
read -r -t 10 display <&9
"$build/bin/ru-sim" --unit 127.0.200.10:8888:0 --echo >/dev/null 2>&1 &
pids+=($!)
(cd "$dir/work" && exec env -i HOME="$dir" XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$dir/run" \
  PATH="$PATH" DISPLAY=":$display" "$program" >"$dir/stdout" 2>"$dir/stderr") &
hub=$!
pids+=($hub)
sleep 2
strace -c -f -p "$hub" -o "$dir/strace" &
tracer=$!
sleep 0.5
python3 - <<'PY' || { cat "$dir/stderr" >&2; exit 1; }
import socket, time
s = socket.create_connection(("127.0.0.1", 3000), timeout=5)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
time.sleep(0.5)
frame = bytes([0x02, 0x00, 0x41, 0x03])
echo = bytes([0x02, 0x00, 0x1B, 0x04]) + frame + bytes([0x03])
for i in range(2000):
    s.sendall(frame)
    got = b""
    while not got.endswith(echo):
        chunk = s.recv(64)
        if not chunk:
            raise SystemExit("the hub closed the connection")
        got += chunk
s.close()
PY
kill -INT "$tracer" 2>/dev/null || { cat "$dir/stderr" >&2; exit 1; }
wait "$tracer" 2>/dev/null || true
echo "2000 round trips through $program with DISPLAY=:$display:"
echo "hub VmRSS: $(awk '/^VmRSS/{print $2, $3}' /proc/$hub/status)"
for child in $(cat /proc/$hub/task/*/children 2>/dev/null); do
  echo "its window ($(cat /proc/$child/comm)) VmRSS: $(awk '/^VmRSS/{print $2, $3}' /proc/$child/status)"
done
head -n 20 "$dir/strace"
