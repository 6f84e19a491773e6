#!/usr/bin/env bash
# Usage: check_exports.sh LIBRARY HEADER EXPECTED DUMP-COMMAND...
# Passes when the library exports exactly the names in EXPECTED and every one of
# them is a function declared in HEADER.
set -euo pipefail
lib=$1 header=$2 expected=$3; shift 3
if [[ "$lib" == *.dll ]]; then
  # objdump -p prints the export table as "[ n] name" lines after "[Ordinal/Name Pointer] Table".
  actual=$("$@" "$lib" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' \
           | sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort)
else
  actual=$("$@" "$lib" | awk '$2 ~ /^[TtWwiD]$/ {print $3}' | grep -v '^LIBTZ9' | sort)
fi
want=$(grep -v '^[[:space:]]*#' "$expected" | sed '/^[[:space:]]*$/d' | sort)
status=0
for name in $want; do
  grep -Eq "\\b${name}[[:space:]]*\\(" "$header" || { echo "not declared in the header: $name"; status=1; }
done
if [ "$actual" != "$want" ]; then
  echo "export list differs (< exported, > expected):"
  diff <(echo "$actual") <(echo "$want") || true
  status=1
fi
declared=$(grep -cE '^TZ9_API ' "$header")
if [ "$declared" -ne 63 ]; then echo "the header declares $declared functions, not 63"; status=1; fi
[ $status -eq 0 ] && echo "exports match: $(echo "$want" | wc -w) functions"
exit $status
