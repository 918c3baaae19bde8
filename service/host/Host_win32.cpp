// Windows: Ctrl+C in the foreground, and the service control manager:
//   raroredoziri-service.exe install [--config FILE]   automatic start, LocalService
//   raroredoziri-service.exe uninstall
//   raroredoziri-service.exe service [--config FILE]   (the manager runs this)
//   raroredoziri-service.exe write-config FILE [--scales S] [--allowed-sites A] [--port P]
//                            (the installer: InstallConfig.h; FILE is never overwritten)
// The default configuration is %ProgramData%\RaroreDoziri\service.json (as
// the installing user sees it); the service logs to service.log beside the
// configuration it runs with (1 MiB, then the log moves to service.log.1).
#include <windows.h>

#include <condition_variable>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>

#include "CommandLine.h"
#include "Host.h"
#include "InstallConfig.h"

namespace rd::service {
namespace {

// The name the service control manager knows the service by, used by install, uninstall and the
// dispatcher table.
constexpr char kName[] = "raroredoziri-service";
constexpr char kDisplay[] = "RaroreDoziri scale service";
// The size at which FileLog moves service.log to service.log.1 before writing the next line.
constexpr std::uintmax_t kLogMax = 1024 * 1024;

// One stop request at a time, from a console event or the manager.
std::mutex stop_mutex;
std::condition_variable stop_wanted;
// Empty until the first stop request; WaitStop waits for it to become non-empty.
std::string stop_reason;

void RequestStop(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(stop_mutex);
    // Only the first reason is kept, so a shutdown after a stop request still logs the stop.
    if (stop_reason.empty()) stop_reason = reason;
  }
  // Notified outside the lock; WaitStop's predicate checks the reason, so a notify sent before the
  // wait began is not lost.
  stop_wanted.notify_all();
}

std::string WaitStop() {
  std::unique_lock<std::mutex> lock(stop_mutex);
  stop_wanted.wait(lock, [] { return !stop_reason.empty(); });
  return stop_reason;
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      RequestStop("Ctrl+C");
      return TRUE;
    case CTRL_BREAK_EVENT:
    // Ctrl+Break, closing the console and system shutdown all stop the service the same way; other
    // events pass on to the next handler.
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      RequestStop("console closed");
      return TRUE;
    default:
      return FALSE;
  }
}

std::string DataDirectory() {
  char text[MAX_PATH] = {};
  const DWORD n = GetEnvironmentVariableA("ProgramData", text, sizeof text);
  // The variable is used only when it fits: n is 0 when it is unset and at least the buffer size
  // when it is too long, and then C:\ProgramData is taken.
  const std::string base = n > 0 && n < sizeof text ? text : "C:\\ProgramData";
  return base + "\\RaroreDoziri";
}

std::string ExePath() {
  char text[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, text, sizeof text);
  return text;
}

// The configuration named after --config, else the default one.
std::string ConfigOf(const std::vector<std::string>& args) {
  // The last argument is never taken as the flag, since it would have no value; the first --config
  // wins.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--config") return args[i + 1];
  }
  return DataDirectory() + "\\service.json";
}

// The log of the service: size-bounded, one line per state change.
class FileLog {
 public:
  explicit FileLog(std::string path) : path_(std::move(path)) {}
  void operator()(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    WIN32_FILE_ATTRIBUTE_DATA info{};
    // Before each line, a log of kLogMax bytes or more is moved to .1, replacing any older .1.
    if (GetFileAttributesExA(path_.c_str(), GetFileExInfoStandard, &info) &&
        info.nFileSizeLow >= kLogMax) {
      MoveFileExA(path_.c_str(), (path_ + ".1").c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    SYSTEMTIME t{};
    GetSystemTime(&t);
    char stamp[32];
    // UTC in ISO 8601 form with a trailing Z.
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02uT%02u:%02u:%02uZ ", t.wYear, t.wMonth, t.wDay,
                  t.wHour, t.wMinute, t.wSecond);
    // The file is opened and closed for each line, so the rename on a later call never meets an
    // open stream of this log.
    std::ofstream(path_, std::ios::app) << stamp << line << "\n";
  }

 private:
  std::mutex mutex_;
  std::string path_;
};

SERVICE_STATUS_HANDLE status_handle = nullptr;
std::vector<std::string> service_args;
int service_exit = 0;

// Tells the manager the current state; stop and shutdown controls are accepted only while running.
// A nonzero exit_code is reported as a service-specific error carrying that number.
void Report(DWORD state, DWORD wait_hint = 0, DWORD exit_code = NO_ERROR) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = exit_code == NO_ERROR ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = exit_code;
  status.dwWaitHint = wait_hint;
  static DWORD checkpoint = 0;
  // The checkpoint rises with each pending report so the manager sees progress; it is 0 for the
  // running and stopped states.
  status.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : ++checkpoint;
  SetServiceStatus(status_handle, &status);
}

// Stop-pending is reported before the run is asked to stop, so the manager sees the change at
// once. INTERROGATE is answered with NO_ERROR; every other control is refused.
DWORD WINAPI OnControl(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    Report(SERVICE_STOP_PENDING, 5000);
    RequestStop(control == SERVICE_CONTROL_STOP ? "stop requested" : "system shutdown");
    return NO_ERROR;
  }
  return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI ServiceMain(DWORD, LPSTR*) {
  // Report relies on status_handle, so registration comes first; if it fails there is nothing to
  // report to.
  status_handle = RegisterServiceCtrlHandlerExA(kName, OnControl, nullptr);
  if (status_handle == nullptr) return;
  Report(SERVICE_START_PENDING, 5000);
  const std::string config = ConfigOf(service_args);
  // The log sits in the configuration's directory: "C:\d\service.json" gives "C:\d\service.log",
  // and a bare file name gives "service.log".
  FileLog log(config.substr(0, config.find_last_of("\\/") + 1) + "service.log");
  ServiceOptions options;
  std::optional<int> done = LoadOptions({"--config", config}, options);
  if (done) {
    log("cannot start: the configuration " + config + " is not usable");
    // An exit code of 0 from LoadOptions means help was printed, which is not a run, so it is
    // reported as 2.
    Report(SERVICE_STOPPED, 0, static_cast<DWORD>(*done == 0 ? 2 : *done));
    return;
  }
  // std::ref hands over this FileLog itself, so all lines share its mutex; RUNNING is reported
  // only once the service serves.
  service_exit = RunUntilStopped(options, std::ref(log), WaitStop, [] { Report(SERVICE_RUNNING); });
  Report(SERVICE_STOPPED, 0, static_cast<DWORD>(service_exit));
}

int Install(const std::vector<std::string>& args) {
  const std::string config = ConfigOf(args);
  // Both paths are quoted, so a space in either survives the manager's command line.
  const std::string command = "\"" + ExePath() + "\" service --config \"" + config + "\"";
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (manager == nullptr) {
    std::cerr << "raroredoziri-service: cannot open the service control manager (error "
              << GetLastError() << "; run as administrator)\n";
    return 1;
  }
  SC_HANDLE service =
      CreateServiceA(manager, kName, kDisplay, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                     SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                     nullptr, "NT AUTHORITY\\LocalService", nullptr);
  // Read before the handles are closed, since closing them may change the last error.
  const DWORD error = GetLastError();
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  if (service == nullptr) {
    std::cerr << "raroredoziri-service: cannot install the service (error " << error << ")\n";
    return 1;
  }
  // Makes the default data directory; an existing one is left as it is.
  CreateDirectoryA(DataDirectory().c_str(), nullptr);
  std::cout << "installed " << kName << " (automatic start, LocalService), configuration " << config
            << "\n";
  return 0;
}

int Uninstall() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service =
      manager ? OpenServiceA(manager, kName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)
              : nullptr;
  if (service == nullptr) {
    std::cerr << "raroredoziri-service: the service is not installed (error " << GetLastError()
              << ")\n";
    if (manager) CloseServiceHandle(manager);
    return 1;
  }
  SERVICE_STATUS status{};
  // There is a wait only when the stop control was accepted: up to 100 polls of 100 ms, about 10
  // seconds.
  if (ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    // Stops within the service's bound: a few seconds at most.
    for (int i = 0; i < 100 && QueryServiceStatus(service, &status) &&
                    status.dwCurrentState != SERVICE_STOPPED;
         ++i) {
      Sleep(100);
    }
  }
  // Deletion is asked for whether or not the stop finished.
  const bool deleted = DeleteService(service);
  const DWORD error = GetLastError();
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  if (!deleted) {
    std::cerr << "raroredoziri-service: cannot remove the service (error " << error << ")\n";
    return 1;
  }
  std::cout << "removed " << kName << "\n";
  return 0;
}

// The installer's configuration, written only when FILE does not exist: an
// existing one is kept (status 0). A refused value: status 2, the reason on
// stderr and in the log beside FILE, where an administrator looks after a
// failed install.
int WriteConfig(const std::vector<std::string>& args) {
  std::map<std::string, std::string> values;
  std::vector<std::string> operands;
  try {
    text::CommandLine line;
    for (const char* name : {"--scales", "--allowed-sites", "--port"}) {
      line.Value(name, [&values, name](const std::string& value) { values[name] = value; });
    }
    operands = line.Parse(args);
  } catch (const text::MissingValue&) {
    operands.clear();
  }
  if (operands.size() != 1 || text::LooksLikeOption(operands[0])) {
    std::cerr << "usage: raroredoziri-service write-config FILE [--scales NAME=CONNECTION;...] "
                 "[--allowed-sites ORIGIN;...] [--port N]\n";
    return 2;
  }
  const std::string& path = operands[0];
  const std::string dir = path.substr(0, path.find_last_of("\\/") + 1);
  FileLog log(dir + "service.log");
  // An existing file of any kind is kept, without the argument values being checked.
  if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
    std::cout << "kept the existing configuration " << path << "\n";
    return 0;
  }
  // CreateDirectoryA makes one level only; a missing parent makes the create below fail.
  if (!dir.empty()) CreateDirectoryA(dir.c_str(), nullptr);
  std::string text;
  std::string message;
  if (!InstallConfigText(values["--scales"], values["--allowed-sites"], values["--port"], text,
                         message)) {
    std::cerr << "raroredoziri-service: " << message << "\n";
    log("configuration not written: " + message);
    return 2;
  }
  // CREATE_NEW fails if the file appeared after the check above, and that file is then kept as
  // well.
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS) {
      std::cout << "kept the existing configuration " << path << "\n";
      return 0;
    }
    std::cerr << "raroredoziri-service: cannot create " << path << " (error " << error << ")\n";
    return 1;
  }
  DWORD written = 0;
  const bool ok =
      WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
      written == text.size();
  CloseHandle(file);
  if (!ok) {
    // A partly written file is deleted, so a later write-config writes it anew instead of keeping
    // it.
    DeleteFileA(path.c_str());
    std::cerr << "raroredoziri-service: cannot write " << path << "\n";
    return 1;
  }
  log("configuration written by the installer: " + path);
  std::cout << "wrote the configuration " << path << "\n";
  return 0;
}

}  // namespace

bool SystemCommand(const std::vector<std::string>& args, int& exit_code) {
  if (args.empty()) return false;
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "install") {
    exit_code = Install(rest);
  } else if (args[0] == "uninstall") {
    exit_code = Uninstall();
  } else if (args[0] == "write-config") {
    exit_code = WriteConfig(rest);
  } else if (args[0] == "service") {
    // Kept in a global, since ServiceMain, called by the dispatcher, does not receive these
    // arguments.
    service_args = rest;
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>(kName), ServiceMain}, {nullptr, nullptr}};
    // The dispatcher call blocks until the service stops, so service_exit holds the run's code
    // afterwards. It fails at once when the program was not started by the manager.
    if (!StartServiceCtrlDispatcherA(table)) {
      std::cerr << "raroredoziri-service: 'service' is for the service control manager; run "
                   "without it in a console\n";
      exit_code = 2;
      return true;
    }
    exit_code = service_exit;
  } else {
    return false;
  }
  return true;
}

// Console events lead to RequestStop, which WaitForStopRequest waits on.
void PrepareStopRequests() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

std::string WaitForStopRequest() { return WaitStop(); }

}  // namespace rd::service
