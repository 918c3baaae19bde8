/*
 * A pseudo-terminal pair in raw mode stands in for a serial device. Only the master descriptor is
 * kept, and the slave path is handed to the code under test. Write pushes bytes until all are out
 * or a write fails. Read passes a poll-then-read step to ReadWithin: the step returns -1 on
 * timeout, error or end of file, 0 after a short sleep when there is nothing to read, or else the
 * byte count. SeesSlaveClosed waits for the hangup that follows the last slave close.
 */
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "transport/pty_pair.h"
#include "transport/transport_test_util.h"

namespace rd::test {

PtyPair::PtyPair() {
  int master = -1;
  int slave = -1;
  char name[256] = {};
  // If openpty fails, the constructor returns before setting master_ or slave_path_.
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
  termios tio{};
  ::tcgetattr(master, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(master, TCSANOW, &tio);
  // Only the library holds the slave open: it alone decides when the line
  // is closed.
  ::close(slave);
  master_ = master;
  slave_path_ = name;
}

PtyPair::~PtyPair() { CloseMaster(); }

void PtyPair::Write(const Bytes& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(master_, data.data() + done, data.size() - done);
    // Writing stops at the first zero or failed write, and the remaining bytes are not sent.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

Bytes PtyPair::Read(std::size_t count, int timeout_ms) {
  return test::ReadWithin(count, timeout_ms,
                          [this](std::uint8_t* data, std::size_t size, int left) {
                            pollfd p{master_, POLLIN, 0};
                            if (::poll(&p, 1, left) <= 0) return -1L;
                            if ((p.revents & POLLIN) == 0) {
                              // No reader on the slave side yet: wait a little rather than spin.
                              ::usleep(5000);
                              return 0L;
                            }
                            const ssize_t n = ::read(master_, data, size);
                            return n > 0 ? static_cast<long>(n) : -1L;
                          });
}

bool PtyPair::SeesSlaveClosed(int timeout_ms) {
  // With no events requested, poll still reports POLLHUP, so this waits only for a hangup or an
  // error.
  pollfd p{master_, 0, 0};
  return ::poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLHUP) != 0;
}

void PtyPair::CloseMaster() {
  if (master_ >= 0) ::close(master_);
  // Reset to -1 so that a second call, or the destructor, does not close the descriptor again.
  master_ = -1;
}

}  // namespace rd::test
