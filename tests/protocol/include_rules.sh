#!/bin/sh
# The driver's layers include downwards only: src/protocol knows frames,
# requests and reply layouts and nothing of the Scale object; src/transport
# knows neither. Fails, naming the lines, when a file there includes
# src/object (or src/protocol from src/transport) or a public header that
# declares TScale.
#   include_rules.sh SOURCE_ROOT
set -u
root=${1:?usage: include_rules.sh SOURCE_ROOT}
object_headers='raroredoziri/(Scale|ScaleLink|WeightState|Members)\.h'

# Prints the offending include lines under $1 (a source root).
offences() {
  grep -HnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"]((object/)|${object_headers})" \
    "$1"/src/protocol/* "$1"/src/transport/* 2>/dev/null
  grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]protocol/' \
    "$1"/src/transport/* 2>/dev/null
}

# The check must be able to fail: a planted include is found.
planted=$(mktemp -d) || exit 1
trap 'rm -rf "$planted"' EXIT
mkdir -p "$planted/src/protocol" "$planted/src/transport"
echo '#include "raroredoziri/Scale.h"' > "$planted/src/protocol/a.cpp"
echo '#include "protocol/Exchange.h"' > "$planted/src/transport/b.h"
if [ "$(offences "$planted" | wc -l)" -ne 2 ]; then
  echo "include_rules.sh: the planted includes were not all found" >&2
  exit 1
fi

found=$(offences "$root")
if [ -n "$found" ]; then
  echo "Includes against the layering (protocol and transport must not include the object):" >&2
  echo "$found" >&2
  exit 1
fi
echo "include rules hold"
