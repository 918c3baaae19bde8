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
version=$(sed -nE 's/^project\(RaroreDoziri VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
stage=$root/build/client-js  # the package as packed: the sources and the types made here
out=$root/build/packages
cd "$kit" || exit 1
same_version() {
  local package
  package=$(node -p 'require("./package.json").version')
  [ "$package" = "$version" ] || { echo "clients/js/package.json has $package, the project $version"; return 1; }
}
run "the package's version is the project's ($version)" same_version
run "lint of $openapi (redocly.yaml)" quiet "$bin_here/redocly" lint "$root/$openapi" --format=stylish
stage_package() {
  rm -rf "$stage" && mkdir -p "$stage/test" &&
    cp package.json raroredoziri.js raroredoziri.mjs raroredoziri.d.ts tsconfig.json "$stage/" &&
    cp test/typed_example.ts "$stage/test/" &&
    "$bin_here/openapi-typescript" "$root/$openapi" -o "$stage/openapi.d.ts" --silent
}
run "types made from the description (openapi-typescript)" quiet stage_package
run "types checked: tsc --noEmit over a typed example" quiet "$root/$kit/$bin_here/tsc" -p "$stage"
run "client tests (node --test)" quiet node --test test/
pack() {
  mkdir -p "$out" && (cd "$stage" && npm pack --silent --pack-destination "$out" >/dev/null) &&
    test -f "$out/raroredoziri-$version.tgz" &&
    # Nothing but the client, its types, the manifest: no runtime dependency.
    [ "$(tar -tzf "$out/raroredoziri-$version.tgz" | sort | tr '\n' ' ')" = \
      "package/openapi.d.ts package/package.json package/raroredoziri.d.ts package/raroredoziri.js package/raroredoziri.mjs " ] &&
    [ "$(node -p 'Object.keys(require("./package.json").dependencies || {}).length')" = 0 ]
}
run "npm pack: build/packages/raroredoziri-$version.tgz" quiet pack
exit "$failed"
