// Who may reach a scale: the trust decision's edge cases, then the whole
// matrix Host x Origin/Sec-Fetch-Site x Content-Type x method x token over
// HTTP against the simulated scale, which must receive no command from any
// refused cell; the allowed sites changed while the service runs and saved
// to its configuration file (these two against the Windows build under wine
// as well: ServiceUnderTest.h). Loopback addresses 127.83.0.x.
#include "Trust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "Service.h"
#include "ServiceUnderTest.h"
#include "SimScale.h"
#include "Tickets.h"

namespace rd::service {
namespace {

using namespace std::chrono_literals;

// A request in one line: null leaves a header out.
struct DecisionCase {
  // Each column holds a header value or null. status is what DecideTrust should return: 0 means
  // the request passes on to its handler, and 204 marks the answer to a private-network
  // pre-flight.
  const char* what;
  const char* method;
  const char* path;
  const char* host;
  const char* origin;
  const char* site;  // Sec-Fetch-Site
  const char* type;  // Content-Type
  const char* authorization;
  int status;
  const char* allow_origin;  // the Access-Control-Allow-Origin wanted, or null for none
};

// The trust decision is called directly with one shared TrustSettings, without HTTP, so each row
// varies only the fields it names against the same listen address, port, host list, origin list
// and token.
TEST(TrustTest, EdgeCases) {
  TrustSettings s;
  s.listen = "127.0.0.5";
  s.port = 8080;
  // "till.lan" has no port, so it matches only at the service's own port (till.lan:8081 is
  // refused). "proxy.lan:443" carries its own port and matches only with that port.
  s.allowed_hosts = {"till.lan", "proxy.lan:443"};
  s.cors_origins = {"https://pos.example"};
  s.token = "tok";
  // h passes the Host check on its own, since 8080 is s.port, and t carries the matching token, so
  // later rows that use them fail only on the header they change.
  const char* h = "localhost:8080";
  const char* t = "Bearer tok";
  const char* pos = "https://pos.example";
  const std::vector<DecisionCase> cases = {
      {"upper-case host", "GET", "/scales", "LOCALHOST:8080", 0, 0, 0, t, 0, 0},
      {"v6 loopback", "GET", "/scales", "[::1]:8080", 0, 0, 0, t, 0, 0},
      {"listen address", "GET", "/scales", "127.0.0.5:8080", 0, 0, 0, t, 0, 0},
      {"listed name", "GET", "/scales", "till.lan:8080", 0, 0, 0, t, 0, 0},
      {"listed name and port", "GET", "/scales", "proxy.lan:443", 0, 0, 0, t, 0, 0},
      {"listed name, other port", "GET", "/scales", "till.lan:8081", 0, 0, 0, t, 403, 0},
      {"no port", "GET", "/scales", "127.0.0.1", 0, 0, 0, t, 403, 0},
      {"every interface", "GET", "/scales", "0.0.0.0:8080", 0, 0, 0, t, 403, 0},
      {"trailing dot", "GET", "/scales", "localhost.:8080", 0, 0, 0, t, 403, 0},
      {"suffix", "GET", "/scales", "localhost.evil.example:8080", 0, 0, 0, t, 403, 0},
      {"no host", "GET", "/scales", 0, 0, 0, 0, t, 403, 0},
      {"two hosts", "GET", "/scales", "localhost:8080, localhost:8080", 0, 0, 0, t, 400, 0},
      {"two hosts, second evil", "GET", "/scales", "localhost:8080, evil.example:8080", 0, 0, 0, t,
       400, 0},
      {"lower-case scheme", "GET", "/scales", h, 0, 0, 0, "bearer  tok ", 0, 0},
      {"other scheme", "GET", "/scales", h, 0, 0, 0, "Basic tok", 401, 0},
      {"token prefix", "GET", "/scales", h, 0, 0, 0, "Bearer to", 401, 0},
      {"origin normalised", "GET", "/scales", h, "HTTPS://POS.example:443", 0, 0, t, 0,
       "HTTPS://POS.example:443"},
      {"origin with a path", "GET", "/scales", h, "https://pos.example/x", 0, 0, t, 403,
       "https://pos.example/x"},
      {"origin null", "GET", "/scales", h, "null", 0, 0, t, 403, "null"},
      {"own origin, other name", "GET", "/scales", h, "http://127.0.0.1:8080", 0, 0, t, 403,
       "http://127.0.0.1:8080"},
      {"same-site without origin", "GET", "/scales", h, 0, "same-site", 0, t, 403, 0},
      {"typed address", "GET", "/scales", h, 0, "none", 0, t, 0, 0},
      {"allowed sites, listed origin", "GET", "/allowed-sites", h, pos, 0, 0, t, 403, pos},
      {"allowed sites, own page", "POST", "/allowed-sites/add", h, "http://localhost:8080",
       "same-origin", "Application/JSON; charset=utf-8", t, 0, 0},
      {"metrics, listed origin", "GET", "/metrics", h, pos, "cross-site", 0, t, 403, pos},
      {"metrics, own page", "GET", "/metrics", h, "http://localhost:8080", "same-origin", 0, t, 0,
       0},
      {"metrics, no token", "GET", "/metrics", h, 0, 0, 0, 0, 401, 0},
      {"client script, any origin, no token", "GET", "/raroredoziri.js", h, "https://other.example",
       0, 0, 0, 0, "https://other.example"},
      {"pre-flight, listed", "OPTIONS", "/scales", h, pos, "cross-site", 0, 0, 204, pos},
      {"pre-flight, not from a page", "OPTIONS", "/scales", h, 0, 0, 0, t, 403, 0},
      {"form post", "POST", "/scales", h, 0, 0, "application/x-www-form-urlencoded", t, 415, 0},
      {"json look-alike", "POST", "/scales", h, 0, 0, "application/jsonp", t, 415, 0},
  };
  // A null column becomes nullopt rather than an empty string, so a header left out is told apart
  // from one sent empty.
  auto optional = [](const char* text) {
    return text ? std::optional<std::string>(text) : std::nullopt;
  };
  for (const DecisionCase& c : cases) {
    TrustRequest r;
    r.method = c.method;
    r.path = c.path;
    r.host = optional(c.host);
    r.origin = optional(c.origin);
    r.sec_fetch_site = optional(c.site);
    r.content_type = optional(c.type);
    r.authorization = optional(c.authorization);
    // Only the rows expecting 204 ask for private-network access, so the check below also proves
    // that Access-Control-Allow-Private-Network appears on those rows alone.
    r.private_network_preflight = c.status == 204;
    const TrustDecision d = DecideTrust(r, s);
    EXPECT_EQ(d.status, c.status) << c.what << ": " << d.body;
    std::string allow;
    bool private_network = false;
    // Both headers are searched for by name. An absent Allow-Origin leaves allow empty, which is
    // what a null allow_origin column compares against.
    for (const auto& [name, value] : d.headers) {
      if (name == "Access-Control-Allow-Origin") allow = value;
      if (name == "Access-Control-Allow-Private-Network") private_network = true;
    }
    EXPECT_EQ(allow, c.allow_origin ? c.allow_origin : "") << c.what;
    EXPECT_EQ(private_network, c.status == 204) << c.what;
    // Every refusal, meaning neither 0 nor 204, must carry a JSON body with a string "error". The
    // parse throws on a non-JSON body, which fails the test.
    if (d.status != 0 && d.status != 204) {
      EXPECT_TRUE(nlohmann::json::parse(d.body)["error"].is_string()) << c.what;
    }
  }
  // A spent event-stream ticket stands for the token, never for the host or
  // the origin checks.
  for (const auto& [what, host, origin, status] :
       {std::tuple{"ticket", h, static_cast<const char*>(nullptr), 0},
        {"ticket, other host", "evil.example:8080", nullptr, 403},
        {"ticket, refused origin", h, "https://evil.example", 403}}) {
    // No authorization is set, only ticket, so the status shows that a ticket replaces the token
    // check while the Host and Origin checks still apply.
    TrustRequest r;
    r.method = "GET";
    r.path = "/scales/front/events";
    r.host = host;
    r.origin = optional(origin);
    r.ticket = true;
    EXPECT_EQ(DecideTrust(r, s).status, status) << what;
  }
  // Only an exact match counts: a shorter value, a longer one, a trailing space or one changed
  // letter is refused. An empty expected secret does not accept "x".
  EXPECT_TRUE(SameSecret("tok", "tok"));
  for (const char* wrong : {"", "to", "tok ", "tak", "tokk"})
    EXPECT_FALSE(SameSecret(wrong, "tok"));
  EXPECT_FALSE(SameSecret("x", ""));
  // An entry is accepted as a bare name, as name:port, or as a bracketed IPv6 address with a port.
  // A non-numeric port, port 0, a wildcard, an empty entry or an entry with a space is refused.
  for (const auto& [entry, valid] : {std::pair{"till.lan", true},
                                     {"till.lan:8443", true},
                                     {"[fd00::7]:443", true},
                                     {"evil.example:abc", false},
                                     {"*", false},
                                     {"till.lan:0", false},
                                     {"", false},
                                     {"a b", false}}) {
    EXPECT_EQ(ValidHostEntry(entry), valid) << entry;
  }
}

// The test passes explicit time points to Issue and Redeem, so it can check expiry without
// sleeping. Issue returns an optional, so running out of room shows up as an empty value.
TEST(TrustTest, EventStreamTickets) {
  TicketStore store;
  const auto t0 = TicketStore::Clock::now();
  const std::string a = store.Issue("front", t0).value();
  const std::string b = store.Issue("front", t0).value();
  const std::string c = store.Issue("front", t0).value();
  // A ticket is expected to be 64 characters long, so the 63-character prefix tried below is one
  // character short of a real ticket.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b) << "a ticket is random";
  // In order: each row spends or tries a ticket.
  const std::vector<
      std::tuple<const char*, std::string, const char*, std::chrono::milliseconds, bool>>
      rows = {
          {"another scale's", a, "back", 0ms, false},
          {"spent by the wrong try", a, "front", 0ms, false},
          {"valid", b, "front", kTicketLife - 1ms, true},
          {"used twice", b, "front", 0ms, false},
          {"a prefix", c.substr(0, 63), "front", 0ms, false},
          {"empty", "", "front", 0ms, false},
          {"expired", c, "front", kTicketLife, false},
      };
  // The rows share one store and run in order. The first row tries a against the wrong scale, and
  // the second row then fails with the right scale, so a failed try still spends the ticket. b
  // redeems at kTicketLife - 1ms but c fails at exactly kTicketLife, so a ticket's life excludes
  // its end.
  for (const auto& [what, ticket, scale, after, good] : rows) {
    EXPECT_EQ(store.Redeem(ticket, scale, t0 + after), good) << what;
  }
  // Bounded: the unspent ones fill it, until they expire.
  std::size_t issued = 0;
  while (store.Issue("front", t0) && issued <= kMaxTickets) ++issued;
  EXPECT_EQ(issued, kMaxTickets);
  // At t0 + kTicketLife every ticket issued at t0 has expired, so the full store has room again.
  EXPECT_TRUE(store.Issue("front", t0 + kTicketLife).has_value());
}

// One value of one dimension: the header values it sets and the status it
// earns on its own (0: passes).
struct Cell {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  int refusal;
};

// Every combination of five hosts, six origins, five content types, GET or POST, and four token
// forms is sent to one simulated scale. Each POST carries its own goods text, so what the scale
// received can be compared with the cells expected to pass.
TEST(TrustMatrixTest, NothingReachesAScaleFromARefusedCell) {
  const std::string scale_address = "127.83.0.1";
  sim::SimConfig config;
  config.weight = 100;
  sim::SimScale sim(config);
  sim.Start(sim::SimEndpoints::Tcp(scale_address));
  ServiceOptions options;
  // Port 0 lets the service pick a free port, which is read back through Port() for the Host
  // values and the client.
  options.port = 0;
  options.scales = {{"m", scale_address}};
  options.token = "matrix-token";
  options.cors_origins = {"https://pos.example"};
  options.allowed_hosts = {"till.lan"};
  ServiceUnderTest service(options);
  std::string error;
  ASSERT_TRUE(service.Start(error)) << error;
  const std::string port = std::to_string(service.Port());
  // The client always connects to 127.0.0.1. The Host header of each cell overrides the host the
  // request names.
  httplib::Client client("127.0.0.1", service.Port());
  // This polls up to 200 times, 20 ms apart, until the weight reading reports the scale as
  // "connected", so the matrix does not start before the service reaches the scale. If that never
  // happens, the loop just ends.
  for (int i = 0; i < 200; ++i) {
    const auto res = client.Get("/scales/m/weight?access_token=matrix-token");
    if (res && res->body.find("\"connected\"") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }

  // Port stands for the service's own port. The "other port" cell uses port 1 to show that a right
  // address with a wrong port is refused.
  const std::vector<Cell> hosts = {{"127.0.0.1", {{"Host", "127.0.0.1:" + port}}, 0},
                                   {"localhost", {{"Host", "localhost:" + port}}, 0},
                                   {"listed", {{"Host", "till.lan:" + port}}, 0},
                                   {"rebound", {{"Host", "evil.example:" + port}}, 403},
                                   {"other port", {{"Host", "127.0.0.1:1"}}, 403}};
  // The own origin follows the Host: filled in per cell.
  const std::vector<Cell> origins = {
      {"no origin", {}, 0},
      {"own", {{"Origin", "OWN"}, {"Sec-Fetch-Site", "same-origin"}}, 0},
      {"listed", {{"Origin", "https://pos.example"}, {"Sec-Fetch-Site", "cross-site"}}, 0},
      {"unlisted", {{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"null", {{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"cross-site, no origin", {{"Sec-Fetch-Site", "cross-site"}}, 403}};
  // A content type can only refuse a POST: the refusals table below counts type.refusal for POST
  // only, so a GET with text/plain still passes.
  const std::vector<Cell> types = {
      {"json", {{"Content-Type", "application/json"}}, 0},
      {"json+charset", {{"Content-Type", "application/json; charset=utf-8"}}, 0},
      {"text", {{"Content-Type", "text/plain"}}, 415},
      {"form", {{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
      {"multipart", {{"Content-Type", "multipart/form-data; boundary=x"}}, 415}};
  // "QUERY" is a marker, not a header: the loop below turns it into an access_token query
  // parameter. The lower-case "bearer" cell shows that the scheme is matched without regard to
  // case.
  const std::vector<Cell> tokens = {{"bearer", {{"Authorization", "bearer matrix-token"}}, 0},
                                    {"query", {{"QUERY", "matrix-token"}}, 0},
                                    {"none", {}, 401},
                                    {"wrong", {{"Authorization", "Bearer matrix-tokem"}}, 401}};

  std::set<std::string> sent;          // the goods texts of the cells that should reach the scale
  std::map<std::string, int> refused;  // by the reason /metrics counts
  int index = 0;
  for (const Cell& host : hosts) {
    for (const Cell& origin : origins) {
      for (const Cell& type : types) {
        for (const bool post : {false, true}) {
          for (const Cell& token : tokens) {
            // index runs over the whole matrix, so each cell gets a unique goods text ("M0", "M1",
            // ...) that can be found again in the scale's received bodies.
            const std::string goods = "M" + std::to_string(index++);
            httplib::Headers headers;
            std::string query;
            for (const Cell* cell : {&host, &origin, &type, &token}) {
              for (const auto& [name, value] : cell->headers) {
                if (name == "QUERY") {
                  query = "?access_token=" + value;
                } else {
                  headers.emplace(name,
                                  value == "OWN" ? "http://" + host.headers[0].second : value);
                }
              }
            }
            // Checks run in the order host, origin, token, content type. Only the first failing
            // one sets the status and is counted. For example, a rebound host with an unlisted
            // origin and a wrong token expects 403 and adds one "host" refusal only.
            int expected = 200;
            const std::pair<int, const char*> refusals[] = {
                {host.refusal, "host"},
                {origin.refusal, "origin"},
                {token.refusal, "token"},
                {post ? type.refusal : 0, "content_type"}};
            for (const auto& [refusal, reason] : refusals) {
              if (refusal != 0) {
                expected = refusal;
                ++refused[reason];
                break;
              }
            }
            const std::string what = std::string(host.name) + " / " + origin.name + " / " +
                                     type.name + " / " + (post ? "POST" : "GET") + " / " +
                                     token.name;
            // Every types cell sets Content-Type, so find never returns end. A POST passes the
            // value as Post's content-type argument and drops the header so it is not sent twice.
            // A GET still sends it as a header.
            const std::string content_type = headers.find("Content-Type")->second;
            if (post) headers.erase("Content-Type");  // Post sets it
            const auto res =
                post ? client.Post(("/scales/m/commands/SetGoods" + query).c_str(), headers,
                                   "{\"Goods\":\"" + goods + "\"}", content_type.c_str())
                     : client.Get(("/scales/m/weight" + query).c_str(), headers);
            ASSERT_TRUE(res) << what;
            EXPECT_EQ(res->status, expected) << what << ": " << res->body;
            // Allow-Origin is expected to echo the Origin for the listed site and for refused
            // cells that sent an Origin (unlisted, null), so the page can read the error. The own
            // origin, and cells without an Origin, should get no Allow-Origin at all.
            const bool cross = origin.name == std::string("listed") ||
                               (origin.refusal != 0 && headers.count("Origin") != 0);
            // The Allow-Origin header is only checked when the Host was accepted.
            if (host.refusal == 0) {
              EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"),
                        cross ? headers.find("Origin")->second : "")
                  << what;
            }
            // Only a POST that passes is expected to deliver its goods. GETs carry no goods text.
            if (post && expected == 200) sent.insert(goods);
          }
        }
      }
    }
  }
  std::set<std::string> received;
  for (const sim::SimRequest& r : sim.Requests()) {
    const Bytes body = r.request.Body();
    if (body.empty() || body[0] != 0xA2) continue;
    const std::string text(body.begin(), body.end());
    // The goods text is taken as the first 'M' and the digits after it. A body containing
    // "...M17..." yields "M17".
    const auto at = text.find('M');
    if (at == std::string::npos) continue;
    const auto end = text.find_first_not_of("0123456789", at + 1);
    // When the digits run to the end of the body, end is npos and substr takes the rest.
    received.insert(text.substr(at, end == std::string::npos ? end : end - at));
  }
  // Equality shows both directions: no refused cell's goods reached the scale, and every passing
  // POST's did.
  EXPECT_EQ(received, sent);
  // There are 3 accepted hosts, 3 accepted origins, 2 JSON types and 2 valid token forms, and only
  // POSTs deliver goods: 3 × 3 × 2 × 2 = 36 cells.
  EXPECT_EQ(sent.size(), 3u * 3u * 2u * 2u) << "cells that pass";
  // Every refusal counted under its reason, for the security team's alerts.
  const auto metrics = client.Get("/metrics?access_token=matrix-token");
  ASSERT_TRUE(metrics && metrics->status == 200);
  // A reason the matrix never triggered reads as 0 from the map. The readiness polls and this
  // request carry the valid token, so they add no refusals.
  for (const std::string_view reason : kRefusalReasons) {
    const std::string series =
        "raroredoziri_http_refused_total{reason=\"" + std::string(reason) + "\"}";
    EXPECT_EQ(MetricSample(metrics->body, series), refused[std::string(reason)]) << series;
  }
  service.Stop();
}

// This reads the whole file into a string. A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a step puts in the save's way: the file turned into no JSON object
// (the save fails), or at FILE.new, the name saves once used, a FIFO a
// reader holds open or a link to a file of someone else's (neither is
// touched).
enum class Plant { kNothing, kBrokenFile, kFifo, kLink };

// The configuration starts with one allowed site, an unrelated poll_rate key and a 0640 mode. Each
// step then changes the allowed sites over HTTP and checks the saved file, the served list and the
// live origin check.
TEST(AllowedSitesTest, ChangedAtOnceAndSavedAtomically) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("rd-sites-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "service.json").string();
  const std::string victim = (dir / "victim").string();
  std::ofstream(file) << R"({"port": 0, "cors_origins": ["https://a.example"], "poll_rate": 7,
                            "scales": [{"name": "s", "connection": "127.83.0.2"}]})";
  // The mode is set here so that every later step can check that a save keeps 0640.
  chmod(file.c_str(), 0640);
  ServiceOptions options;
  std::string message;
  // A site for this run only: allowed, never written to the file.
  const std::string run = "https://run.example";
  ASSERT_EQ(ParseArguments({"--config", file, "--allow-origin", run}, options, message),
            ParseResult::kRun)
      << message;
  ServiceUnderTest service(options);
  ASSERT_TRUE(service.Start(message)) << message;
  httplib::Client client("127.0.0.1", service.Port());

  struct Step {
    const char* route;
    const char* origin;
    Plant plant;
    int status;
    std::vector<std::string> origins;  // the allowed sites in the file afterwards
    bool run_site;                     // the run's site still allowed
  };
  const std::vector<Step> steps = {
      {"add",
       "HTTPS://B.example:443",
       Plant::kNothing,
       200,
       {"https://a.example", "https://b.example"},
       true},
      {"add",
       "https://b.example",
       Plant::kNothing,
       200,
       {"https://a.example", "https://b.example"},
       true},
      {"add",
       "https://c.example",
       Plant::kBrokenFile,
       500,
       {"https://a.example", "https://b.example"},
       true},
      {"add",
       "https://c.example",
       Plant::kFifo,
       200,
       {"https://a.example", "https://b.example", "https://c.example"},
       true},
      {"remove",
       "https://a.example",
       Plant::kLink,
       200,
       {"https://b.example", "https://c.example"},
       true},
      {"add",
       "ftp://d.example",
       Plant::kNothing,
       400,
       {"https://b.example", "https://c.example"},
       true},
      {"remove",
       "https://run.example",
       Plant::kNothing,
       200,
       {"https://b.example", "https://c.example"},
       false},
  };
  for (const Step& step : steps) {
    // FILE.new is where each plant is put, per the Plant comment above.
    const std::string planted = file + ".new";
    const std::string before = ReadFile(file);
    int fifo = -1;
    // The file is broken just before the request and written back right after it, so the parse at
    // the end of this step reads the content from before the step.
    if (step.plant == Plant::kBrokenFile) std::ofstream(file) << "[]";
    if (step.plant == Plant::kFifo) {
      // The FIFO is opened for reading with O_NONBLOCK, so the open returns without a writer, and
      // a reader now holds it open. Anything written into the FIFO during the request would show
      // up in the read below.
      ASSERT_EQ(mkfifo(planted.c_str(), 0666), 0);
      fifo = open(planted.c_str(), O_RDONLY | O_NONBLOCK);
    }
    if (step.plant == Plant::kLink) {
      std::ofstream(victim) << "victim";
      std::filesystem::create_symlink(victim, planted);
    }
    const auto res =
        client.Post((std::string("/allowed-sites/") + step.route).c_str(),
                    nlohmann::json{{"origin", step.origin}}.dump(), "application/json");
    if (step.plant == Plant::kBrokenFile) std::ofstream(file) << before;
    if (fifo >= 0) {
      char got[64];
      // The read returns 0 or -1 when nothing was written. A positive count means the
      // configuration was written into the FIFO.
      EXPECT_LE(read(fifo, got, sizeof got), 0) << "the configuration went into the FIFO";
      close(fifo);
    }
    if (step.plant == Plant::kLink) EXPECT_EQ(ReadFile(victim), "victim");
    // The plant is removed before the assertions, so a failed step does not leave it in the way of
    // the next step.
    std::filesystem::remove(planted);
    ASSERT_TRUE(res);
    const std::string what = std::string(step.route) + " " + step.origin + ": " + res->body;
    EXPECT_EQ(res->status, step.status) << what;
    if (step.status == 500) {
      EXPECT_NE(res->body.find("not saved"), std::string::npos) << what;
    }
    const auto saved = nlohmann::json::parse(ReadFile(file));
    EXPECT_EQ(saved["cors_origins"], step.origins) << what;
    // poll_rate appears only in the file, so finding it after each save shows that a save rewrites
    // the allowed sites and keeps the other keys.
    EXPECT_EQ(saved["poll_rate"], 7) << "the other keys stay";
    // The run-only site is never saved, so it is appended to the file's list for as long as it is
    // still allowed. The last step removes it from the served list alone.
    std::vector<std::string> served = step.origins;
    if (step.run_site) served.push_back(run);
    EXPECT_EQ(nlohmann::json::parse(client.Get("/allowed-sites")->body)["origins"], served);
    struct stat after {};
    stat(file.c_str(), &after);
    // The file's mode is a POSIX matter (a Windows program keeps no mode).
    if (!ServiceUnderTest::External()) {
      EXPECT_EQ(after.st_mode & 0777, 0640u) << what;
    }
    // The change holds for the next request, without a restart.
    for (const std::string origin : {"https://a.example", "https://b.example", run.c_str()}) {
      const bool listed = std::find(served.begin(), served.end(), origin) != served.end();
      EXPECT_EQ(client.Get("/scales", {{"Origin", origin}})->status, listed ? 200 : 403) << what;
    }
  }
  // No file of the saves is left beside the configuration.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            2);
  service.Stop();
  std::filesystem::remove_all(dir);
}

// A configuration that holds the token is meant for the service's user
// alone: one that others may read is warned of at the start. The group may
// read it when it is the owner's own.
TEST(AllowedSitesTest, ATokenOthersMayReadIsWarnedOf) {
  if (ServiceUnderTest::External()) GTEST_SKIP() << "file modes are a POSIX matter";
  const auto dir = std::filesystem::temp_directory_path() / ("rd-mode-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "service.json").string();
  // The other group is any group different from the effective one, so the file can be given a
  // group that is not the owner's own.
  const gid_t own = getegid();
  const gid_t other = own == 20 ? 21 : 20;  // dialout, or another
  // Each case gives a mode, a group, the token and whether a warning is expected. 0604 lets others
  // read the token and is warned of. 0640 is warned of only when the group is not the owner's own.
  // With an empty token, even 0644 gives no warning.
  const std::tuple<mode_t, gid_t, const char*, bool> cases[] = {{0600, own, "tok", false},
                                                                {0640, own, "tok", false},
                                                                {0604, own, "tok", true},
                                                                {0640, other, "tok", true},
                                                                {0644, own, "", false}};
  for (const auto& [mode, gid, token, warned] : cases) {
    // Each case starts from a new file, so no content of the previous case remains.
    std::filesystem::remove(file);
    std::ofstream(file) << nlohmann::json{
        {"port", 0}, {"token", token}, {"scales", {{{"name", "s"}, {"connection", "127.83.0.3"}}}}};
    chmod(file.c_str(), mode);
    // An owner of -1 leaves the owner as it is and changes only the group. When the process may
    // not give the file that group, the case is skipped rather than failed.
    if (chown(file.c_str(), static_cast<uid_t>(-1), gid) != 0) continue;  // not ours to give
    ServiceOptions options;
    std::string message;
    ASSERT_EQ(ParseArguments({"--config", file}, options, message), ParseResult::kRun) << message;
    std::mutex log_mutex;  // the scale's thread logs too
    std::string log;
    // Service is used directly here so its log lines can be captured. The mutex guards log because
    // lines also arrive from the scale's thread.
    Service service(options, [&](const std::string& line) {
      std::lock_guard<std::mutex> lock(log_mutex);
      log += line + "\n";
    });
    // The warning is expected during Start, so the service is stopped right away and the log is
    // searched afterwards.
    ASSERT_TRUE(service.Start(message)) << message;
    service.Stop();
    EXPECT_EQ(
        log.find("warning: the configuration " + file + " holds the token") != std::string::npos,
        warned)
        << std::oct << mode << " group " << std::dec << gid << ": " << log;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rd::service
