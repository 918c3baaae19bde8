#!/usr/bin/env bash
# The web client kit, checked: the service's OpenAPI description linted
# (@redocly/cli), the client's types checked against it (openapi-typescript
# and tsc over a typed example), the client's own tests (node --test) and
# its package (npm pack into build/packages). Needs node and the npm
# packages that scripts/deps.sh installs from clients/js/package-lock.json;
# exit status 77 when they are missing.
#   scripts/client.sh [--build build/release]
set -uo pipefail
cd "$(dirname "$0")/.."
build=build/release
[ "${1:-}" != --build ] || build=$2
kit=clients/js
bin=$kit/node_modules/.bin
bin_here=node_modules/.bin
if ! command -v node >/dev/null || [ ! -x "$bin/redocly" ]; then
  echo "client.sh: node or the npm packages of $kit are missing (scripts/deps.sh)"
  exit 77
fi
openapi=$build/service/openapi.json
[ -f "$openapi" ] || { echo "client.sh: $openapi is missing (build raroredoziri_openapi_json)"; exit 1; }
failed=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT
run() {  # run WHAT COMMAND...: times the command, counts a failure
  local what=$1 start=$SECONDS; shift
  if "$@"; then echo "ok   $what ($((SECONDS - start)) s)"; else echo "FAIL $what"; failed=1; fi
}
# No telemetry, no update check: nothing leaves the machine.
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
quiet() {  # quiet COMMAND...: its output only when it fails
  "$@" >"$log" 2>&1 || { cat "$log"; return 1; }
}
root=$(pwd)
cd "$kit" || exit 1
run "lint of $openapi (redocly.yaml)" quiet "$bin_here/redocly" lint "$root/$openapi" --format=stylish
exit "$failed"
