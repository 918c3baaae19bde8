/*
 * On Windows, a supervisor that hears nothing and has a zero period, plus state files kept under
 * the ProgramData folder.
 */
#include <windows.h>

#include "Supervisor.h"

namespace rd::service {
namespace {

class NoOne : public Supervisor {
 public:
  void Notify(const std::string&) override {}
  std::chrono::milliseconds PingPeriod() const override { return {}; }
};

}  // namespace

std::unique_ptr<Supervisor> SystemSupervisor() { return std::make_unique<NoOne>(); }

std::string StateFilePath(const std::string&, const std::string& name) {
  char text[MAX_PATH] = {};
  const DWORD n = GetEnvironmentVariableA("ProgramData", text, sizeof text);
  // A zero result means the variable is unset, and a result of at least the buffer size means it
  // did not fit; either case falls back.
  const std::string base = n > 0 && n < sizeof text ? text : "C:\\ProgramData";
  const std::string directory = base + "\\RaroreDoziri";
  // The path is returned whether or not the directory already existed.
  CreateDirectoryA(directory.c_str(), nullptr);
  return directory + "\\" + name;
}

}  // namespace rd::service
