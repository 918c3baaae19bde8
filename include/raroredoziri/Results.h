// The result codes the Scale methods answer with.
#pragma once

#include <cstdint>

namespace rd {

inline constexpr std::int32_t kResultDone = 0;
inline constexpr std::int32_t kResultNoConnection = 1;
inline constexpr std::int32_t kResultNoReply = 2;
inline constexpr std::int32_t kResultLegacy = 4;
inline constexpr std::int32_t kResultRefused = 5;

// What a result code means, in full and as a brief word for a line per scale.
struct ResultInfo {
  std::int32_t code;
  const char* meaning;
  const char* brief;
};
inline constexpr ResultInfo kResults[] = {
    {kResultDone, "done", "done"},
    {kResultNoConnection, "no usable connection", "no connection"},
    {kResultNoReply, "no complete reply", "no complete reply"},
    {kResultLegacy, "not available with the legacy protocol",
     "not available with the legacy protocol"},
    {kResultRefused, "refused by the scale", "refused"},
};

// The entry of a result code, or nullptr.
constexpr const ResultInfo* FindResult(std::int32_t code) {
  for (const ResultInfo& result : kResults) {
    if (result.code == code) return &result;
  }
  return nullptr;
}

// The meaning of a result code ("done", "no usable connection", ...).
constexpr const char* ResultMeaning(std::int32_t code) {
  const ResultInfo* result = FindResult(code);
  return result != nullptr ? result->meaning : "unknown result";
}

}  // namespace rd
