#!/usr/bin/env bash
# The manual pages: each formats without a warning and names every option its program's --help
# lists. Usage: man_pages_check.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src="$1"
bin="$2"
command -v groff >/dev/null || { echo "groff is not installed: skipped"; exit 77; }
status=0
for program in tshb ru-sim; do
  page="$src/docs/man/$program.1"
  warnings="$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$page" 2>&1 || true)"
  if [ -n "$warnings" ]; then
    echo "$page: $warnings"
    status=1
  fi
  text="$(LC_ALL=C.UTF-8 groff -man -Tutf8 -P-cbou "$page" 2>/dev/null | tr -d '\255' | sed 's/‐/-/g')"
  for option in $("$bin/$program" --help | grep -oE -- '--[a-z0-9][a-z0-9-]*' | sort -u); do
    if ! grep -qF -- "$option" <<<"$text"; then
      echo "$page: option $option of $program --help is missing"
      status=1
    fi
  done
done
[ "$status" -eq 0 ] && echo "manual pages: no warnings, every option named"
exit "$status"
