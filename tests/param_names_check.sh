#!/usr/bin/env bash
# Every case of a parameterised test has a name of its own and prints its parameter readably, so
# a failing case says which it was: no case is known only by its number, and none prints as a
# dump of its bytes. Arguments: the test programs.
set -u
status=0
listed=0
for program in "$@"; do
  if [ ! -e "$program" ]; then
    echo "$(basename "$program"): not built, not listed"
    continue
  fi
  listed=$((listed + 1))
  if ! listing="$(timeout 60 "$program" --gtest_list_tests 2>&1)"; then
    echo "$(basename "$program"): cannot list its tests"
    status=1
    continue
  fi
  suite=""
  while IFS= read -r line; do
    if [[ "$line" != " "* ]]; then
      suite="${line%%  #*}"
      continue
    fi
    test="${line#  }"
    name="${test%%  #*}"
    if [[ "$name" =~ /[0-9]+$ ]]; then
      echo "$(basename "$program"): $suite$name: a case known only by its number"
      status=1
    fi
    if [[ "$test" =~ GetParam\(\)\ =\ [0-9]+-byte\ object ]]; then
      echo "$(basename "$program"): $suite$name: its parameter prints as bytes"
      status=1
    fi
  done <<<"$listing"
done
[ "$status" -eq 0 ] && echo "parameterised cases: $listed programs, every case named and printable"
exit "$status"
