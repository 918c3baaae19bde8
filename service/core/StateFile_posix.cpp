/*
 * Reads and replaces the state file with the helpers of PosixFile.h. The read checks the opened
 * descriptor rather than the path, and the write is left whole to posix::ReplaceFile.
 */
#include "PosixFile.h"
#include "StateFile.h"

namespace rd::service {

using posix::Fd;
using posix::Reason;

std::optional<std::string> ReadStateFile(const std::string& path, std::size_t max, bool& absent,
                                         std::string& error) {
  absent = false;
  // O_NONBLOCK keeps the open from hanging on a FIFO placed at the path, and O_NOFOLLOW refuses a
  // symbolic link in its place.
  Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
    // errno comes from whichever of open or fstat failed; only ENOENT marks the file as absent.
    absent = errno == ENOENT;
    error = Reason("cannot open " + path);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > max) {
    error = path + ": not a regular file of " + std::to_string(max) + " bytes at most";
    return std::nullopt;
  }
  std::string text;
  if (!posix::ReadAll(fd.get(), text, max)) {
    error = Reason("cannot read " + path);
    return std::nullopt;
  }
  if (text.size() > max) {
    error = path + ": more than " + std::to_string(max) + " bytes";
    return std::nullopt;
  }
  return text;
}

bool WriteStateFile(const std::string& path, const std::string& text, std::string& error) {
  return posix::ReplaceFile(path, text, nullptr, error);
}

}  // namespace rd::service
