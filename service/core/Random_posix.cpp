/*
 * Fills a buffer with kernel random bytes, calling getrandom until every byte is filled and
 * retrying calls interrupted by a signal.
 */
#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

#include "Tickets.h"

namespace rd::service {

void SecureRandom(unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = getrandom(out + done, size - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error("getrandom failed");
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace rd::service
