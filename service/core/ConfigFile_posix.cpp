#include <grp.h>
#include <pwd.h>

#include <cstdio>
#include <vector>

#include "ConfigFile.h"
#include "PosixFile.h"

namespace rd::service {
namespace {

using posix::Fd;
using posix::Reason;

// Far beyond any real configuration: a file this large is not one.
constexpr std::size_t kMaxConfigBytes = 64u << 20;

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
  if (!posix::ReadAll(in.get(), text, kMaxConfigBytes) || text.size() > kMaxConfigBytes) {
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

  const auto keep_mode_and_owner = [&old](int fd, std::string& what) {
    if (fchmod(fd, old.st_mode & 07777) != 0) {
      what = "cannot keep the file's mode";
      return false;
    }
    if ((old.st_uid != geteuid() || old.st_gid != getegid()) &&
        fchown(fd, old.st_uid, old.st_gid) != 0) {
      what = "cannot keep the file's owner";
      return false;
    }
    return true;
  };
  if (!posix::ReplaceFile(path, next, keep_mode_and_owner, error)) {
    error = prefix + error;
    return false;
  }
  return true;
}

}  // namespace rd::service
