/*
 * Runs test processes and watches MQTT traffic. Child starts a program with stdout and stderr
 * appended to one log, and kills and reaps it when destroyed. StartBroker writes a Mosquitto
 * configuration into a TempDir and polls until the listener accepts connections. Recorder
 * subscribes to every topic and appends each message under a mutex; Wait and CountSince read it
 * through a caller-held index cursor. HttpGet and ReadFile give tests the service's HTTP answers
 * and the log files.
 */
#include "Broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

// Passed to posix_spawn so each child inherits the test's environment.
extern char** environ;

namespace rd::test {

using namespace std::chrono_literals;

// posix_spawn does not search PATH, so argv[0] must be a path. Stdout is opened on the log for
// appending and stderr is duplicated onto it; on failure the constructor throws and no process
// exists.
Child::Child(const std::vector<std::string>& argv, const std::string& log_file) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

// Skipped once Wait has reaped the child, since pid_ is then -1.
Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Child::Signal(int signal_number) {
  if (pid_ > 0) kill(pid_, signal_number);
}

// Polls up to 500 times, 10 ms apart, about 5 s. The status is the exit code, or -1 when a signal
// ended the child. A child reaped earlier returns true without touching status.
bool Child::Wait(int* status) {
  for (int i = 0; i < 500 && pid_ > 0; ++i) {
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
      pid_ = -1;
      if (status != nullptr) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    if (pid_ > 0) std::this_thread::sleep_for(10ms);
  }
  return pid_ <= 0;
}

TempDir::TempDir() {
  char pattern[] = "/tmp/raroredoziri-mqtt-XXXXXX";
  // mkdtemp fills in the XXXXXX of the pattern in place.
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
  if (getenv("RD_KEEP_TMP")) std::fprintf(stderr, "files in %s\n", path_.c_str());
}

TempDir::~TempDir() {
  if (getenv("RD_KEEP_TMP")) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Overwrites any file of that name; a failed write is not reported.
std::string TempDir::Write(const std::string& name, const std::string& text) const {
  const std::string file = path_ + "/" + name;
  std::ofstream(file) << text;
  return file;
}

std::unique_ptr<Child> StartBroker(const TempDir& dir, const std::string& address, int port) {
  const std::string config =
      dir.Write("mosquitto.conf", "listener " + std::to_string(port) + " " + address +
                                      "\nallow_anonymous true\n"
                                      "persistence false\n");
  auto broker = std::make_unique<Child>(
      std::vector<std::string>{"/usr/sbin/mosquitto", "-c", config}, dir.Path() + "/broker.log");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  // A fresh socket for each try, up to 500 tries 10 ms apart; on time-out the throw destroys the
  // Child, killing the broker.
  for (int i = 0; i < 500; ++i) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    const bool up = connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    close(s);
    if (up) return broker;
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("the broker did not start on " + address);
}

Recorder::Recorder(const std::string& uri) {
  sparkplug::MqttSettings settings;
  settings.uri = uri;
  static std::atomic<int> count{0};
  // The pid and a process-wide counter keep client ids apart across recorders and test processes.
  settings.client_id = "recorder-" + std::to_string(getpid()) + "-" + std::to_string(++count);
  sparkplug::MqttHandlers handlers;
  // Publishing a marker after subscribing means the constructor returns only once the marker came
  // back through the subscription.
  handlers.connected = [this] {
    client_->Subscribe("#", 1);
    client_->Publish("recorder/ready", "", 1, false);
  };
  handlers.message = [this](const std::string& topic, const std::string& raw, bool) {
    Seen seen{topic, {}, raw};
    // The parse result is ignored, so non-Sparkplug messages still keep their raw text.
    seen.payload.ParseFromString(raw);
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(std::move(seen));
    arrived_.notify_all();
  };
  client_ = std::make_unique<sparkplug::MqttClient>(settings, std::move(handlers));
  std::string error;
  if (!client_->Start(error)) throw std::runtime_error(error);
  std::size_t from = 0;
  Seen ready;
  if (!Wait(
          from, [](const Seen& s) { return s.topic == "recorder/ready"; }, ready)) {
    throw std::runtime_error("the recorder did not connect");
  }
}

// Scans from the cursor; e.g. from 3 with a match at 4 returns message 4 and leaves from at 5. It
// fails only when the deadline passes with nothing new to scan.
bool Recorder::Wait(std::size_t& from, const std::function<bool(const Seen&)>& match, Seen& out,
                    std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    for (; from < seen_.size(); ++from) {
      if (match(seen_[from])) {
        out = seen_[from++];
        return true;
      }
    }
    if (arrived_.wait_until(lock, until) == std::cv_status::timeout && from == seen_.size()) {
      return false;
    }
  }
}

std::size_t Recorder::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_.size();
}

void Recorder::HostState(const std::string& host, bool online) {
  // A retained QoS 1 message such as {"online":true}.
  client_->Publish("spBv1.0/STATE/" + host,
                   std::string("{\"online\":") + (online ? "true" : "false") + "}", 1, true);
}

std::size_t Recorder::CountSince(std::size_t from,
                                 const std::function<bool(const Seen&)>& match) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t count = 0;
  for (; from < seen_.size(); ++from) count += match(seen_[from]) ? 1 : 0;
  return count;
}

void Recorder::Publish(const std::string& topic, const sparkplug::Payload& p, bool retain) {
  client_->Publish(topic, p.SerializeAsString(), 1, retain);
}

// Returns "" when the connect or the whole send fails or no header end arrives; Connection: close
// makes the server end the stream, and reads wait at most 5 s each.
std::string HttpGet(const std::string& address, int port, const std::string& path) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return {};
  timeval limit{5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string response;
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + address + ":" +
                                std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    if (send(s, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (ssize_t n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, n);
    }
  }
  close(s);
  const auto body = response.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : response.substr(body + 4);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace rd::test
