/*
 * Turns the command line into options and runs the service under the system's supervisor.
 * LoadOptions also sets the serial device paths and the code page for the whole process.
 * RunUntilStopped starts the service, reports it ready, keeps a watchdog checking it while it
 * waits for the stop request, and then stops it.
 */
#include "Host.h"

#include <algorithm>
#include <iostream>

#include "Service.h"
#include "Supervisor.h"
#include "Watchdog.h"
#include "raroredoziri/Text.h"
#include "raroredoziri/Transport.h"

namespace rd::service {

std::optional<int> LoadOptions(const std::vector<std::string>& args, ServiceOptions& options) {
  std::string message;
  switch (ParseArguments(args, options, message)) {
    case ParseResult::kHelp:
      std::cout << message;
      return 0;
    case ParseResult::kError:
      std::cerr << "raroredoziri-service: " << message << '\n';
      return 2;
    case ParseResult::kRun:
      break;
  }
  for (const auto& [port, path] : options.devices) rd::SetSerialDevice(port, path);
  if (options.codepage && !rd::SetCodePage(*options.codepage)) {
    std::cerr << "raroredoziri-service: code page " << *options.codepage << " is not available\n";
    return 2;
  }
  return std::nullopt;
}

int RunUntilStopped(const ServiceOptions& options, const LogLine& log,
                    const std::function<std::string()>& wait_stop,
                    const std::function<void()>& running) {
  ServiceOptions run = options;
#ifdef RD_SERVICE_MQTT
  // The bdSeq state file's path is derived from the configuration path.
  if (run.mqtt) run.mqtt->state_file = StateFilePath(run.config_path, "bdseq");
#endif
  const std::unique_ptr<Supervisor> supervisor = SystemSupervisor();
  Service service(run, log);
  std::string message;
  if (!service.Start(message)) {
    log(message);
    return 2;
  }
  supervisor->Notify("READY=1");
  std::string reason;
  {
    // A check waits half a ping period at most for a request thread.
    const auto within = std::max(supervisor->PingPeriod() / 2, std::chrono::milliseconds(1));
    const Watchdog watchdog(
        *supervisor, [&service, within] { return service.Check(within); }, log);
    if (running) running();
    reason = wait_stop();
  }
  // The watchdog ended with the scope above, before STOPPING=1 is sent and the service is stopped.
  supervisor->Notify("STOPPING=1");
  log("stopping (" + reason + ")");
  service.Stop();
  return 0;
}

}  // namespace rd::service
