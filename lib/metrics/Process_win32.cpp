// The process figures from the Win32 API.
#include <windows.h>
// After windows.h.
#include <psapi.h>

#include "Metrics.h"

namespace rd::metrics {
namespace {

// 100 ns units.
double Ticks(const FILETIME& t) {
  return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                             t.dwLowDateTime);
}

}  // namespace

ProcessFigures ReadProcess() {
  ProcessFigures p;
  HANDLE self = GetCurrentProcess();
  FILETIME created{}, exited{}, kernel{}, user{};
  if (GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    p.cpu_seconds = (Ticks(kernel) + Ticks(user)) / 1e7;
    // FILETIME counts from 1601-01-01: 11644473600 s before the Unix epoch.
    p.start_time_seconds = Ticks(created) / 1e7 - 11644473600.0;
  }
  PROCESS_MEMORY_COUNTERS memory{};
  if (K32GetProcessMemoryInfo(self, &memory, sizeof memory)) {
    p.resident_bytes = static_cast<double>(memory.WorkingSetSize);
    p.virtual_bytes = static_cast<double>(memory.PagefileUsage);
  }
  DWORD handles = 0;
  if (GetProcessHandleCount(self, &handles)) p.open_fds = handles;
  return p;
}

const char* Platform() {
#if defined(_WIN64)
  return "windows-x64";
#else
  return "windows-x86";
#endif
}

}  // namespace rd::metrics
