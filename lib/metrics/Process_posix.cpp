// The process figures from /proc (Linux).
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Metrics.h"

namespace rd::metrics {
namespace {

std::optional<double> BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    // /proc/stat holds one key per line. After a key that does not match, ignore skips the rest of
    // that line.
    if (key == "btime" && in >> value) return value;
    in.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

std::optional<double> OpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  // The opendir above holds a descriptor of its own, and that descriptor is listed in the
  // directory, so it is subtracted. The entries "." and ".." are skipped by the leading-dot test.
  return count - 1;  // the directory's own descriptor
}

}  // namespace

ProcessFigures ReadProcess() {
  ProcessFigures p;
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (std::getline(in, line)) {
    // After the command name in parentheses (which may hold spaces): field 3 on.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
    // The fields read are 14 utime and 15 stime (clock ticks), 22 start time (ticks since boot),
    // 23 vsize (bytes) and 24 rss (pages).
    for (int i = 3; i <= 24 && rest >> field; ++i) {
      const double v = std::strtod(field.c_str(), nullptr);
      if (i == 14) utime = v;
      if (i == 15) stime = v;
      if (i == 22) start = v;
      if (i == 23) vsize = v;
      if (i == 24) rss = v;
    }
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    if (ticks > 0) {
      p.cpu_seconds = (utime + stime) / ticks;
      // btime 1000 with a start of 500 ticks at 100 ticks per second gives 1005.
      if (const auto boot = BootTime()) p.start_time_seconds = *boot + start / ticks;
    }
    p.virtual_bytes = vsize;
    p.resident_bytes = rss * page;
  }
  p.open_fds = OpenFds();
  rlimit limit{};
  // An unlimited limit leaves max_fds unset, so no family is written for it.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    p.max_fds = static_cast<double>(limit.rlim_cur);
  }
  return p;
}

const char* Platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux";
#endif
}

}  // namespace rd::metrics
