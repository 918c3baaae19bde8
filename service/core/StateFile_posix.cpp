#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "StateFile.h"

namespace rd::service {
namespace {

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

std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::optional<std::string> ReadStateFile(const std::string& path, std::size_t max, bool& absent,
                                         std::string& error) {
  absent = false;
  Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
    absent = errno == ENOENT;
    error = Reason("cannot open " + path);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > max) {
    error = path + ": not a regular file of " + std::to_string(max) + " bytes at most";
    return std::nullopt;
  }
  std::string text(max + 1, '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = Reason("cannot read " + path);
      return std::nullopt;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > max) {
    error = path + ": more than " + std::to_string(max) + " bytes";
    return std::nullopt;
  }
  text.resize(done);
  return text;
}

bool WriteStateFile(const std::string& path, const std::string& text, std::string& error) {
  std::string temporary = path + ".new.XXXXXX";
  Fd fd(mkostemp(temporary.data(), O_CLOEXEC));
  auto fail = [&](const std::string& what) {
    error = Reason(what);
    if (fd.get() >= 0) unlink(temporary.c_str());
    return false;
  };
  if (fd.get() < 0) return fail("cannot create " + path + ".new.*");
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot write " + temporary);
    done += static_cast<std::size_t>(n);
  }
  if (fsync(fd.get()) != 0) return fail("cannot flush " + temporary);
  if (!fd.Close() || rename(temporary.c_str(), path.c_str()) != 0) {
    error = Reason("cannot replace " + path);
    unlink(temporary.c_str());
    return false;
  }
  const auto slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : path.substr(0, slash);
  Fd dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) fsync(dir.get());
  return true;
}

}  // namespace rd::service
