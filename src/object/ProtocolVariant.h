// The protocol variant a Scale object speaks on the serial line, read from
// its ProtocolKind text ("2", "New"; anything else before a probe found it).
#pragma once

#include <string_view>

#include "raroredoziri/Scale.h"

namespace rd {

enum class ProtocolVariant { kUnknown, kLegacy, kFramed };

inline ProtocolVariant VariantOf(std::string_view kind) {
  if (kind == kProtocolLegacy) return ProtocolVariant::kLegacy;
  if (kind == kProtocolFramed) return ProtocolVariant::kFramed;
  return ProtocolVariant::kUnknown;
}

}  // namespace rd
