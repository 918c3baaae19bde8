// The scale service over HTTP against the simulated scale: readings,
// commands and the values they send, the error answers, several scales, a
// scale that goes away and comes back while an event stream is open, one
// that goes silent, and the listening socket. Loopback addresses
// 127.81.0.x; HTTP on a free port.
#include "Service.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "Host.h"
#include "InstallConfig.h"
#include "Options.h"
#include "ServiceUnderTest.h"
#include "SimScale.h"
#include "raroredoziri/Transport.h"

namespace rd::service {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The bearer token ErrorAnswers starts its service with; requests from the client that lacks it
// are the cases expected to answer 401.
constexpr const char* kToken = "s3cret";
// The single CORS origin every StartService configures.
constexpr const char* kOrigin = "http://till.example";

// A simulated scale with the given weight and tare. The division is fixed at 2, which
// WeightTareAndCommands expects back as "division": 2.
sim::SimConfig Scale(std::int32_t weight, std::int32_t tare = 0) {
  sim::SimConfig c;
  c.weight = weight;
  c.division = 2;
  c.tare = tare;
  return c;
}

// Starts the simulated scale on its own loopback address. The caller keeps the returned object for
// as long as the service should be able to reach the scale.
std::unique_ptr<sim::SimScale> ServeTcp(sim::SimConfig config, const std::string& address) {
  auto sim = std::make_unique<sim::SimScale>(std::move(config));
  sim->Start(sim::SimEndpoints::Tcp(address));
  return sim;
}

class ServiceTest : public ::testing::Test {
 protected:
  // Ignored once for the suite, so that writing to a connection whose peer has gone returns an
  // error instead of ending the test process. Abandoned clients and the Muter relay's plain write
  // both lead to such writes.
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  // Stops the service before printing, so the log also holds what it wrote while ending. The log
  // is printed only when the test failed.
  void TearDown() override {
    if (!service_) return;
    service_->Stop();
    if (HasFailure()) std::cerr << "the service's log:\n" << service_->Output();
  }

  // Port 0 lets the service pick a free port, which Port() reads back. The reopening pauses of 100
  // to 400 ms keep the reconnect tests short. The poll rate of 20 a second is what the settle
  // timing in StableReadingForASale counts on.
  void StartService(std::vector<ScaleEntry> scales, std::string token = {},
                    std::size_t max_streams = 256) {
    ServiceOptions options;
    options.max_streams = max_streams;
    options.port = 0;
    options.scales = std::move(scales);
    options.token = std::move(token);
    options.cors_origins = {kOrigin};
    options.reopen_first = 100ms;
    options.reopen_max = 400ms;
    options.poll_rate = 20;
    service_ = std::make_unique<ServiceUnderTest>(options);
    std::string error;
    const bool started = service_->Start(error);
    // The client is made before the start is checked, so client_ is set even when the assertion
    // below ends the test.
    client_ = std::make_unique<httplib::Client>("127.0.0.1", service_->Port());
    client_->set_read_timeout(10, 0);
    // The bearer token is set only when one is configured; every Get and Post of the fixture then
    // carries it.
    if (!options.token.empty()) client_->set_bearer_token_auth(options.token.c_str());
    ASSERT_TRUE(started) << error;
  }

  // Parses without exceptions: a body that is not JSON comes back as a discarded value instead of
  // throwing. No answer at all records a failure and returns null. A status other than `expected`
  // is reported with the body.
  json Get(const std::string& path, int expected = 200) {
    const auto res = client_->Get(path.c_str());
    if (!res) {
      ADD_FAILURE() << "no answer to " << path;
      return {};
    }
    EXPECT_EQ(res->status, expected) << path << ": " << res->body;
    return json::parse(res->body, nullptr, false);
  }

  // Like Get, always sent as application/json; `expected` defaults to 200.
  json Post(const std::string& path, const std::string& body, int expected = 200) {
    const auto res = client_->Post(path.c_str(), body, "application/json");
    if (!res) {
      ADD_FAILURE() << "no answer to " << path;
      return {};
    }
    EXPECT_EQ(res->status, expected) << path << " " << body << ": " << res->body;
    return json::parse(res->body, nullptr, false);
  }

  // Waits (10 s at most) until /scales shows the scale in `state`.
  bool WaitState(const std::string& name, const std::string& state) {
    // 500 rounds of 20 ms make the 10 s bound, plus the time the requests themselves take.
    for (int i = 0; i < 500; ++i) {
      const auto res = client_->Get("/scales");
      if (res && res->status == 200) {
        const json doc = json::parse(res->body);
        for (const json& s : doc["scales"]) {
          if (s["name"] == name && s["state"] == state) return true;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Members are destroyed in reverse order, so client_ goes before the service it talks to.
  std::unique_ptr<ServiceUnderTest> service_;
  std::unique_ptr<httplib::Client> client_;
};

// Over TCP, and over a pseudo-terminal as serial port 82 (framed protocol:
// the link is open after the legacy probe, 3 to 4 s).
class ServiceLinkTest : public ServiceTest, public ::testing::WithParamInterface<bool> {};

// The parameter picks the link. false: the simulator on TCP at 127.81.0.1. true: the simulator on
// a pseudo-terminal that the service reaches as COM82 through a SerialPortLink.
TEST_P(ServiceLinkTest, WeightTareAndCommands) {
  sim::SimConfig config = Scale(1234, 50);
  config.refused = {0xAF};  // SetScreen
  // Declared before the link, so at the end the COM82 link is removed before the simulator that
  // owns the terminal goes.
  std::unique_ptr<sim::SimScale> sim;
  // Optional so that only the pseudo-terminal case makes a link.
  std::optional<SerialPortLink> link;
  std::string connection = "127.81.0.1";
  if (GetParam()) {
    sim = std::make_unique<sim::SimScale>(config);
    sim->Start(sim::SimEndpoints::Pty());
    link.emplace(82, sim->PtyPath());
    connection = "COM82";
  } else {
    sim = ServeTcp(config, connection);
  }
  StartService({{"front", connection}});
  ASSERT_TRUE(WaitState("front", "connected"));

  // The reading is checked field by field against the simulator's configuration: 1234 with tare 50
  // and division 2, stable.
  const json w = Get("/scales/front/weight");
  EXPECT_EQ(w["scale"], "front");
  EXPECT_EQ(w["state"], "connected");
  EXPECT_EQ(w["result"], 0);
  EXPECT_EQ(w["meaning"], "done");
  EXPECT_EQ(w["weight"], 1234);
  EXPECT_EQ(w["tare"], 50);
  EXPECT_EQ(w["division"], 2);
  EXPECT_EQ(w["stable"], true);
  // Only the length of the time text is pinned, 24 characters, not its value.
  EXPECT_EQ(w["time"].get<std::string>().size(), 24u) << w["time"];

  // The whole answer is compared: the canonical command name, result 0 and the property as sent.
  const json done = Post("/scales/front/commands/SetGoods", R"({"Goods":"Milk"})");
  EXPECT_EQ(done, json::parse(R"({"scale":"front","command":"SetGoods","result":0,
                                  "meaning":"done","sent":{"Goods":"Milk"}})"));
  // The values a body leaves out are those last sent, for every client: the
  // answer and the settings show them.
  const json mode = Post("/scales/front/commands/SetMode", R"({"Agent":"Ann"})");
  // Properties never sent before appear with their starting values, Operation 0 and an empty
  // RegistratorStore, next to the one given.
  EXPECT_EQ(mode["sent"], json::parse(R"({"Operation":0,"RegistratorStore":"","Agent":"Ann"})"));
  const json settings = Get("/scales/front/settings")["settings"];
  EXPECT_EQ(settings["SetGoods"], json::parse(R"({"Goods":"Milk"})"));
  EXPECT_EQ(settings["SetMode"]["Agent"], "Ann");
  // The settings list holds one entry per settable command; the test pins that count at 14.
  EXPECT_EQ(settings.size(), 14u);
  const auto requests = sim->Requests();
  ASSERT_FALSE(requests.empty());
  bool saw_goods = false;
  // Every request is scanned, so saw_goods reflects the last request whose body starts with 0xA2.
  for (const auto& r : requests) {
    const Bytes body = r.request.Body();
    if (!body.empty() && body[0] == 0xA2) {
      saw_goods = std::string(body.begin(), body.end()).find("Milk") != std::string::npos;
    }
  }
  EXPECT_TRUE(saw_goods) << "the scale received SetGoods with the goods text";

  // What the answer says was sent is what the scale received: cut to the
  // field, a character the code page lacks as '?'.
  const struct {
    const char* command;
    const char* body;
    // The text expected back under the property's name in "sent", after cutting and conversion.
    const char* sent;  // the property's text in "sent"
    bool ascii;        // the same in any code page
  } texts[] = {
      {"SetGoods", R"({"Goods":"日本語€ü😀"})", "???€ü??", false},
      {"SetGoods", R"({"Goods":"ABCDEFGHIJKLMNOPQRST"})", "ABCDEFGHIJKLMNO", true},
      {"SetText", R"({"Text":"Fresh today, fresh tomorrow"})", "Fresh today, fresh tomor", true},
      {"SetLabelFormat", R"({"LabelFormat":"1234567"})", "12345", true},
      {"SetOperator", R"({"Operator":"Annabelle Smith"})", "Annabelle", true},
      {"SetMode", R"({"RegistratorStore":"Store 1234567"})", "Store 123", true},
      {"SetGoodsButton", R"({"GoodsButton8":"Ćevapčići"})", "?evap?i?i", false},
  };
  // Each case posts one property and checks what the answer reports as sent. The rows cover
  // truncation at the field's length and characters the code page lacks becoming '?'.
  for (const auto& t : texts) {
    // The Windows program converts in the code page of its system.
    if (!t.ascii && ServiceUnderTest::External()) continue;
    // The two non-ASCII rows are skipped against the external program, because its conversion
    // depends on its system's code page.
    const json answer = Post(std::string("/scales/front/commands/") + t.command, t.body);
    // Each body holds exactly one property; its key is used to look up the same property in
    // "sent".
    const json put = json::parse(t.body);
    EXPECT_EQ(answer["sent"][put.begin().key()], t.sent) << t.body << ": " << answer;
  }
  // The last request whose body starts with 0xA2 wins. The body's first byte is skipped, leaving
  // only the text. Among the texts above, the last SetGoods is the ASCII row. Its 20 letters are
  // cut to 15, so the expectation holds in every run.
  std::string goods;
  for (const auto& r : sim->Requests()) {
    const Bytes body = r.request.Body();
    if (!body.empty() && body[0] == 0xA2) goods.assign(body.begin() + 1, body.end());
  }
  EXPECT_EQ(goods, "ABCDEFGHIJKLMNO") << "the scale received the text reported";

  // Sent in lower case, answered under the canonical name SetScreen. The simulator was configured
  // to refuse this request, which the service reports as result 5.
  const json refused = Post("/scales/front/commands/setscreen", R"({"Screen":1})");
  EXPECT_EQ(refused["command"], "SetScreen");
  EXPECT_EQ(refused["result"], 5);
  EXPECT_EQ(refused["meaning"], "refused by the scale");

  // A tare set through the service is read back in the next weight reading, 700 in place of the
  // initial 50.
  const json tare = Post("/scales/front/commands/SetTare", R"({"Tare":700})");
  EXPECT_EQ(tare["result"], 0);
  EXPECT_EQ(Get("/scales/front/weight")["tare"], 700) << "the scale took the tare";
}

// Names the two instances Tcp and Pty after their parameter.
INSTANTIATE_TEST_SUITE_P(Links, ServiceLinkTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Pty" : "Tcp"; });

// A legacy-protocol simulator with division 1, reached as COM81 through its link.
TEST_F(ServiceTest, LegacyScaleOverAPseudoTerminal) {
  sim::SimConfig config = Scale(10000);
  config.variant = sim::SimVariant::kLegacy;
  config.division = 1;
  sim::SimScale sim(config);
  sim.Start(sim::SimEndpoints::Pty());
  const SerialPortLink link(81, sim.PtyPath());
  StartService({{"counter", "COM81"}});
  ASSERT_TRUE(WaitState("counter", "connected"));
  const json w = Get("/scales/counter/weight");
  EXPECT_EQ(w["result"], 0);
  EXPECT_EQ(w["weight"], 10000);
  const json legacy = Post("/scales/counter/commands/SetGoods", R"({"Goods":"Milk"})");
  // Commands the legacy protocol has no message for are answered with result 4, not sent.
  EXPECT_EQ(legacy["result"], 4);
  EXPECT_EQ(legacy["meaning"], "not available with the legacy protocol");
}

TEST_F(ServiceTest, TwoScalesAtOnce) {
  // Two live scales with different weights, so each reading can be told apart.
  const auto a = ServeTcp(Scale(111), "127.81.0.2");
  const auto b = ServeTcp(Scale(222), "127.81.0.3");
  // "bad" faults on every open ("Range check error"): that stays its own.
  // The program refuses such a scale before it starts (ServiceOptionsTest).
  const bool program = ServiceUnderTest::External();
  std::vector<ScaleEntry> scales = {
      {"a", "127.81.0.2"}, {"b", "127.81.0.3"}, {"none", "127.81.0.4"}};
  // "bad" is added last, so it is fourth in /scales; the checks at the end rely on that order.
  if (!program) scales.emplace_back("bad", "COM70000");
  StartService(scales);
  ASSERT_TRUE(WaitState("a", "connected"));
  ASSERT_TRUE(WaitState("b", "connected"));
  ASSERT_TRUE(WaitState("none", "disconnected"));
  EXPECT_EQ(Get("/scales/a/weight")["weight"], 111);
  EXPECT_EQ(Get("/scales/b/weight")["weight"], 222);
  const json none = Get("/scales/none/weight");
  EXPECT_EQ(none["result"], 1);
  EXPECT_EQ(none["state"], "disconnected");
  // A scale without a connection reports null weight and stability rather than stale values.
  EXPECT_TRUE(none["weight"].is_null() && none["stable"].is_null()) << none;
  EXPECT_EQ(Post("/scales/none/commands/SetGoods", "{}")["result"], 1);
  // /metrics: a series per scale, the weight only of one that is connected.
  const auto scrape = client_->Get("/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& m = scrape->body;
  EXPECT_EQ(MetricSample(m, R"(raroredoziri_scale_up{scale="a"})"), 1);
  EXPECT_EQ(MetricSample(m, R"(raroredoziri_scale_weight{scale="b"})"), 222);
  EXPECT_EQ(MetricSample(m, R"(raroredoziri_scale_up{scale="none"})"), 0);
  // A disconnected scale has an up series of 0 and no weight series at all.
  EXPECT_EQ(MetricSample(m, R"(raroredoziri_scale_weight{scale="none"})"), std::nullopt);
  EXPECT_EQ(
      MetricSample(
          m, R"(raroredoziri_scale_exchanges_total{scale="none",kind="SetGoods",result="1"})"),
      std::nullopt)
      << "nothing sent to a scale that is not connected";
  // value_or(0) turns an absent series into a failed comparison rather than an exception.
  EXPECT_GE(
      MetricSample(m, R"(raroredoziri_scale_exchanges_total{scale="a",kind="weight",result="0"})")
          .value_or(0),
      1);
  // The external program refuses "bad" at its start, so the fault checks below run only in
  // process.
  if (program) return;
  ASSERT_TRUE(WaitState("bad", "error"));
  const json bad = Get("/scales/bad/weight");
  EXPECT_EQ(bad["error"], "Range check error") << bad;
  EXPECT_TRUE(bad["weight"].is_null()) << bad;
  const json listed = Get("/scales")["scales"];
  ASSERT_EQ(listed.size(), 4u);
  // The listing keeps the configuration's order, which puts "bad" at index 3.
  EXPECT_EQ(listed[3]["error"], "Range check error") << listed;
}

// One request and its expected answer. `token` picks the client with the bearer token or the one
// without. `status` is the expected HTTP status.
struct ErrorCase {
  const char* method;
  std::string path;
  std::string body;
  bool token;
  int status;
  const char* error;  // a part of the error text; null: no check
};

// The service requires kToken, so the token field of each case decides between success, or a later
// check, and 401.
TEST_F(ServiceTest, ErrorAnswers) {
  const auto sim = ServeTcp(Scale(5), "127.81.0.5");
  StartService({{"front", "127.81.0.5"}}, kToken);
  ASSERT_TRUE(WaitState("front", "connected"));
  const std::string set = "/scales/front/commands/";
  const std::vector<ErrorCase> cases = {
      {"GET", "/scales/back/weight", "", true, 404, "unknown scale"},
      {"GET", "/scales/back/events", "", true, 404, "unknown scale"},
      {"POST", "/scales/back/commands/SetGoods", "{}", true, 404, "unknown scale"},
      {"POST", set + "SetNothing", "{}", true, 404, "unknown command"},
      {"POST", set + "ReadWeight", "{}", true, 404, "unknown command"},
      {"GET", "/nowhere", "", true, 404, "not found"},
      {"POST", set + "SetGoods", "{\"Goods\":", true, 400, "not valid JSON"},
      {"POST", set + "SetGoods", "[1]", true, 400, "JSON object"},
      {"POST", set + "SetGoods", R"({"Nope":1})", true, 400, "unknown property"},
      {"POST", set + "SetGoods", R"({"Weight":1})", true, 400, "cannot be set"},
      {"POST", set + "SetGoods", R"({"Connection":"COM1"})", true, 400, "Connection"},
      {"POST", set + "SetGoods", R"({"Goods":5})", true, 400, "takes a string"},
      {"POST", set + "SetGoods", R"({"Goods":"Milk\u0000Rm -rf"})", true, 400,
       "Goods holds a control character (U+0000)"},
      {"POST", set + "SetText", R"({"Text":"two\nlines"})", true, 400,
       "Text holds a control character (U+000A)"},
      {"POST", set + "SetMode", R"({"Agent":"A\u007f"})", true, 400, "Agent holds a control"},
      {"POST", set + "SetOperator", R"({"Operator":"A\u0085"})", true, 400, "Operator holds"},
      {"POST", set + "SetLock", R"({"Lock1":"1"})", true, 400, "takes an integer"},
      {"POST", set + "SetLock", R"({"Lock1":1.5})", true, 400, "takes an integer"},
      {"POST", set + "SetLock", R"({"Lock1":-1})", true, 400, "Range check error"},
      {"POST", set + "SetLock", R"({"Lock1":128})", true, 400, "Range check error"},
      {"POST", set + "SetTare", R"({"Tare":2147483648})", true, 400, "Range check error"},
      {"POST", set + "SetGoods", std::string(70000, ' '), true, 413, "64 KiB"},
      {"GET", "/scales", "", false, 401, "token"},
      {"POST", set + "SetGoods", "{}", false, 401, "token"},
      {"GET", "/scales?access_token=wrong", "", false, 401, "token"},
      {"GET", std::string("/scales?access_token=") + kToken, "", false, 200, nullptr},
      {"POST", set + "SetGoods", "", true, 400, "empty"},
      {"POST", set + "SetGoods", "--b\r\nContent-Disposition: form-data; name=\"Goods\"\r\n\r\nX",
       true, 400, "not valid JSON"},
      {"GET", "/", "", true, 200, nullptr},
      {"GET", "/", "", false, 401, "token"},
      {"GET", "/health", "", true, 200, nullptr},
      {"GET", "/health", "", false, 401, "token"},
      {"GET", "/metrics", "", false, 401, "token"},
      {"GET", "/scales/front/events?ticket=0123", "", false, 401, "token"},
      {"GET", "/scales?ticket=0123", "", false, 401, "token"},
      {"POST", "/scales/front/event-ticket", "{}", false, 401, "token"},
      {"POST", "/scales/back/event-ticket", "{}", true, 404, "unknown scale"},
      {"POST", "/scales/front/event-ticket", "{}", true, 200, nullptr},  // the system's random
  };
  // The client without a token, used for the cases whose token is false.
  httplib::Client bare("127.0.0.1", service_->Port());
  for (const ErrorCase& c : cases) {
    httplib::Client& client = c.token ? *client_ : bare;
    // Cases use only GET and POST; anything not "GET" is posted as JSON.
    const auto res = c.method == std::string("GET")
                         ? client.Get(c.path.c_str())
                         : client.Post(c.path.c_str(), c.body, "application/json");
    const std::string what = std::string(c.method) + " " + c.path + " " + c.body.substr(0, 40);
    ASSERT_TRUE(res) << what;
    EXPECT_EQ(res->status, c.status) << what << ": " << res->body;
    // A null error text means only the status is checked, for example for 200 answers whose body
    // is not an error object.
    if (c.error == nullptr) continue;
    const json body = json::parse(res->body, nullptr, false);
    // Every checked error answer must be a JSON object with a string "error".
    ASSERT_TRUE(body.is_object() && body["error"].is_string()) << what << ": " << res->body;
    EXPECT_NE(body["error"].get<std::string>().find(c.error), std::string::npos)
        << what << ": " << res->body;
  }
  // After all the refused requests, the scale is still read normally.
  EXPECT_EQ(Get("/scales/front/weight")["weight"], 5) << "still serving";
  // Requests by route: a fixed set of routes, never the paths clients send.
  const auto scrape = client_->Get("/metrics");
  ASSERT_TRUE(scrape);
  // Unknown paths are counted under the fixed label route="other", not under their own path.
  EXPECT_GE(
      MetricSample(scrape->body, R"(raroredoziri_http_requests_total{route="other",code="404"})"),
      1);
  // Counts the cases expected to be 400 under the commands path: 17 in the list above, which the
  // command route's 400 counter must equal exactly.
  const auto refused_puts = std::count_if(cases.begin(), cases.end(), [&set](const ErrorCase& c) {
    return c.status == 400 && c.path.starts_with(set);
  });
  EXPECT_EQ(
      MetricSample(
          scrape->body,
          R"(raroredoziri_http_requests_total{route="/scales/{scale}/commands/{command}",code="400"})"),
      refused_puts);
  // Paths and scale names sent by clients never become label values in the metrics.
  EXPECT_EQ(scrape->body.find("nowhere"), std::string::npos);
  EXPECT_EQ(scrape->body.find("back"), std::string::npos);
}

// Collects the states of an event stream on a thread of its own.
class EventReader {
 public:
  // The stream is read in a thread of its own. Chunks are split into events at blank lines, and
  // only those starting "event: weight" with a data line are parsed and kept.
  EventReader(int port, const std::string& path) {
    thread_ = std::thread([this, port, path] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(20, 0);
      // Returning false from the content receiver ends the request. That is how leave_ takes
      // effect, at the next chunk that arrives.
      client.Get(path.c_str(), [this](const char* data, std::size_t size) {
        if (leave_) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(data, size);
        for (auto end = text_.find("\n\n"); end != std::string::npos; end = text_.find("\n\n")) {
          const std::string event = text_.substr(0, end);
          text_.erase(0, end + 2);
          const auto data_at = event.find("data: ");
          // The data is taken from after "data: " to the end of the event block, so an event is
          // expected to carry one data line.
          if (event.rfind("event: weight\n", 0) == 0 && data_at != std::string::npos) {
            events_.push_back(json::parse(event.substr(data_at + 6)));
          }
        }
        // Wakes WaitFor after every chunk, even if it completed no event.
        changed_.notify_all();
        return true;
      });
    });
  }
  // Leaves the stream at its next piece (or when the service ends it).
  ~EventReader() {
    // Set before joining, so the thread ends at its next chunk. It also ends when the service
    // closes the stream, or after the 20 s read timeout.
    leave_ = true;
    thread_.join();
  }

  // Waits (10 s at most) until `state` arrives after the first `from` events;
  // the index after it, or -1.
  int WaitFor(const std::string& state, std::size_t from) {
    // The predicate is evaluated at every notification. It scans from `from` to the end without
    // stopping, so `found` is the index after the last matching event. Example: events connecting,
    // connected, connected with `from` 0 and state "connected" give 3.
    std::unique_lock<std::mutex> lock(mutex_);
    int found = -1;
    changed_.wait_for(lock, 10s, [&] {
      for (std::size_t i = from; i < events_.size(); ++i) {
        if (events_[i]["state"] == state) found = static_cast<int>(i + 1);
      }
      return found >= 0;
    });
    return found;
  }

  // A copy taken under the lock, safe to iterate while the reader thread appends.
  std::vector<json> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // The unfinished end of the stream between chunks, waiting for its blank line.
  std::string text_;
  std::vector<json> events_;
  // Atomic because the destructor writes it while the reader thread reads it.
  std::atomic<bool> leave_{false};
  std::thread thread_;
};

TEST_F(ServiceTest, VanishingScaleIsShownAndReopened) {
  const std::string address = "127.81.0.7";
  auto sim = ServeTcp(Scale(42), address);
  StartService({{"front", address}});
  ASSERT_TRUE(WaitState("front", "connected"));
  {
    EventReader events(service_->Port(), "/scales/front/events");
    // The index after "connected" becomes the starting point for the next wait, so only a
    // disconnection after it counts.
    const int connected = events.WaitFor("connected", 0);
    ASSERT_GE(connected, 0);
    sim->Stop();
    const int gone = events.WaitFor("disconnected", static_cast<std::size_t>(connected));
    ASSERT_GE(gone, 0) << "the stream shows the scale gone";
    // A new simulator at the same address with weight 43, so a reading after the reopening is told
    // apart from the old scale's 42.
    sim = ServeTcp(Scale(43), address);
    EXPECT_GE(events.WaitFor("connected", static_cast<std::size_t>(gone)), 0)
        << "reopened once the scale is back";
    EXPECT_EQ(Get("/scales/front/weight")["weight"], 43);
    const json health = Get("/scales")["scales"][0]["health"];
    // Exactly one reopening is expected: the scale went away once.
    EXPECT_EQ(health["reconnects"], 1) << health;
    EXPECT_TRUE(health["last_error"].is_string()) << health;
    // A failure carries no weight, only the last good one apart. Its weight
    // state follows its result: no connection is "disconnected", any other
    // failure "not_ready" (also while still connected: the scale may stop in
    // the middle of an exchange, "no complete reply").
    for (const json& e : events.Events()) {
      // The weight state follows the result: 0 is "stable", 1 "disconnected", anything else
      // "not_ready".
      EXPECT_EQ(e["weight_state"], e["result"] == 0   ? "stable"
                                   : e["result"] == 1 ? "disconnected"
                                                      : "not_ready")
          << e;
      if (e["result"] == 0) continue;
      EXPECT_TRUE(e["weight"].is_null() && e["tare"].is_null() && e["stable"].is_null()) << e;
      // Events in state "connecting" are exempt from the last-good check; all other failed events
      // must still carry the 42 read before the scale went away.
      if (e["state"] != "connecting") {
        EXPECT_EQ(e["last_good"]["weight"], 42) << e;
      }
    }
    // Stopping here ends the stream, so the EventReader's destructor does not wait out its read
    // timeout.
    service_->Stop();  // ends the stream
  }
}

// The status of a new event stream; a stream that opens is left once its
// first event is in, when the service has nothing more to write.
int OpenAndLeave(int port, const std::string& scale) {
  // The response handler records the status, so a refused stream still yields its 503. The content
  // receiver stops the request once a complete weight event has arrived. With no answer at all the
  // result is 0.
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(3, 0);
  int status = 0;
  std::string text;
  client.Get(("/scales/" + scale + "/events").c_str(),
             [&status](const httplib::Response& res) {
               status = res.status;
               return true;
             },
             [&text](const char* data, std::size_t size) {
               text.append(data, size);
               const auto event = text.find("event: weight");
               // Keeps reading while no weight event has arrived or its closing blank line is
               // still missing.
               return event == std::string::npos || text.find("\n\n", event) == std::string::npos;
             });
  return status;
}

TEST_F(ServiceTest, EventStreamsAreLimitedAndFreedWhenTheClientLeaves) {
  sim::SimConfig config = Scale(9);
  config.weight_step = 1;  // an event at every reading
  const auto sim = ServeTcp(config, "127.81.0.8");
  const auto still = ServeTcp(Scale(10), "127.81.0.9");
  // One event stream at a time for the whole service.
  StartService({{"front", "127.81.0.8"}, {"still", "127.81.0.9"}}, {}, /*max_streams=*/1);
  ASSERT_TRUE(WaitState("front", "connected"));
  ASSERT_TRUE(WaitState("still", "connected"));
  {
    // This stream holds the only slot, so a second one to the same scale is refused with 503.
    EventReader held(service_->Port(), "/scales/front/events");
    ASSERT_GE(held.WaitFor("connected", 0), 0);
    EXPECT_EQ(OpenAndLeave(service_->Port(), "front"), 503);
  }
  // A stream whose client left must be noticed for the next one to open,
  // within a second even when nothing changes (no event to write).
  for (int round = 0; round < 3; ++round) {
    int status = 0;
    for (int i = 0; i < 30 && status != 200; ++i) {
      status = OpenAndLeave(service_->Port(), "still");
      if (status != 200) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, 200) << "round " << round;
  }
}

// A scale that goes silent: relays the service's connection to a simulated
// scale until Mute(), then takes the scale's replies without passing them
// on, the connection staying open.
class Muter {
 public:
  // Listens on `address` at port 5001, the port the options tests say scale connections always
  // use. SO_REUSEADDR lets the port be bound again while old connections to it are still closing.
  Muter(const std::string& address, const std::string& scale) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(5001);
    inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << address;
    listen(listen_, 4);
    // A write to this pipe is what stops the relay loop.
    EXPECT_EQ(pipe(wake_), 0);
    // The same address structure is reused for the scale: only the address changes, the port stays
    // 5001.
    inet_pton(AF_INET, scale.c_str(), &at.sin_addr);
    thread_ = std::thread([this, at] { Run(at); });
  }
  ~Muter() {
    // The wake byte makes Run leave its loop; the descriptors are closed only after the thread has
    // ended.
    EXPECT_EQ(write(wake_[1], "x", 1), 1);
    thread_.join();
    for (const int fd : {listen_, wake_[0], wake_[1]}) close(fd);
  }
  // Read by the relay thread, hence atomic.
  void Mute() { muted_ = true; }

 private:
  // Relays one connection at a time. A new connection from the service drops the previous pair,
  // both ends, first.
  void Run(sockaddr_in scale) {
    int client = -1;
    int upstream = -1;
    auto drop = [&] {
      for (int* fd : {&client, &upstream}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
      }
    };
    char buffer[4096];
    while (true) {
      // poll ignores entries with a negative descriptor, so without a connection only the wake
      // pipe and the listener are watched.
      pollfd fds[4] = {
          {wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}, {client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (poll(fds, 4, -1) <= 0) continue;
      // The wake pipe is checked first, so the loop ends even while traffic keeps coming.
      if (fds[0].revents != 0) break;
      if (fds[1].revents != 0) {
        drop();
        client = accept(listen_, nullptr, nullptr);
        upstream = socket(AF_INET, SOCK_STREAM, 0);
        // If the scale cannot be reached, both ends are dropped, and the service sees its
        // connection closed.
        if (connect(upstream, reinterpret_cast<sockaddr*>(&scale), sizeof scale) != 0) drop();
        continue;
      }
      for (const bool from_client : {true, false}) {
        // client < 0 covers an earlier pass in this loop having dropped the pair.
        if (fds[from_client ? 2 : 3].revents == 0 || client < 0) continue;
        const ssize_t n = read(from_client ? client : upstream, buffer, sizeof buffer);
        if (n <= 0) {
          drop();
        } else if (from_client || !muted_) {
          EXPECT_EQ(write(from_client ? upstream : client, buffer, static_cast<std::size_t>(n)), n);
        }
      }
    }
    drop();
  }

  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> muted_{false};
  std::thread thread_;
};

// 32 readers of a scale gone silent share its exchanges and get its failure
// in bounded time, while another scale is read 20 times a second and
// followed by an event stream (under ThreadSanitizer, the pollers, the HTTP
// threads and a stream at once).
TEST_F(ServiceTest, SilentScaleHoldsNoOneUp) {
  sim::SimConfig moving = Scale(7);
  // weight_step keeps the healthy scale's weight moving, so its stream has events to deliver
  // throughout.
  moving.weight_step = 1;  // events keep coming
  const auto healthy = ServeTcp(moving, "127.81.0.10");
  const auto scale = ServeTcp(Scale(8), "127.81.0.11");
  // The service reaches the silent scale only through the Muter.
  Muter muter("127.81.0.12", "127.81.0.11");
  StartService({{"healthy", "127.81.0.10"}, {"silent", "127.81.0.12"}});
  ASSERT_TRUE(WaitState("healthy", "connected"));
  ASSERT_TRUE(WaitState("silent", "connected"));
  // Read before muting, this 8 becomes the last good reading the failed answers must carry.
  EXPECT_EQ(Get("/scales/silent/weight")["weight"], 8);
  EventReader events(service_->Port(), "/scales/healthy/events");
  muter.Mute();
  // The baseline is taken after muting, so only the readers' exchanges are counted.
  const std::size_t requests_before = scale->RequestCount();
  std::vector<json> answers(32);
  std::vector<std::thread> readers;
  for (json& answer : answers) {
    // 32 concurrent readers of the silent scale, each with its own client.
    readers.emplace_back([&answer, port = service_->Port()] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(20, 0);
      const auto res = client.Get("/scales/silent/weight");
      if (res) answer = json::parse(res->body, nullptr, false);
    });
  }
  // 20 readings at 50 ms intervals, about a second of the healthy scale being served while the
  // silent one's readers wait.
  for (int i = 0; i < 20; ++i) {
    const json w = Get("/scales/healthy/weight");
    EXPECT_EQ(w["result"], 0) << w;
    EXPECT_GE(w["weight"], 7) << w;
    std::this_thread::sleep_for(50ms);
  }
  for (std::thread& reader : readers) reader.join();
  for (const json& answer : answers) {
    ASSERT_TRUE(answer.is_object()) << "a reader of the silent scale got no answer";
    EXPECT_NE(answer["result"], 0) << answer;
    EXPECT_TRUE(answer["weight"].is_null() && answer["stable"].is_null()) << answer;
    EXPECT_EQ(answer["last_good"]["weight"], 8) << answer;
  }
  // At most 4 new requests reached the silent scale for 32 readers, so the readers shared the
  // exchanges rather than each making its own.
  EXPECT_LE(scale->RequestCount() - requests_before, 4u) << "each reader read the scale itself";
  EXPECT_GE(events.WaitFor("connected", 0), 0);
}

// Under systemd (a notify socket of the test's own): READY=1 once the
// service listens, WATCHDOG=1 at half of WATCHDOG_USEC while it serves; a
// scale's poller held stuck (its name lookup held) stops the pings and
// GET /health says why (503) until it comes back; STOPPING=1 at the end.
TEST_F(ServiceTest, ReadinessWatchdogAndHealth) {
  // The resolver hook and RunUntilStopped work only on the service inside this process.
  if (ServiceUnderTest::External())
    GTEST_SKIP() << "the resolver and the program are this process's";
  const int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  // sun_path starts zeroed, so its first byte stays '\0' and the name is copied after it. The
  // length counts the offset, that byte and the name, with no trailing NUL.
  const std::string name = "rd-notify-" + std::to_string(getpid());  // abstract: '\0' first
  std::copy(name.begin(), name.end(), at.sun_path + 1);
  ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&at),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  // A leading "@" is the systemd convention for an abstract socket name.
  setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
  setenv("WATCHDOG_USEC", "200000", 1);  // a ping every 100 ms
  // One datagram within `within`, or an empty string on timeout. A failed recv also gives an empty
  // string, through max(n, 0).
  auto next = [notify](std::chrono::milliseconds within) {
    pollfd p{notify, POLLIN, 0};
    char text[256];
    if (poll(&p, 1, static_cast<int>(within.count())) != 1) return std::string();
    const ssize_t n = recv(notify, text, sizeof text, 0);
    return std::string(text, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  };
  // Reads datagrams until one equals `what` or the time is up. Each wait gets only what remains of
  // `within`, so the whole call is bounded by it.
  auto seen = [&next](const std::string& what, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    for (auto now = until - within; now < until; now = std::chrono::steady_clock::now()) {
      if (next(std::chrono::duration_cast<std::chrono::milliseconds>(until - now)) == what) {
        return true;
      }
    }
    return false;
  };

  // "held" resolves to nothing until held; then its lookup waits for release.
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false, held = false, release = false;
  std::string logged;
  // Every other host resolves to itself. For "9held.test", the callback records whether a hold is
  // on and wakes the test. It then blocks while the hold lasts and no release was given, and
  // always returns no address, so that scale never connects.
  SetResolver([&](const std::string& host, std::uint32_t) {
    if (host != "9held.test") return std::vector<std::string>{host};
    std::unique_lock<std::mutex> lock(mutex);
    held = hold;
    changed.notify_all();
    changed.wait(lock, [&] { return !hold || release; });
    return std::vector<std::string>{};
  });
  const auto sim = ServeTcp(Scale(5), "127.81.0.20");
  ServiceOptions options;
  // A listen address of its own, so its "listening on" line is found unambiguously in the log.
  options.listen = "127.81.0.21";
  options.port = 0;
  options.scales = {{"front", "127.81.0.20"}, {"held", "9held.test"}};
  // Reopening every 100 ms makes the held scale's poller try its lookup again soon after the hold
  // starts. It then counts as stuck 300 ms into that pass.
  options.reopen_first = 100ms;
  options.reopen_max = 100ms;
  options.stuck_after = 300ms;
  bool stop = false;
  // The third callback blocks until stop is set and then returns "test", which ends the run.
  std::thread run([&] {
    RunUntilStopped(
        options,
        [&](const std::string& line) {
          std::lock_guard<std::mutex> lock(mutex);
          logged += line + "\n";
          changed.notify_all();
        },
        [&] {
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait(lock, [&] { return stop; });
          return std::string("test");
        });
  });
  // Sets release and stop together, so a lookup still blocked returns and the run can end. The
  // joinable check lets this run twice, explicitly and from Finally. It restores the resolver and
  // the environment for later tests.
  auto finish = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      release = stop = true;
    }
    changed.notify_all();
    if (run.joinable()) run.join();
    SetResolver({});
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
  };
  // Runs when the test returns early through a failed ASSERT as well. That joins the run thread
  // before the locals it captures go away.
  struct Finally {
    std::function<void()> f;
    ~Finally() { f(); }
  } finally{[&] {
    finish();
    close(notify);
    if (HasFailure()) std::cerr << "the service's log:\n" << logged;
  }};

  // The first datagram must be READY=1, and the listening line must already be in the log.
  EXPECT_EQ(next(10s), "READY=1");
  int port = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto listening = logged.find("listening on http://127.81.0.21:");
    ASSERT_NE(listening, std::string::npos) << "ready only once it listens";
    port = std::atoi(logged.c_str() + listening + 32);
  }
  EXPECT_TRUE(seen("WATCHDOG=1", 2s));
  httplib::Client client("127.81.0.21", port);
  auto health = [&client](int status) {
    const auto res = client.Get("/health");
    EXPECT_TRUE(res && res->status == status) << (res ? res->body : "no answer");
    return res ? res->body : "";
  };
  std::string text;
  // Up to 100 tries of 50 ms, 5 s, for "front" to have been read at least once.
  for (int i = 0; i < 100 && text.find("front: connected, read ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    text = health(200);
  }
  EXPECT_EQ(text.rfind("serving\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nfront: connected, read "), std::string::npos) << text;
  EXPECT_NE(text.find("\nheld: disconnected (no usable connection)\n"), std::string::npos) << text;

  {
    // Once `held` is reported, the held scale's poller is blocked inside its lookup.
    std::unique_lock<std::mutex> lock(mutex);
    hold = true;
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return held; }));
  }
  // stuck_after plus 300 ms, 600 ms, so the blocked pass counts as stuck.
  std::this_thread::sleep_for(options.stuck_after + 300ms);
  // Drains pings queued before the poller was stuck, so they do not count below.
  while (!next(0ms).empty()) {
  }
  // A second without a ping while the interval is 100 ms.
  EXPECT_FALSE(seen("WATCHDOG=1", 1s)) << "no pings while a poller is stuck";
  text = health(503);
  EXPECT_EQ(text.rfind("not serving: stuck scale: held\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nheld: stuck in one pass for "), std::string::npos) << text;
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_NE(logged.find("watchdog: not pinging: stuck scale: held"), std::string::npos);
  }

  {
    // Lifting the hold lets the blocked lookup return, with no address, and the poller goes on.
    std::lock_guard<std::mutex> lock(mutex);
    hold = false;
  }
  changed.notify_all();
  EXPECT_TRUE(seen("WATCHDOG=1", 5s)) << "pings again once the scale's poller is back";
  health(200);
  // Ends the run first; STOPPING=1 is read after the service has ended.
  finish();
  EXPECT_TRUE(seen("STOPPING=1", 5s));
}

// GET /scales/NAME/weight?stable=true: a weight that settles while the
// poller reads it, one that never does, zero, negative, over the capacity,
// the timeout's bounds, a scale that goes away mid-wait; the settings and
// the value in the scale's unit.
TEST_F(ServiceTest, StableReadingForASale) {
  sim::SimConfig settles = Scale(1000);
  // Rising by 25 per reading, it settles after 30 readings at 1000 + 30 × 25 = 1750, the stable
  // weight expected below.
  settles.weight_step = 25;
  settles.settle_after = 30;  // 1.5 s at 20 readings a second
  sim::SimConfig moving = Scale(500);
  // Never reports stable, so its stable waits can only time out.
  moving.stable = false;
  moving.weight_step = 3;
  std::vector<std::unique_ptr<sim::SimScale>> sims;
  std::vector<ScaleEntry> entries;
  // The same config for "moving" and "gone"; only "gone" is stopped partway through.
  const std::pair<const char*, sim::SimConfig> scales[] = {
      {"settles", settles},  {"moving", moving},      {"empty", Scale(0)},
      {"minus", Scale(-40)}, {"heavy", Scale(15001)}, {"gone", moving}};
  for (const auto& [name, config] : scales) {
    const std::string address = "127.81.1." + std::to_string(sims.size() + 1);
    sims.push_back(ServeTcp(config, address));
    entries.emplace_back(name, address);
  }
  // "settles" maps unit code 2 to kg with 3 decimals, so 1750 reads as 1.75.
  entries[0].units[2] = {"kg", 3};
  // "heavy" reads 15001 against a capacity of 15000, which is over it.
  entries[4].capacity = 15000;
  StartService(entries);
  for (const auto& [name, config] : scales) ASSERT_TRUE(WaitState(name, "connected"));

  struct Case {
    std::string path;
    int status;
    const char* weight_state;
    std::optional<std::int32_t> weight;
  };
  // The waits use a 300 ms timeout where a 408 is expected. A zero weight fails a stable wait
  // unless allow_zero is given. Timeouts of -1 and 30001 fall outside the accepted range and get
  // 400.
  const Case cases[] = {
      {"settles/weight?stable=true", 200, "stable", 1750},
      {"moving/weight?stable=true&timeout=300", 408, "unstable", {}},
      {"empty/weight?stable=true&timeout=300", 408, "zero", 0},
      {"empty/weight?stable=true&allow_zero=true", 200, "zero", 0},
      {"minus/weight?stable=true&timeout=300", 408, "under_zero", -40},
      {"heavy/weight?stable=true&timeout=300", 408, "over_capacity", 15001},
      {"moving/weight?timeout=300", 200, "unstable", {}},
      {"moving/weight?stable=true&timeout=30001", 400, nullptr, {}},
      {"moving/weight?stable=true&timeout=-1", 400, nullptr, {}},
  };
  for (const Case& c : cases) {
    const json w = Get("/scales/" + c.path, c.status);
    // A null weight state marks the 400 cases, whose bodies are not checked.
    if (c.weight_state == nullptr) continue;
    EXPECT_EQ(w["weight_state"], c.weight_state) << c.path << ": " << w;
    if (c.weight) {
      EXPECT_EQ(w["weight"], *c.weight) << c.path;
    }
  }
  const json kg = Get("/scales/settles/weight");
  EXPECT_EQ(kg["value"], 1.75);
  EXPECT_EQ(kg["unit"], "kg");
  // "minus" has no units configured, so it reports only the raw weight.
  EXPECT_FALSE(Get("/scales/minus/weight").contains("value")) << "raw only without units";
  const json listed = Get("/scales")["scales"];
  // An unset capacity is listed as null. The poll rate is the service's 20, and unit codes are
  // keyed as strings.
  EXPECT_EQ(
      listed[0]["settings"],
      json::parse(R"({"capacity":null,"poll_rate":20,"units":{"2":{"name":"kg","decimals":3}}})"));
  EXPECT_EQ(listed[4]["settings"]["capacity"], 15000);
  EXPECT_EQ(listed[4]["weight_state"], "over_capacity");

  // Events carry the state and an id; a client that comes back with
  // Last-Event-ID gets the current reading at once (this weight never changes).
  httplib::Client again("127.0.0.1", service_->Port());
  // A 3 s limit; the check below expects the event well within 1 s.
  again.set_read_timeout(3, 0);
  std::string text;
  const auto asked = std::chrono::steady_clock::now();
  // Last-Event-ID 7 must bring the current reading at once, though this weight never changes and
  // would otherwise produce no event.
  again.Get(
      "/scales/minus/events", {{"Last-Event-ID", "7"}},
      [](const httplib::Response&) { return true; },
      [&text](const char* data, std::size_t size) {
        text.append(data, size);
        const auto event = text.find("event: weight");
        return event == std::string::npos || text.find("\n\n", event) == std::string::npos;
      });
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_NE(text.find("\nid: "), std::string::npos) << text;
  EXPECT_NE(text.find(R"("weight_state":"under_zero")"), std::string::npos) << text;

  // The scale goes away 300 ms into a 10 s wait: the answer comes at once.
  json gone;
  const auto began = std::chrono::steady_clock::now();
  // Stores the status in the answer's JSON, so that one object carries both.
  std::thread waiter([&gone, port = service_->Port()] {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20, 0);
    const auto res = client.Get("/scales/gone/weight?stable=true&timeout=10000");
    if (res) gone = json::parse(res->body, nullptr, false);
    if (res) gone["status"] = res->status;
  });
  // 300 ms into the 10 s wait, sims[5], "gone", stops.
  std::this_thread::sleep_for(300ms);
  sims[5]->Stop();
  waiter.join();
  // The wait ends with 503 "disconnected" well before its timeout, within 5 s.
  EXPECT_EQ(gone["status"], 503) << gone;
  EXPECT_EQ(gone["weight_state"], "disconnected") << gone;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

// 20 clients waiting for a stable weight share the poller's readings: the
// scale receives no more weight requests than its poll rate gives.
TEST_F(ServiceTest, WaitingClientsCostTheScaleNothing) {
  sim::SimConfig moving = Scale(500);
  moving.stable = false;
  moving.weight_step = 1;
  const auto sim = ServeTcp(moving, "127.81.1.10");
  ScaleEntry entry("front", "127.81.1.10");
  // Five readings a second, the rate the request count below is held to.
  entry.poll_rate = 5;
  StartService({entry});
  ASSERT_TRUE(WaitState("front", "connected"));
  // Counts the simulator's requests whose description names ReadWeight.
  auto weight_requests = [&sim] {
    const auto all = sim->Requests();
    return std::count_if(all.begin(), all.end(), [](const sim::SimRequest& r) {
      return r.description.find("ReadWeight") != std::string::npos;
    });
  };
  const auto before = weight_requests();
  const auto began = std::chrono::steady_clock::now();
  std::vector<int> statuses(20);
  std::vector<std::thread> clients;
  for (int& status : statuses) {
    clients.emplace_back([&status, port = service_->Port()] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(10, 0);
      const auto res = client.Get("/scales/front/weight?stable=true&timeout=2000");
      status = res ? res->status : 0;
    });
  }
  for (std::thread& client : clients) client.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // The weight never settles, so every one of the 20 waits times out with 408.
  for (const int status : statuses) EXPECT_EQ(status, 408);
  // The bound allows 5 readings per elapsed second plus 2. Example: 2.1 s gives 10 + 2 = 12
  // requests at most, however many clients wait.
  EXPECT_LE(weight_requests() - before, static_cast<long>(seconds * 5) + 2)
      << "in " << seconds << " s";
}

// Connections that each send `request` and then hold on (Leave closes them
// all: the clients are gone).
class Clients {
 public:
  // A failed connect or send is reported, but the descriptor is still kept, so Statuses and Leave
  // cover every client.
  Clients(int port, const std::string& request, int count) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    for (int i = 0; i < count; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
          send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(request.size())) {
        ADD_FAILURE() << "client " << i << " could not send its request";
      }
      fds_.push_back(fd);
    }
  }
  ~Clients() { Leave(); }
  // The status each client got within `wait` (0: none).
  std::vector<int> Statuses(std::chrono::milliseconds wait) {
    std::vector<int> statuses;
    const auto until = std::chrono::steady_clock::now() + wait;
    for (const int fd : fds_) {
      std::string text;
      char buffer[512];
      while (text.find("\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) break;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
      }
      statuses.push_back(text.size() > 12 ? std::atoi(text.c_str() + 9) : 0);
    }
    return statuses;
  }
  // Closing the sockets is how these clients leave without waiting for their answers.
  void Leave() {
    for (const int fd : fds_) close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

// Content-Length is always sent, even as 0. Content-Type is added only when there is a body.
std::string RequestText(int port, const std::string& method, const std::string& path,
                        const std::string& body = {}) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         (body.empty() ? "" : "Content-Type: application/json\r\n") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Clients that leave before their answer cost nothing: 120 stable waits
// and 120 commands to a slow scale, all abandoned, leave every client of a
// healthy scale served at once, and the commands never reach the scale.
// Waits and queued commands are bounded per scale: beyond, 503 at once.
TEST_F(ServiceTest, AbandonedAndExcessClientsHoldNoOneUp) {
  sim::SimConfig moving = Scale(500);
  moving.stable = false;
  moving.weight_step = 1;
  sim::SimConfig slow = Scale(300);
  // Every reply from this scale comes 900 ms late, so commands queue behind the one on the wire.
  slow.delay_ms = 900;
  const auto fast = ServeTcp(moving, "127.81.1.11");
  const auto late = ServeTcp(slow, "127.81.1.12");
  StartService({{"fast", "127.81.1.11"}, {"slow", "127.81.1.12"}});
  ASSERT_TRUE(WaitState("fast", "connected"));
  ASSERT_TRUE(WaitState("slow", "connected"));
  // Counts the commands, the requests that are neither ReadWeight nor ReadTare.
  auto commands = [&late] {
    const auto all = late->Requests();
    return std::count_if(all.begin(), all.end(), [](const sim::SimRequest& r) {
      return r.description.find("ReadWeight") == std::string::npos &&
             r.description.find("ReadTare") == std::string::npos;
    });
  };
  const auto commands_before = commands();
  // Each batch within the connections allowed to one address (128).
  for (const std::string& request :
       {RequestText(service_->Port(), "GET", "/scales/fast/weight?stable=true&timeout=30000"),
        RequestText(service_->Port(), "POST", "/scales/slow/commands/SetGoods",
                    R"({"Goods":"Milk"})")}) {
    // Each batch of 120 is closed when its loop pass ends, 50 ms after sending, before any answer.
    // 120 stays within the 128 connections one address may hold.
    Clients abandoned(service_->Port(), request, 120);
    std::this_thread::sleep_for(50ms);
  }
  const auto began = std::chrono::steady_clock::now();
  // The fast scale answers at once despite the 240 abandoned requests.
  EXPECT_EQ(Get("/scales/fast/weight")["result"], 0);
  Get("/scales/fast/weight?stable=true&timeout=300", 408);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);  // (under wine too)
  // Two seconds let anything already sent to the slow scale, at 900 ms a reply, finish before
  // counting.
  std::this_thread::sleep_for(2s);                          // what was on the wire has ended
  // At most 2 of the 120 abandoned commands reached the scale.
  EXPECT_LE(commands() - commands_before, 2) << "abandoned commands were sent";

  // 16 commands queue behind the one on the wire; the rest are refused.
  Clients queued(
      service_->Port(),
      RequestText(service_->Port(), "POST", "/scales/slow/commands/SetGoods", R"({"Goods":"Tea"})"),
      20);
  Clients waiting(
      service_->Port(),
      RequestText(service_->Port(), "GET", "/scales/fast/weight?stable=true&timeout=3000"), 66);
  // 20 commands: one on the wire and 16 queued make 17, so 20 − 17 = 3 refused. It is 4 when the
  // first is still counted in the queue as the 17th arrives.
  const std::vector<int> refused_commands = queued.Statuses(2s);
  const std::vector<int> refused_waits = waiting.Statuses(500ms);
  // (the first may still be in the queue when the 17th comes)
  const auto refused = std::count(refused_commands.begin(), refused_commands.end(), 503);
  EXPECT_TRUE(refused == 3 || refused == 4) << testing::PrintToString(refused_commands);
  // Of the 66 waits, 2 are refused at once; the other 64 are held.
  EXPECT_EQ(std::count(refused_waits.begin(), refused_waits.end(), 503), 2);
}

// The service's end of the connection whose client end is `client` (a
// descriptor of this process, as the service runs in it), or -1.
int ServedSocket(int client) {
  // Scans /proc/self/fd for a socket whose peer is the client's own address and port, and whose
  // local port is the port the client connected to.
  sockaddr_in mine{};
  sockaddr_in theirs{};
  socklen_t size = sizeof mine;
  getsockname(client, reinterpret_cast<sockaddr*>(&mine), &size);
  size = sizeof theirs;
  getpeername(client, reinterpret_cast<sockaddr*>(&theirs), &size);
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (const dirent* entry = readdir(dir)) {
    // "." and ".." parse as 0 and are skipped by the fd <= 2 check.
    const int fd = std::atoi(entry->d_name);
    sockaddr_in peer{};
    sockaddr_in local{};
    socklen_t peer_size = sizeof peer;
    socklen_t local_size = sizeof local;
    // Descriptors that are not connected sockets fail getpeername or getsockname and are skipped.
    if (fd <= 2 || fd == client ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) {
      continue;
    }
    if (peer.sin_family == AF_INET && peer.sin_port == mine.sin_port &&
        peer.sin_addr.s_addr == mine.sin_addr.s_addr && local.sin_port == theirs.sin_port) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

// The accepted connection answers without waiting for the client's
// acknowledgement (TCP_NODELAY), a second service cannot take the port, and
// Stop does not wait for a request that is never completed.
TEST_F(ServiceTest, ListeningSocket) {
  const auto sim = ServeTcp(Scale(5), "127.81.0.13");
  StartService({{"front", "127.81.0.13"}});
  ServiceOptions options;
  options.port = service_->Port();
  options.scales = {{"other", "127.81.0.14"}};
  // A second service on the port already taken must refuse to start, with this exact message.
  Service second(options, {});
  std::string error;
  EXPECT_FALSE(second.Start(error));
  EXPECT_EQ(error, "port " + std::to_string(service_->Port()) + " is in use");

  auto connect_to_service = [this] {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(service_->Port()));
    inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    // A 10 s receive timeout, so a recv that gets nothing cannot block the test forever.
    const timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
  };
  const int whole = connect_to_service();
  const std::string request = "GET /scales HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_EQ(send(whole, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  char answer[64];
  // An answer has arrived, so the service's end of the connection is accepted and configured.
  ASSERT_GT(recv(whole, answer, sizeof answer, 0), 0);
  const int served = ServedSocket(whole);
  ASSERT_GE(served, 0);
  int nodelay = 0;
  socklen_t length = sizeof nodelay;
  getsockopt(served, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length);
  EXPECT_NE(nodelay, 0);

  const int half = connect_to_service();
  // 24 bytes, "GET /scales HTTP/1.1\r\nHo", a request head that never completes.
  ASSERT_EQ(send(half, "GET /scales HTTP/1.1\r\nHo", 24, 0), 24);
  std::this_thread::sleep_for(100ms);
  const auto began = std::chrono::steady_clock::now();
  service_->Stop();
  // Stop must not wait for the unfinished request: it must return in under 2.5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms) << "Stop waited for the request";
  close(whole);
  close(half);
}

// One options case. `config` is applied first, then the arguments. `message` must occur in the
// resulting message; an empty text matches any message.
struct OptionCase {
  std::vector<std::string> args;
  const char* config;  // JSON text, or null
  bool ok;
  const char* message;
};

TEST(ServiceOptionsTest, ArgumentsAndConfiguration) {
  const std::vector<OptionCase> cases = {
      {{"--scale", "front=127.0.0.9"}, nullptr, true, ""},
      {{}, nullptr, false, "no scale"},
      {{"--scale", "fr ont=127.0.0.9"}, nullptr, false, "scale name"},
      {{"--scale", "a=1", "--scale", "a=2"}, nullptr, false, "named twice"},
      {{"--scale", "a=COM3", "--scale", "b=com3"}, nullptr, false, "two scales"},
      {{"--scale", "a=1", "--listen", "0.0.0.0"}, nullptr, false, "token"},
      {{"--scale", "a=1", "--poll-rate", "0"}, nullptr, false, "poll rate"},
      {{"--scale", "a=1", "--port", "70000"}, nullptr, false, "port"},
      {{"--scale", "a=1", "--device", "x=/dev/ttyUSB0"}, nullptr, false, "port number"},
      {{"--scale", "a=COM70000"}, nullptr, false, "scale \"a\": connection COM70000: not a serial"},
      {{"--scale", "a=CXY 5", "--scale", "b=COM$A"}, nullptr, true, ""},
      {{"--scale", "a=com3"}, nullptr, false, "neither a serial port"},
      {{"--scale", "a=COM3a"}, nullptr, false, "not a serial port"},
      {{"--scale", "a=10.0.0.7:5001"}, nullptr, false, "the port is always 5001"},
      {{"--bogus"}, nullptr, false, "unknown argument"},
      {{"--scale", "a=1", "--allow-origin", "https://pos.example/"}, nullptr, false, "origin"},
      {{"--scale", "a=1", "--allow-origin", "HTTPS://Pos.Example"}, nullptr, true, ""},
      {{},
       R"({"scales":[{"name":"a","connection":"COM3"}],"devices":{"3":"/dev/x"},
               "listen":"0.0.0.0","token":"t","port":9000,"poll_rate":10,
               "cors_origins":["HTTP://X:80"],"codepage":1251,"allowed_hosts":["till.lan"],
               "tls_cert":"c.pem","tls_key":"k.pem","max_streams":1,"request_timeout_ms":1500})",
       true,
       ""},
      {{"--scale", "a=1", "--listen", "192.0.2.1"}, R"({"token":"t"})", false, "tls_cert"},
      {{"--scale", "a=1"}, R"({"tls_cert":"c.pem"})", false, "go together"},
      {{}, R"({"cors_origins":["http://x/path"]})", false, "origins"},
      {{}, R"({"cors_origins":["null"]})", false, "origins"},
      {{}, R"({"scales":[{"name":"a"}]})", false, "scales"},
      {{},
       R"({"scales":[{"name":"a","connection":"COM3","capacity":15000,"poll_rate":10,
                      "units":{"0":{"name":"g","decimals":0},"2":{"name":"kg","decimals":3}}}]})",
       true,
       ""},
      {{}, R"({"scales":[{"name":"a","connection":"COM3","capacity":0}]})", false, "capacity"},
      {{}, R"({"scales":[{"name":"a","connection":"COM3","poll_rate":51}]})", false, "poll_rate"},
      {{}, R"({"scales":[{"name":"a","connection":"COM3","units":{"x":{}}}]})", false, "units"},
      {{},
       R"({"scales":[{"name":"a","connection":"COM3","units":{"256":{"name":"kg","decimals":3}}}]})",
       false,
       "units"},
      {{},
       R"({"scales":[{"name":"a","connection":"COM3","units":{"2":{"name":"kg","decimals":7}}}]})",
       false,
       "units"},
      {{}, R"({"scales":[{"name":"a","connection":"COM3","tara":1}]})", false, "unknown key"},
      {{}, R"({"port":"80"})", false, "port"},
      {{}, R"({"max_streams":401})", false, "max_streams"},
      {{}, R"({"request_timeout_ms":99})", false, "request_timeout_ms"},
      {{}, R"({"colour":1})", false, "unknown configuration key"},
      {{}, "{", false, "not a JSON object"},
      // Values that could never work are refused at the start, naming the key.
      {{"--scale", "a=1"}, R"({"allowed_hosts":["evil.example:abc"]})", false, "allowed_hosts"},
      {{"--scale", "a=1"}, R"({"allowed_hosts":["*"]})", false, "allowed_hosts"},
      {{"--scale", "a=1"}, R"({"allowed_hosts":["till.lan:8443","[fd00::7]"]})", true, ""},
      {{"--scale", "a=1"}, R"({"codepage":4294968548})", false, "codepage"},
      {{"--scale", "a=1"}, R"({"codepage":0})", false, "codepage"},
      {{"--scale", "a=1", "--codepage", "4294968548"}, nullptr, false, "--codepage"},
      {{"--scale", "a=COM3", "--scale", "b=COM03"}, nullptr, false, "two scales"},
      {{"--scale", "a=COM10", "--scale", "b=COM$A"}, nullptr, false, "two scales"},
      {{},
       R"({"scales":[{"name":"a","connection":"127.0.0.1\u0000x"}]})",
       false,
       "scale \"a\": connection 127.0.0.1"},
      {{}, R"({"scales":[{"name":"a","connection":"COM3\n"}]})", false, "control character"},
      {{},
       R"({"scales":[{"name":"a","connection":"9999999999"}]})",
       false,
       "scale \"a\": connection 9999999999: neither an IPv4"},
      {{}, R"({"scales":[{"name":"a","connection":"10.0.0.256"}]})", false, "neither an IPv4"},
      {{}, R"({"scales":[{"name":"a","connection":"1scale.lan"}]})", true, ""},
      {{"--scale", "a=1"},
       R"({"mqtt":{"broker":"tcp://[::1","group":"g","node":"n"}})",
       false,
       "\"mqtt\": broker \"tcp://[::1\""},
      {{"--scale", "a=1"},
       R"({"mqtt":{"broker":"tcp://::1","group":"g","node":"n"}})",
       false,
       "\"mqtt\": broker"},
      {{"--scale", "a=1"},
       R"({"mqtt":{"broker":"tcp://[::1]:1884","group":"g","node":"n"}})",
       true,
       ""},
      // Each option's message for a missing or bad value; the last of a kind wins.
      {{"--scale", "a=1", "--port"}, nullptr, false, "--port takes a port number"},
      {{"--scale", "a=1", "--port", "x"}, nullptr, false, "--port takes a port number"},
      {{"--scale", "a=1", "--port", "+80"}, nullptr, false, "--port takes a port number"},
      {{"--scale", "a=1", "--port", "80", "--port", "0"}, nullptr, true, ""},
      {{"--scale", "a=1", "--config"}, nullptr, false, "--config takes a file"},
      {{"--scale", "a=1", "--config", "/nonexistent/x.json"}, nullptr, false, "cannot read"},
      {{"--scale", "a"}, nullptr, false, "--scale takes NAME=CONNECTION"},
      {{"--scale", "a=1", "--listen", ""}, nullptr, false, "--listen takes an address"},
      {{"--scale", "a=1", "--poll-rate", "fast"}, nullptr, false, "--poll-rate takes a number"},
      {{"--scale", "a=1", "--device", "3"}, nullptr, false, "--device takes N=PATH"},
      {{"--scale", "a=1", "--codepage", "0"}, nullptr, false, "--codepage takes a code page"},
      {{"--scale", "a=1", "--allow-origin"}, nullptr, false, "--allow-origin takes an origin"},
      {{"--scale", "a=1", "stray"}, nullptr, false, "unknown argument stray (see --help)"},
      {{"--scale=a=1", "--help=1"}, nullptr, false, "unknown argument --help=1"},
      {{"--scale=a=1", "--port=0"}, nullptr, true, ""},
      {{"--scale", "a=1", "--bogus", "--help"}, nullptr, false, "usage: raroredoziri-service"},
      {{"-h"}, nullptr, false, "usage: raroredoziri-service"},
      // Each key's message: the key named, or the setting's own words.
      {{}, R"({"listen":1})", false, "configuration key \"listen\": a string"},
      {{}, R"({"token":[]})", false, "configuration key \"token\": a string"},
      {{}, R"({"tls_key":1})", false, "configuration key \"tls_key\": a file"},
      {{}, R"({"cors_origins":"x"})", false, "\"cors_origins\": an array of strings"},
      {{}, R"({"allowed_hosts":"x"})", false, "\"allowed_hosts\": an array of host names"},
      {{}, R"({"devices":{"3":1}})", false, "\"devices\": an object of port number -> path"},
      {{}, R"({"devices":{"x":"/dev/x"}})", false, "a device takes a port number"},
      {{}, R"({"poll_rate":51})", false, "the poll rate is 1 to 50"},
      {{}, R"({"poll_rate":"5"})", false, "configuration key \"poll_rate\": an integer"},
      {{}, R"({"port":-1})", false, "the port is 0 to 65535"},
      {{}, R"({"max_streams":1.5})", false, "\"max_streams\": event streams open at once"},
      {{}, R"({"max_streams":18446744073709551615})", false, "max_streams"},
      {{}, R"({"scales":{}})", false, "\"scales\": an array of {name, connection}"},
      {{}, R"({"scales":[{"name":1,"connection":"COM3"}]})", false, "\"scales\": an array of {"},
      {{}, R"({"scales":[{"name":"a b","connection":"COM3"}]})", false, "scale name \"a b\""},
      {{"--scale", "a=1"},
       R"({"mqtt":{"group":"store\u0000-1","node":"n"}})",
       false,
       "\"mqtt\": \"group\" holds a control character"},
  };
  // A configuration that fails skips the arguments. Otherwise the arguments are parsed on top of
  // the configured options.
  for (const OptionCase& c : cases) {
    ServiceOptions options;
    std::string message;
    bool ok = true;
    if (c.config != nullptr) ok = ApplyConfigText(c.config, options, message);
    // Only kRun counts as success, so the help cases, which print usage, fail like errors.
    if (ok) ok = ParseArguments(c.args, options, message) == ParseResult::kRun;
    EXPECT_EQ(ok, c.ok) << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
}

// The installer's properties: the text written is one the service runs with.
TEST(ServiceOptionsTest, InstallerProperties) {
  // An installer property case. `expected` is looked for in the compact JSON when the text is
  // accepted, and in the reason when it is refused.
  struct Case {
    const char* scales;
    const char* sites;
    const char* port;
    const char* expected;  // a part of the compact JSON, or of the reason
  };
  const Case cases[] = {
      {"front=COM3;back=10.0.0.7", "https://pos.example.com", "8080",
       R"({"listen":"127.0.0.1","port":8080,"cors_origins":["https://pos.example.com"],)"
       R"("scales":[{"name":"front","connection":"COM3"},{"name":"back","connection":"10.0.0.7"}]})"},
      {"", "", "",
       R"("port":8080,"cors_origins":[],"scales":[{"name":"front","connection":"COM3"}])"},
      {" a=COM4 ; ;b=1scale.lan;", "HTTPS://Pos.Example; https://b.example:8443", "9000",
       R"("port":9000,"cors_origins":["https://pos.example","https://b.example:8443"],)"
       R"("scales":[{"name":"a","connection":"COM4"},{"name":"b","connection":"1scale.lan"}])"},
      {"a=COM3;b=COM03", "", "", "SCALES, ALLOWED_SITES or PORT: connection COM03 is given"},
      {"a=com3", "", "", "neither a serial port"},
      {"-h", "", "", "--scale takes NAME=CONNECTION"},
      {"a=COM3", "https://pos.example/path", "", "origin"},
      {"a=COM3", "", "99999", "port"},
  };
  for (const Case& c : cases) {
    std::string text;
    std::string message;
    // The text is parsed again as ordered_json, so its dump keeps the written key order for the
    // substring check. The same text is then applied as a configuration with no arguments, which
    // must give a runnable service.
    if (InstallConfigText(c.scales, c.sites, c.port, text, message)) {
      EXPECT_NE(nlohmann::ordered_json::parse(text).dump().find(c.expected), std::string::npos)
          << text;
      ServiceOptions options;
      EXPECT_TRUE(ApplyConfigText(text, options, message) &&
                  ParseArguments({}, options, message) == ParseResult::kRun)
          << message;
    } else {
      // A refused case must name its reason.
      EXPECT_NE(message.find(c.expected), std::string::npos) << c.scales << ": " << message;
    }
  }
}

}  // namespace
}  // namespace rd::service
