#!/usr/bin/env bash
# Checks the main job's log (the output of scripts/demo.sh): no error answer
# anywhere, and the answers the demo expects from the scale service. Exits 1
# naming each thing that is wrong.
#   bash scripts/demo_check.sh build/demo.log
set -uo pipefail
log=${1:?usage: demo_check.sh LOG}
[ -r "$log" ] || { echo "demo_check: cannot read $log" >&2; exit 1; }
wrong=0
if grep -niE '"error"|\berror\b|failed|missing' "$log" >&2; then
  echo "demo_check: $log holds the errors above" >&2
  wrong=1
fi
# expect WHAT REGEX: a line of the log matches the extended regular expression.
expect() {
  grep -Eq -- "$2" "$log" || { echo "demo_check: $log lacks $1 (/$2/)" >&2; wrong=1; }
}
for scale in counter framed legacy; do
  expect "a reading of $scale" "^\{\"scale\":\"$scale\",\"state\":\"connected\",.*\"result\":0,\"meaning\":\"done\""
done
expect "SetGoods done" '^\{"scale":"counter","command":"SetGoods","result":0,"meaning":"done","sent":\{"Goods":"Bread"\}\}$'
expect "SetLock done" '^\{"scale":"counter","command":"SetLock","result":0,"meaning":"done","sent":\{"Lock1":1,'
expect "the end" '^Done\.$'
exit "$wrong"
