#!/usr/bin/env bash
# dist/prometheus: the scrape configuration and the alert rules pass promtool's checks, and the
# rules' unit tests pass. Skips (77) where promtool is not installed.
set -u
dir="$1/dist/prometheus"
promtool=/usr/bin/promtool
if [ ! -x "$promtool" ]; then
  echo "promtool is not installed (scripts/common.sh installs it)"
  exit 77
fi
cd "$dir" || exit 1
"$promtool" check config prometheus.yml || exit 1
"$promtool" check rules tshb_alerts.yml || exit 1
"$promtool" test rules tshb_alerts_test.yml || exit 1
