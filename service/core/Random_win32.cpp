/*
 * Fills a buffer from the system's preferred random generator in one call; sizes beyond ULONG and
 * any nonzero status throw runtime_error.
 */
#include <windows.h>
// after windows.h
#include <bcrypt.h>

#include <limits>
#include <stdexcept>

#include "Tickets.h"

namespace rd::service {

void SecureRandom(unsigned char* out, std::size_t size) {
  if (size > std::numeric_limits<ULONG>::max() ||
      BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG) !=
          0) {
    throw std::runtime_error("BCryptGenRandom failed");
  }
}

}  // namespace rd::service
