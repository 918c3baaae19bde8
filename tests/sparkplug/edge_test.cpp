// The service as a Sparkplug B edge node. First the encoding rules in one
// table; then, through a real Mosquitto broker on 127.121.0.1, a service
// process with two scales (the simulated one on 127.121.1.1, nothing on
// 127.121.1.2), started before the broker: the connection's state, births,
// data, commands and their answers, rebirth, a broker restart, the primary
// host's STATE, a retained command, the service's death and its restarts
// (bdSeq kept across them). Then the fleet tool against nodes a test plays,
// on 127.122.0.1: answers from elsewhere and texts made to upset a terminal.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <set>
#include <thread>

#include "Broker.h"
#include "SimScale.h"
#include "Text.h"
#include "raroredoziri/Frame.h"
#include "raroredoziri/Scale.h"

namespace rd::test {
namespace {

using namespace sparkplug;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(SparkplugRules, SequencesTopicsAndMetricTypes) {
  Sequence seq;
  EXPECT_EQ(seq.Birth(), 0u);
  for (std::uint64_t i = 1; i <= 255; ++i) ASSERT_EQ(seq.Next(), i);
  EXPECT_EQ(seq.Next(), 0u) << "seq wraps from 255 to 0";
  EXPECT_EQ(seq.Birth(), 0u);
  EXPECT_EQ(seq.Next(), 1u) << "a birth starts again at 0";

  BirthDeathSequence bd;
  for (int i = 0; i < 255; ++i) bd.NextSession();
  EXPECT_EQ(bd.Current(), 255u);
  Payload death;
  ASSERT_TRUE(death.ParseFromString(DeathPayload(bd.Current())));
  ASSERT_EQ(death.metrics_size(), 1);
  EXPECT_EQ(death.metrics(0).name(), kBdSeq);
  EXPECT_EQ(death.metrics(0).datatype(), static_cast<std::uint32_t>(DataType::kUInt64));
  EXPECT_EQ(death.metrics(0).long_value(), 255u);
  EXPECT_FALSE(death.has_seq()) << "NDEATH carries no seq";
  bd.NextSession();
  EXPECT_EQ(bd.Current(), 0u);

  // Metric values as the senders encode them and as a DCMD is read.
  auto int_metric = [](DataType type, std::uint32_t raw) {
    Metric m;
    m.set_datatype(static_cast<std::uint32_t>(type));
    m.set_int_value(raw);
    return m;
  };
  Payload p;
  AddInt32(p, "a", -5);
  AddInt32(p, "b", std::nullopt);
  AddString(p, "c", "Milk");
  AddBool(p, "d", true);
  Metric long_signed;
  long_signed.set_datatype(static_cast<std::uint32_t>(DataType::kInt64));
  long_signed.set_long_value(static_cast<std::uint64_t>(-2));
  struct Case {
    Metric metric;
    std::uint32_t type;
    json value;
  } cases[] = {
      {p.metrics(0), 3, -5},
      {p.metrics(1), 3, nullptr},
      {p.metrics(2), 12, "Milk"},
      {p.metrics(3), 11, true},
      {int_metric(DataType::kInt8, 0xFFFFFFFF), 1, -1},
      {int_metric(DataType::kInt16, 0xFFFF8000), 2, -32768},
      {int_metric(DataType::kUInt32, 0xFFFFFFFF), 7, 4294967295u},
      {long_signed, 4, -2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.metric.datatype(), c.type) << c.metric.name();
    EXPECT_EQ(MetricValue(c.metric), c.value) << c.metric.name() << " " << c.value;
  }
  EXPECT_EQ(p.metrics(0).int_value(), 0xFFFFFFFBu) << "Int32 in two's complement";

  EXPECT_EQ(FormatTopic({"store-1", "DDATA", "counter", "front"}),
            "spBv1.0/store-1/DDATA/counter/front");
  const auto t = ParseTopic("spBv1.0/store-1/DCMD/counter/front");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->device, "front");
  EXPECT_TRUE(ParseTopic("spBv1.0/STATE/head-office"));
  for (const char* bad :
       {"spBv1.0/g/DDATA/n", "spBv1.0/g/NDATA/n/d", "other/g/NDATA/n", "spBv1.0"}) {
    EXPECT_FALSE(ParseTopic(bad)) << bad;
  }
}

constexpr const char* kBrokerAddress = "127.121.0.1";
// Not 1883: a system broker may listen on every address there.
constexpr int kBrokerPort = 21883;
constexpr int kHttpPort = 21880;

std::string ServicePath() { return RD_SERVICE_PATH; }

// The "mqtt" object of GET /scales, null without one.
json MqttState() {
  const json list = json::parse(HttpGet(kBrokerAddress, kHttpPort, "/scales"), nullptr, false);
  return list.is_object() && list.contains("mqtt") ? list["mqtt"] : json();
}

std::size_t CountLines(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) {
    ++count;
  }
  return count;
}

bool Is(const Seen& s, const std::string& type, const std::string& device = {}) {
  const auto t = ParseTopic(s.topic);
  return t && t->group == "store-7" && t->node == "counter" && t->type == type &&
         t->device == device;
}

json Value(const Seen& s, const char* name) {
  const Metric* m = FindMetric(s.payload, name);
  return m == nullptr ? json("absent") : MetricValue(*m);
}

Payload Command(const std::string& name, const std::string& correlation) {
  Payload p;
  p.set_timestamp(NowMs());
  AddString(p, kCommandName, name);
  AddString(p, kCommandCorrelation, correlation);
  return p;
}

TEST(EdgeNode, ThroughTheBroker) {
  TempDir dir;
  sim::SimConfig config;
  config.weight = 1234;
  config.division = 2;
  sim::SimScale scale(config);
  scale.Start(sim::SimEndpoints::Tcp("127.121.1.1"));
  sim::SimScale back_scale(config);  // goes away once it has been born
  back_scale.Start(sim::SimEndpoints::Tcp("127.121.1.2"));

  const json service_config = {
      {"listen", kBrokerAddress},
      {"port", kHttpPort},
      {"scales",
       {{{"name", "front"}, {"connection", "127.121.1.1"}},
        {{"name", "back"}, {"connection", "127.121.1.2"}}}},
      {"mqtt",
       {{"broker", std::string("tcp://") + kBrokerAddress + ":" + std::to_string(kBrokerPort)},
        {"group", "store-7"},
        {"node", "counter"},
        {"primary_host", "office"}}}};
  const std::string file = dir.Write("service.json", service_config.dump());
  auto service = std::make_unique<Child>(std::vector<std::string>{ServicePath(), "--config", file},
                                         dir.Path() + "/service.log");

  // No broker yet: the node keeps trying, shows why on /scales, and logs
  // the failure once however many attempts fail alike.
  json mqtt;
  for (int i = 0; i < 100 && !mqtt.contains("error"); ++i) {
    std::this_thread::sleep_for(100ms);
    mqtt = MqttState();
  }
  ASSERT_TRUE(mqtt.is_object()) << "GET /scales shows the broker connection";
  EXPECT_EQ(mqtt.value("state", ""), "connecting") << mqtt;
  EXPECT_EQ(mqtt.value("error", ""), "Connection refused") << mqtt;
  EXPECT_NE(HttpGet(kBrokerAddress, kHttpPort, "/metrics")
                .find("\nraroredoziri_mqtt_last_connect_error{error=\"Connection refused\"} 1\n"),
            std::string::npos);
  std::this_thread::sleep_for(2500ms);  // attempts at 0, 1 and 3 s
  EXPECT_EQ(CountLines(ReadFile(dir.Path() + "/service.log"), "cannot connect to tcp://"), 1u);
  auto broker = StartBroker(dir, kBrokerAddress, kBrokerPort);
  Recorder recorder(std::string("tcp://") + kBrokerAddress + ":" + std::to_string(kBrokerPort));
  recorder.HostState("office", true);

  std::size_t at = 0;
  Seen s;
  ASSERT_TRUE(recorder.Wait(
      at, [](const Seen& m) { return Is(m, "NBIRTH"); }, s));
  EXPECT_EQ(s.payload.seq(), 0u);
  EXPECT_EQ(Value(s, kBdSeq), 0);
  EXPECT_EQ(Value(s, kRebirth), false);
  EXPECT_EQ(Value(s, kScales), "front,back");
  EXPECT_EQ(MqttState(), json({{"state", "connected"}}));
  // Every later message of the node carries the next seq.
  std::uint64_t expected_seq = 1;
  auto next = [&](const std::function<bool(const Seen&)>& match) {
    const bool found = recorder.Wait(
        at, [&](const Seen& m) { return Is(m, "NBIRTH") || match(m); }, s);
    if (found) {
      EXPECT_FALSE(Is(s, "NBIRTH"));
      EXPECT_EQ(s.payload.seq(), expected_seq % 256) << s.topic;
      expected_seq = s.payload.seq() + 1;
    }
    return found;
  };
  auto any_node_message = [](const Seen& m) {
    const auto t = ParseTopic(m.topic);
    return t && t->node == "counter" && t->type != "DCMD" && t->type != "NCMD";
  };
  // The front scale: born, then its weight; the back scale: born with its
  // weight, then lost when it goes away (a scale that was never born has no
  // death to report, so it must live first).
  bool weight_seen = false, back_born = false, back_lost = false;
  while (!(weight_seen && back_lost) && next(any_node_message)) {
    if (!back_born && (Is(s, "DBIRTH", "back") || Is(s, "DDATA", "back")) &&
        Value(s, "Weight") == 1234) {
      back_born = true;
      back_scale.Stop();
    }
    if ((Is(s, "DBIRTH", "front") || Is(s, "DDATA", "front")) && Value(s, "Weight") == 1234) {
      weight_seen = true;
      EXPECT_EQ(Value(s, "Division"), 2);
      EXPECT_EQ(Value(s, "Stable"), true);
      EXPECT_EQ(Value(s, "State"), "connected");
      EXPECT_EQ(Value(s, "WeightState"), "stable");
    }
    back_lost = back_lost || (back_born && Is(s, "DDEATH", "back"));
  }
  ASSERT_TRUE(weight_seen);
  ASSERT_TRUE(back_lost);

  // Commands: the exact frame reaches the scale; every DCMD gets one answer.
  const std::size_t before = scale.RequestCount();
  Payload goods = Command("SetGoods", "c-1");
  AddString(goods, "Goods", "Milk");
  recorder.Publish("spBv1.0/store-7/DCMD/counter/front", goods);
  auto answer = [&](const char* correlation) {
    return [correlation](const Seen& m) {
      return (Is(m, "DDATA", "front") || Is(m, "NDATA")) &&
             Value(m, kCommandCorrelation) == correlation;
    };
  };
  ASSERT_TRUE(next(answer("c-1")));
  EXPECT_EQ(Value(s, kCommandResult), kResultDone);
  EXPECT_EQ(Value(s, kCommandMeaning), "done");
  EXPECT_EQ(Value(s, kCommandName), "SetGoods");
  Bytes body{0xA2, 'M', 'i', 'l', 'k'};
  body.insert(body.end(), 11, ' ');
  bool frame_seen = false;
  for (const auto& r : scale.RequestsSince(before)) frame_seen |= r.request.raw == BuildFrame(body);
  EXPECT_TRUE(frame_seen) << "SetGoods Milk as the scale's frame";

  // Each gets one answer, with its correlation id when that is text.
  struct Refused {
    std::string correlation;
    std::function<void(Payload&)> fill;
    const char* scale;
    json result;
    const char* error;
    std::string answered_as = "=";  // the correlation id in the answer ("=": the same)
  } refused[] = {
      {"c-2", [](Payload& p) { AddInt32(p, "Goods", 5); }, "front", nullptr, "takes a string"},
      {"c-3", [](Payload& p) { AddInt32(p, "Lock1", 300); }, "front", nullptr, "Range check"},
      {"c-4", [](Payload&) {}, "back", kResultNoConnection, ""},
      {"c-5", [](Payload&) {}, "nowhere", nullptr, "unknown scale"},
      {"c-6", [](Payload& p) { p.mutable_metrics(0)->set_string_value("Dance"); }, "front", nullptr,
       "unknown command"},
      {"c-8", [](Payload& p) { AddString(p, "Goods", "Mi\xC3\x28lk"); }, "front", nullptr,
       "Goods is not valid UTF-8"},
      {"c-9", [](Payload& p) { AddString(p, "Go\xFFods", "Milk"); }, "front", nullptr,
       "metric name \"Go\\xFFods\" is not valid UTF-8"},
      {"c-10", [](Payload& p) { p.mutable_metrics(0)->set_string_value("Set\xE2\x82"); }, "front",
       nullptr, "Command/Name is not valid UTF-8"},
      {"c-\xFF\xFE", [](Payload& p) { AddString(p, "Goods", "Milk"); }, "front", nullptr,
       "Command/Correlation is not valid UTF-8", ""},
      {"c-7", [](Payload& p) { AddString(p, "Goods", std::string(70000, 'x')); }, "front", nullptr,
       "larger than 64 KiB"},
  };
  for (const Refused& r : refused) {
    Payload p = Command(r.correlation == "c-3" ? "SetLock" : "SetGoods", r.correlation);
    r.fill(p);
    recorder.Publish(std::string("spBv1.0/store-7/DCMD/counter/") + r.scale, p);
    const std::string answered_as = r.answered_as == "=" ? r.correlation : r.answered_as;
    ASSERT_TRUE(next([&](const Seen& m) {
      return (Is(m, "DDATA", r.scale) || Is(m, "NDATA")) &&
             Value(m, kCommandCorrelation) == answered_as;
    })) << r.error;
    EXPECT_EQ(Value(s, kCommandResult), r.result) << r.error;
    EXPECT_NE(Value(s, kCommandError).get<std::string>().find(r.error), std::string::npos)
        << r.error << ": " << Value(s, kCommandError);
    if (Is(s, "NDATA")) {
      EXPECT_EQ(Value(s, kCommandScale), r.scale);
    }
  }
  EXPECT_TRUE(Is(s, "DDATA", "front")) << "a live scale answers on its own DDATA";
  // /metrics: the node's births and deaths, and the refused commands.
  const std::string metrics = "\n" + HttpGet(kBrokerAddress, kHttpPort, "/metrics");
  const auto sample = [&metrics](const std::string& series) {
    const auto at = metrics.find("\n" + series + " ");
    return at == std::string::npos ? -1.0 : std::stod(metrics.substr(at + series.size() + 2));
  };
  EXPECT_EQ(sample("raroredoziri_mqtt_connected"), 1);
  EXPECT_GE(sample(R"(raroredoziri_mqtt_births_total{type="node"})"), 1);
  EXPECT_GE(sample(R"(raroredoziri_mqtt_deaths_total{type="device"})"), 1) << "back was lost";
  // All but c-4, which ran on the lost scale: result 1.
  EXPECT_EQ(sample(R"(raroredoziri_mqtt_commands_total{result="refused"})"),
            static_cast<double>(std::size(refused) - 1));
  EXPECT_EQ(sample(R"(raroredoziri_mqtt_commands_total{result="1"})"), 1);
  EXPECT_EQ(Value(s, kCommandName), "SetGoods");
  const Payload last_answer = s.payload;

  // Rebirth: the same session's bdSeq, seq from 0, the live scale born
  // again; the births carry the last answers (the node's on NDATA, c-5).
  Payload rebirth;
  AddBool(rebirth, kRebirth, true);
  recorder.Publish("spBv1.0/store-7/NCMD/counter", rebirth);
  ASSERT_TRUE(recorder.Wait(
      at, [](const Seen& m) { return Is(m, "NBIRTH"); }, s));
  EXPECT_EQ(s.payload.seq(), 0u);
  EXPECT_EQ(Value(s, kBdSeq), 0);
  EXPECT_EQ(Value(s, kCommandCorrelation), "c-5");
  EXPECT_EQ(Value(s, kCommandScale), "nowhere");
  EXPECT_EQ(Value(s, kCommandError), "unknown scale");
  expected_seq = 1;
  ASSERT_TRUE(next([](const Seen& m) { return Is(m, "DBIRTH", "front"); }));
  for (const char* name :
       {kCommandName, kCommandCorrelation, kCommandResult, kCommandMeaning, kCommandError}) {
    EXPECT_EQ(Value(s, name), MetricValue(*FindMetric(last_answer, name))) << name;
  }

  // The broker restarts: the node reconnects and, once its primary host is
  // online, is born with the next bdSeq.
  broker.reset();
  broker = StartBroker(dir, kBrokerAddress, kBrokerPort);
  Recorder second(std::string("tcp://") + kBrokerAddress + ":" + std::to_string(kBrokerPort));
  second.HostState("office", true);
  at = 0;
  ASSERT_TRUE(second.Wait(
      at, [](const Seen& m) { return Is(m, "NBIRTH"); }, s));
  EXPECT_EQ(Value(s, kBdSeq), 1);
  ASSERT_TRUE(second.Wait(
      at, [](const Seen& m) { return Is(m, "DBIRTH", "front"); }, s));

  // The primary host goes offline: the node dies; back online: born again.
  second.HostState("office", false);
  ASSERT_TRUE(second.Wait(
      at, [](const Seen& m) { return Is(m, "NDEATH"); }, s));
  EXPECT_EQ(Value(s, kBdSeq), 1);
  second.HostState("office", true);
  ASSERT_TRUE(second.Wait(
      at, [](const Seen& m) { return Is(m, "NBIRTH"); }, s));

  // A retained DCMD is not run and is answered once: not again when the
  // broker delivers it anew, here after its client id was taken over.
  const std::size_t retained_from = at;
  Payload lock = Command("SetLock", "r-1");
  AddInt32(lock, "Lock1", 1);
  second.Publish("spBv1.0/store-7/DCMD/counter/front", lock, true);
  auto retained_answer = [](const Seen& m) {
    return Is(m, "DDATA", "front") && Value(m, kCommandCorrelation) == "r-1";
  };
  ASSERT_TRUE(second.Wait(at, retained_answer, s));
  EXPECT_EQ(Value(s, kCommandResult), nullptr);
  EXPECT_EQ(Value(s, kCommandError), "a retained command is not run");
  // The node's client id is not to be told from its ids: whoever takes it
  // over learnt it from the broker's log.
  const std::string broker_log = ReadFile(dir.Path() + "/broker.log");
  const std::string id_start = " as raroredoziri-store-7-counter-";
  const auto id_at = broker_log.rfind(id_start);
  ASSERT_NE(id_at, std::string::npos) << broker_log;
  const std::string node_id =
      broker_log.substr(id_at + 4, broker_log.find(' ', id_at + 4) - id_at - 4);
  EXPECT_EQ(node_id.size(), id_start.size() - 4 + 16) << node_id;
  {
    MqttSettings usurper;
    usurper.uri = std::string("tcp://") + kBrokerAddress + ":" + std::to_string(kBrokerPort);
    usurper.client_id = node_id;
    MqttHandlers handlers;
    MqttClient* self = nullptr;
    handlers.connected = [&self] { self->Publish("usurper/in", "", 1, false); };
    MqttClient client(usurper, std::move(handlers));
    self = &client;
    std::string error;
    ASSERT_TRUE(client.Start(error)) << error;
    ASSERT_TRUE(second.Wait(
        at, [](const Seen& m) { return m.topic == "usurper/in"; }, s));
  }
  ASSERT_TRUE(second.Wait(
      at, [](const Seen& m) { return Is(m, "NBIRTH") && Value(m, kBdSeq) == 2; }, s));
  second.Publish("spBv1.0/store-7/DCMD/counter/front", Command("SetGoods", "after-r-1"));
  ASSERT_TRUE(second.Wait(
      at,
      [](const Seen& m) {
        return Is(m, "DDATA", "front") && Value(m, kCommandCorrelation) == "after-r-1";
      },
      s));
  EXPECT_EQ(second.CountSince(retained_from, retained_answer), 1u);
  EXPECT_EQ(CountLines(ReadFile(dir.Path() + "/service.log"), "retained command SetLock"), 1u);

  // Killed: the broker delivers the will, NDEATH with the same bdSeq.
  service->Signal(SIGKILL);
  ASSERT_TRUE(second.Wait(
      at, [](const Seen& m) { return Is(m, "NDEATH"); }, s));
  EXPECT_EQ(Value(s, kBdSeq), 2);

  // Started again after each kill: the next bdSeq, kept beside the
  // configuration; a damaged or missing file starts at 0 and says so.
  const std::string kept = dir.Path() + "/bdseq";
  EXPECT_EQ(CountLines(ReadFile(dir.Path() + "/service.log"), "no bdSeq kept yet in " + kept), 1u);
  const struct {
    const char* file;  // written before the start; null: as the last run left it
    bool remove;
    int bd_seq;
    std::string logged;
  } restarts[] = {
      {nullptr, false, 3, "(bdSeq 3)"},
      {"7x\n", false, 0, kept + " is damaged: bdSeq starts at 0"},
      {nullptr, false, 1, "(bdSeq 1)"},
      {nullptr, true, 0, "no bdSeq kept yet in " + kept + ": bdSeq starts at 0"},
  };
  int run = 0;
  for (const auto& r : restarts) {
    if (r.file != nullptr) dir.Write("bdseq", r.file);
    if (r.remove) std::remove(kept.c_str());
    const std::string log = dir.Path() + "/restart-" + std::to_string(++run) + ".log";
    service =
        std::make_unique<Child>(std::vector<std::string>{ServicePath(), "--config", file}, log);
    ASSERT_TRUE(second.Wait(
        at, [](const Seen& m) { return Is(m, "NBIRTH"); }, s))
        << r.logged;
    EXPECT_EQ(Value(s, kBdSeq), r.bd_seq) << r.logged;
    EXPECT_EQ(ReadFile(kept), std::to_string(r.bd_seq) + "\n") << r.logged;
    EXPECT_NE(ReadFile(log).find(r.logged), std::string::npos) << ReadFile(log);
    service->Signal(SIGKILL);
    EXPECT_TRUE(service->Wait());
  }
}

// The fleet tool against nodes played here: it takes an answer only from
// the scale it asked, and escapes whatever the broker gives it to print.
// The fleet tool's command line: a usage error ends with status 2 and its
// message before the usage text; no broker is asked. --help and what
// precedes it are read, what follows is not.
TEST(Fleet, CommandLine) {
  const TempDir dir;
  const struct {
    std::vector<std::string> args;
    int status;
    const char* first_line;
  } cases[] = {
      {{}, 2, "raroredoziri-fleet: say list, watch or send"},
      {{"dance"}, 2, "raroredoziri-fleet: unknown action dance"},
      {{"list", "--bogus"}, 2, "raroredoziri-fleet: unknown option --bogus"},
      {{"list", "-x"}, 2, "raroredoziri-fleet: unknown option -x"},
      {{"list", "extra"}, 2, "raroredoziri-fleet: unexpected \"extra\""},
      {{"list", "--wait"}, 2, "raroredoziri-fleet: --wait takes a value"},
      {{"list", "--wait", "60001"}, 2, "raroredoziri-fleet: --wait takes a number from 0 to 60000"},
      {{"list", "--wait", "5s"}, 2, "raroredoziri-fleet: --wait takes a number from 0 to 60000"},
      {{"send", "--all", "--deadline", "99", "SetGoods"},
       2,
       "raroredoziri-fleet: --deadline takes a number from 100 to 600000"},
      {{"send", "--all", "--retry", "11", "SetGoods"},
       2,
       "raroredoziri-fleet: --retry takes a number from 0 to 10"},
      {{"watch", "--for", "0"}, 2, "raroredoziri-fleet: --for takes a number from 1 to 86400"},
      {{"send", "SetGoods", "Goods=Milk"},
       2,
       "raroredoziri-fleet: send takes a COMMAND and either --scale S or --all"},
      {{"send", "--all", "--scale", "a", "SetGoods"},
       2,
       "raroredoziri-fleet: send takes a COMMAND and either --scale S or --all"},
      {{"list", "--host-id", "a/b"}, 2, "raroredoziri-fleet: --host-id: not a valid id"},
      {{"list", "--password-file", dir.Path() + "/none"},
       2,
       "raroredoziri-fleet: cannot read a password from"},
      {{"--help", "--bogus"}, 0, "usage: raroredoziri-fleet [OPTIONS] list"},
      {{"--wait", "x", "-h"}, 2, "raroredoziri-fleet: --wait takes a number"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> argv{RD_FLEET_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::string log = dir.Path() + "/usage-" + std::to_string(n++) + ".log";
    Child child(argv, log);
    int status = -1;
    ASSERT_TRUE(child.Wait(&status)) << log;
    const std::string output = ReadFile(log);
    EXPECT_EQ(status, c.status) << output;
    EXPECT_EQ(output.rfind(c.first_line, 0), 0u) << output;
  }
}

TEST(Fleet, AnswersFromTheScaleAskedOnlyAndTextsEscaped) {
  TempDir dir;
  const std::string address = "127.122.0.1";
  const std::string uri = "tcp://" + address + ":" + std::to_string(kBrokerPort);
  auto broker = StartBroker(dir, address, kBrokerPort);
  Recorder nodes(uri);
  std::size_t at = 0;
  Seen s;
  auto birth = [&](const std::string& group, const std::string& names,
                   const std::vector<std::pair<std::string, Payload>>& scales) {
    Payload node;
    node.set_seq(0);
    AddUInt64(node, kBdSeq, 0);
    AddString(node, kScales, names);
    nodes.Publish("spBv1.0/" + group + "/NBIRTH/counter", node);
    for (const auto& [name, p] : scales) {
      nodes.Publish("spBv1.0/" + group + "/DBIRTH/counter/" + name, p);
    }
  };
  auto scale = [](const std::string& state, const std::string& connection) {
    Payload p;
    AddString(p, "State", state);
    AddString(p, "Connection", connection);
    AddInt32(p, "Weight", 5);
    return p;
  };
  auto fleet = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{RD_FLEET_PATH, "--broker", uri, "--wait", "1500"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string log = dir.Path() + "/fleet-" + args[0] + ".log";
    auto child = std::make_unique<Child>(argv, log);
    // The tool comes online: the nodes are born for it.
    EXPECT_TRUE(nodes.Wait(
        at,
        [](const Seen& m) {
          return m.topic == "spBv1.0/STATE/raroredoziri-fleet" &&
                 m.raw.find("\"online\":true") != std::string::npos;
        },
        s));
    return std::make_pair(std::move(child), log);
  };

  // Names and texts meant for a terminal: each shown escaped, a valid
  // non-ASCII character as it is.
  const struct {
    std::string raw, shown;
  } texts[] = {
      {"title\x1b]0;pwned\x07", "title\\x1B]0;pwned\\x07"},
      {"clear\x1b[2J\x1b[H", "clear\\x1B[2J\\x1B[H"},
      {"back\rspace\b", "back\\x0Dspace\\x08"},
      {"del\x7f", "del\\x7F"},
      {"csi\xc2\x9b"
       "31m",
       "csi\\xC2\\x9B31m"},
      {"bad\xff\xc0\x80", "bad\\xFF\\xC0\\x80"},
      {"half\xed\xa0\x80", "half\\xED\\xA0\\x80"},         // a surrogate
      {"far\xf4\x90\x80\x80", "far\\xF4\\x90\\x80\\x80"},  // beyond U+10FFFF
      {"slash\\x1B", "slash\\\\x1B"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  {
    int status = -1;
    auto [child, log] = fleet({"list"});
    std::string names = "plain";
    for (const auto& t : texts) names += "," + t.raw;
    birth("store-2", names, {{"plain", scale(texts[1].raw, texts[0].raw)}});
    ASSERT_TRUE(child->Wait(&status));
    const std::string out = ReadFile(log);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(ValidUtf8(out)) << out;
    for (const char c : out) {
      const auto byte = static_cast<unsigned char>(c);
      ASSERT_TRUE(c == '\n' || (byte >= 0x20 && byte != 0x7F)) << int(byte) << " in " << out;
    }
    for (const auto& t : texts) {
      EXPECT_NE(out.find("store-2/counter/" + t.shown + "  lost"), std::string::npos)
          << t.shown << " in " << out;
    }
    EXPECT_NE(out.find("store-2/counter/plain  " + texts[1].shown + "  5 moving  (" +
                       texts[0].shown + ")"),
              std::string::npos)
        << out;
  }

  // A command to four scales; answers with the right correlation id from
  // everywhere but the scale asked are counted and shown, not taken.
  int status = -1;
  auto [child, log] =
      fleet({"send", "--all", "--deadline", "2000", "--retry", "0", "SetGoods", "Goods=Milk"});
  birth("store-1", "back,front,loud,side",
        {{"back", scale("connected", "a")},
         {"front", scale("connected", "b")},
         {"loud", scale("connected", "c")},
         {"side", scale("connected", "d")}});
  std::map<std::string, std::string> correlations;  // scale -> id
  while (correlations.size() < 4 &&
         nodes.Wait(
             at,
             [](const Seen& m) { return m.topic.rfind("spBv1.0/store-1/DCMD/counter/", 0) == 0; },
             s)) {
    const json id = Value(s, kCommandCorrelation);
    ASSERT_TRUE(id.is_string());
    EXPECT_EQ(id.get<std::string>().size(), 32u) << id;
    EXPECT_EQ(id.get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    correlations[ParseTopic(s.topic)->device] = id.get<std::string>();
  }
  ASSERT_EQ(correlations.size(), 4u);
  EXPECT_EQ(std::set<std::string>({correlations["back"], correlations["front"],
                                   correlations["loud"], correlations["side"]})
                .size(),
            4u)
      << "one id per scale";
  auto answer = [](const std::string& id, std::optional<std::int32_t> result,
                   const std::string& error, const char* scale_metric) {
    Payload p;
    if (scale_metric != nullptr) AddString(p, kCommandScale, scale_metric);
    AddString(p, kCommandName, "SetGoods");
    AddString(p, kCommandCorrelation, id);
    AddInt32(p, kCommandResult, result);
    AddString(p, kCommandMeaning, result ? "done" : "error");
    AddString(p, kCommandError, error);
    return p;
  };
  const struct {
    const char* topic;
    const char* scale_metric;
  } forged[] = {
      {"spBv1.0/store-evil/DDATA/counter/front", nullptr},
      {"spBv1.0/store-1/DDATA/other/front", nullptr},
      {"spBv1.0/store-1/DDATA/counter/back", "front"},
      {"spBv1.0/store-1/DDATA/counter/back", nullptr},
      {"spBv1.0/store-1/NDATA/counter", nullptr},
      {"spBv1.0/store-1/NDATA/counter", "back"},
      {"spBv1.0/store-evil/NDATA/counter", "front"},
      {"spBv1.0/store-1/DDEATH/counter/front", nullptr},
  };
  for (const auto& f : forged)
    nodes.Publish(f.topic, answer(correlations["front"], 0, "", f.scale_metric));
  nodes.Publish("spBv1.0/store-1/DDATA/counter/back", answer(correlations["back"], 0, "", nullptr));
  nodes.Publish("spBv1.0/store-1/NDATA/counter", answer(correlations["side"], 5, "", "side"));
  nodes.Publish("spBv1.0/store-1/DDATA/counter/loud",
                answer(correlations["loud"], std::nullopt, "\x1b[2Jgone", nullptr));
  ASSERT_TRUE(child->Wait(&status));
  const std::string out = ReadFile(log);
  EXPECT_EQ(status, 1) << out;
  for (const char* line : {"store-1/counter/back: done\n", "store-1/counter/front: no answer\n",
                           "store-1/counter/loud: error: \\x1B[2Jgone\n",
                           "store-1/counter/side: refused\n", "8 answers not taken"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << " in " << out;
  }
}

}  // namespace
}  // namespace rd::test
