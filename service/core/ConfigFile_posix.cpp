#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ConfigFile.h"

namespace rd::service {
namespace {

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

std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, std::string& text) {
  char chunk[8192];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string Directory(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether users beside the file's owner may read it: the other read bit, or
// the group read bit for a group other than the owner's own (its primary
// group, with no other member listed).
bool OthersMayRead(const struct stat& st) {
  if ((st.st_mode & S_IROTH) != 0) return true;
  if ((st.st_mode & S_IRGRP) == 0) return false;
  std::vector<char> user_text(16384);
  passwd user{};
  passwd* owner = nullptr;
  if (getpwuid_r(st.st_uid, &user, user_text.data(), user_text.size(), &owner) != 0 ||
      owner == nullptr || owner->pw_gid != st.st_gid) {
    return true;
  }
  std::vector<char> group_text(16384);
  group entry{};
  group* found = nullptr;
  if (getgrgid_r(st.st_gid, &entry, group_text.data(), group_text.size(), &found) != 0 ||
      found == nullptr) {
    return true;
  }
  for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (std::strcmp(*member, owner->pw_name) != 0) return true;
  }
  return false;
}

}  // namespace

std::string ConfigFileExposure(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !OthersMayRead(st)) return {};
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "the configuration " + path + " holds the token and others may read it (mode " + mode +
         "): make it readable by the service's user only (chmod 600)";
}

bool SaveConfigValue(const std::string& given, const std::string& key,
                     const nlohmann::ordered_json& value, std::string& error) {
  const std::string prefix = "not saved to " + given + ": ";
  // A link keeps pointing at the file: the file it names is replaced.
  char* real = realpath(given.c_str(), nullptr);
  if (real == nullptr) {
    error = prefix + Reason("cannot find the file");
    return false;
  }
  const std::string path(real);
  std::free(real);
  // Opened without waiting (a FIFO put in its place would hold the save,
  // and the allowed-sites lock, for good); a regular file only.
  Fd in(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat old {};
  if (in.get() < 0 || fstat(in.get(), &old) != 0) {
    error = prefix + Reason("cannot open the file");
    return false;
  }
  if (!S_ISREG(old.st_mode)) {
    error = prefix + "not a regular file";
    return false;
  }
  std::string text;
  if (!ReadAll(in.get(), text)) {
    error = prefix + Reason("cannot read the file");
    return false;
  }
  auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    error = prefix + "the file is no longer a JSON object";
    return false;
  }
  doc[key] = value;
  const std::string next = doc.dump(2) + "\n";

  // A name of its own, made here and now (O_EXCL, mode 0600): nothing put
  // in the way beforehand, a link, a FIFO or a file others may read, is
  // ever opened.
  std::string temporary = path + ".new.XXXXXX";
  Fd fd(mkostemp(temporary.data(), O_CLOEXEC));
  auto fail = [&](const std::string& what) {
    error = prefix + Reason(what);
    if (fd.get() >= 0) unlink(temporary.c_str());
    return false;
  };
  if (fd.get() < 0) return fail("cannot create " + path + ".new.*");
  if (fchmod(fd.get(), old.st_mode & 07777) != 0) return fail("cannot keep the file's mode");
  if ((old.st_uid != geteuid() || old.st_gid != getegid()) &&
      fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
    return fail("cannot keep the file's owner");
  }
  if (!WriteAll(fd.get(), next)) return fail("cannot write " + temporary);
  if (fsync(fd.get()) != 0) return fail("cannot flush " + temporary);
  if (!fd.Close()) {
    error = prefix + Reason("cannot close " + temporary);
    unlink(temporary.c_str());
    return false;
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    error = prefix + Reason("cannot replace the file");
    unlink(temporary.c_str());
    return false;
  }
  // The rename itself reaches the disk with the directory.
  Fd dir(open(Directory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) fsync(dir.get());
  return true;
}

}  // namespace rd::service
