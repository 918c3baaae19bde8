// The result codes the Scale methods answer with.
#pragma once

#include <cstdint>

namespace rd {

inline constexpr std::int32_t kResultDone = 0;
inline constexpr std::int32_t kResultNoConnection = 1;
inline constexpr std::int32_t kResultNoReply = 2;
inline constexpr std::int32_t kResultLegacy = 4;
inline constexpr std::int32_t kResultRefused = 5;

}  // namespace rd
