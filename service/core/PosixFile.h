// What the POSIX file code of the service shares (ConfigFile_posix.cpp,
// StateFile_posix.cpp): a descriptor that closes itself, reads and writes
// that finish, and a file replaced atomically. POSIX builds only.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace rd::service::posix {

// Closes the descriptor it holds.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

inline std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

inline bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads to the end, or to `max` + 1 bytes (so that the caller sees "too
// long" without reading a huge file whole).
inline bool ReadAll(int fd, std::string& text, std::size_t max) {
  char chunk[8192];
  while (text.size() <= max) {
    const std::size_t want = std::min(sizeof chunk, max + 1 - text.size());
    const ssize_t n = read(fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

inline std::string Directory(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Replaces `path` with `text`: a file of a new name made for it alone
// (PATH.new.XXXXXX, O_EXCL, mode 0600: nothing put in the way beforehand, a
// link, a FIFO or a file others may read, is ever opened), `prepare` run on
// it (false with errno set stops), written, flushed, renamed over the old
// one, and the directory flushed. False with the reason, the old file as it
// was.
inline bool ReplaceFile(const std::string& path, const std::string& text,
                        const std::function<bool(int fd, std::string& what)>& prepare,
                        std::string& error) {
  std::string temporary = path + ".new.XXXXXX";
  Fd fd(mkostemp(temporary.data(), O_CLOEXEC));
  auto fail = [&](const std::string& what) {
    error = Reason(what);
    if (fd.get() >= 0) unlink(temporary.c_str());
    return false;
  };
  if (fd.get() < 0) return fail("cannot create " + path + ".new.*");
  std::string what;
  if (prepare && !prepare(fd.get(), what)) return fail(what);
  if (!WriteAll(fd.get(), text)) return fail("cannot write " + temporary);
  if (fsync(fd.get()) != 0) return fail("cannot flush " + temporary);
  if (!fd.Close()) {
    error = Reason("cannot close " + temporary);
    unlink(temporary.c_str());
    return false;
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    error = Reason("cannot replace " + path);
    unlink(temporary.c_str());
    return false;
  }
  // The rename itself reaches the disk with the directory.
  Fd dir(open(Directory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) fsync(dir.get());
  return true;
}

}  // namespace rd::service::posix
