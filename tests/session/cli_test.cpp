// The command-line host, run in-process against the simulated scale.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "Script.h"
#include "SessionFixture.h"

namespace rd::test {
namespace {

// What one in-process run produced: the exit code and everything written to stdout and stderr.
struct CliRun {
  int code;
  std::string out;
  std::string err;
};

// Runs the command-line host on string streams instead of the process's own, so each test sees
// exactly what a run printed.
CliRun Cli(std::vector<std::string> args) {
  std::ostringstream out, err;
  const int code = cli::RunCommandLine(args, out, err);
  return {code, out.str(), err.str()};
}

class CliTest : public SessionTest {};

TEST_F(CliTest, FullSessionOverTcp) {
  sim::SimConfig c;
  c.weight = 1500;
  c.division = 2;
  c.tare = 30;
  ServeTcp(c, "127.22.0.1");
  // Items run left to right: Name=value sets a property and prints nothing, a bare property name
  // prints Name=value, and a method prints its result code.
  const CliRun r = Cli({"Connection=127.22.0.1", "OpenConnection", "ReadWeight", "Weight",
                        "Division", "Stable", "ReadTare", "Tare", "Goods=Milk", "SetGoods",
                        "Screen=1", "SetScreen", "CloseConnection"});
  EXPECT_EQ(r.code, cli::kExitOk) << r.err;
  EXPECT_EQ(r.out,
            "OpenConnection=0\nReadWeight=0\nWeight=1500\nDivision=2\nStable=1\nReadTare=0\n"
            "Tare=30\nSetGoods=0\nSetScreen=0\nCloseConnection=0\n");
  // Only five requests reach the scale for these thirteen items; the fourth is the one carrying
  // the goods name.
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_NE(requests[3].description.find("Milk"), std::string::npos) << requests[3].description;
}

TEST_F(CliTest, NamesAreLookedUpLikeLateBinding) {
  // Member names match in any case and print under their canonical spelling; with no connection
  // opened, Weight still reads 0.
  const CliRun r = Cli({"goods=Käse", "GOODS", "text=Käse", "Text", "weight"});
  EXPECT_EQ(r.code, cli::kExitOk) << r.err;
  EXPECT_EQ(r.out, "Goods=Käse\nText=Käse\nWeight=0\n");
}

TEST_F(CliTest, FailureStatusPrintsTheDescriptionAndStops) {
  // The -1 passes the CLI's own -128..127 check, so the failure status comes back from the member
  // call: nothing reaches stdout, and stderr carries the description and the status in hex.
  const CliRun r = Cli({"Screen=-1", "Screen"});
  EXPECT_EQ(r.code, cli::kExitFailureStatus);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Range check error"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("0x8000FFFF"), std::string::npos) << r.err;
}

TEST_F(CliTest, ResultCodesAreNotFailures) {
  // No scale serves COM1 here, so OpenConnection and SetGoods return 1; a result code is only
  // printed, and the run still exits OK.
  const CliRun r = Cli({"Connection=com1", "OpenConnection", "SetGoods"});
  EXPECT_EQ(r.code, cli::kExitOk);
  EXPECT_EQ(r.out, "OpenConnection=1\nSetGoods=1\n");
}

TEST_F(CliTest, UsageErrors) {
  // Each with the start of what it prints on stderr.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "usage: raroredoziri [options] item..."},
      {{"NoSuchMember"}, "raroredoziri: unknown member \"NoSuchMember\""},
      {{"Weight=5"}, "raroredoziri: \"Weight\" is read-only"},
      {{"Screen=200"}, "raroredoziri: Screen takes an integer from -128 to 127"},
      {{"Tare=12abc"}, "raroredoziri: Tare takes a 32-bit integer"},
      {{"--device", "x"}, "raroredoziri: --device takes N=PATH"},
      {{"--device"}, "raroredoziri: --device takes N=PATH"},
      {{"--codepage", "932"}, "raroredoziri: code page 932 is not available"},  // not single-byte
      {{"--codepage", "cp1252"}, "raroredoziri: --codepage takes a code page number"},
      {{"--interval", "-1", "--watch"}, "raroredoziri: --interval takes milliseconds"},
      {{"--watch", "--count"}, "raroredoziri: --count takes a number"},
      {{"--bogus"}, "raroredoziri: unknown option --bogus"},
      {{"--watch=x", "Weight"}, "raroredoziri: unknown option --watch=x"},  // a flag takes no value
      {{"--count=-1", "--watch"}, "raroredoziri: --count takes a number"},
      {{"Weight", "--bogus"}, "raroredoziri: unknown option --bogus"},
      {{"ReadStableWeight=abc"}, "raroredoziri: ReadStableWeight takes 0..30000 milliseconds"},
      {{"ReadStableWeight=30001"}, "raroredoziri: ReadStableWeight takes 0..30000 milliseconds"},
  };
  for (const auto& [args, message] : cases) {
    const CliRun r = Cli(args);
    EXPECT_EQ(r.code, cli::kExitUsage) << (args.empty() ? "" : args[0]);
    // rfind(message, 0) == 0 tests for a prefix, since the messages may go on after the part
    // checked.
    EXPECT_EQ(r.err.rfind(message, 0), 0u) << r.err;
  }
}

TEST_F(CliTest, ListAndHelp) {
  const CliRun list = Cli({"--list"});
  EXPECT_EQ(list.code, 0);
  // --list prints one line per member and kind: dispid, name, get/put/method and type, so a
  // property with both appears twice.
  EXPECT_NE(list.out.find("201 Connection get BSTR\n201 Connection put BSTR\n"), std::string::npos);
  EXPECT_NE(list.out.find("260 SetScreen method I4\n"), std::string::npos);
  const CliRun help = Cli({"--help"});
  EXPECT_EQ(help.code, 0);
  // The result codes, made from their table, read as the guide shows them.
  EXPECT_NE(help.out.find("  --help           show this text\n\n"
                          "Result codes: 0 done, 1 no usable connection, 2 no complete reply,\n"
                          "4 not available with the legacy protocol, 5 refused by the scale.\n"
                          "A failure status prints"),
            std::string::npos)
      << help.out;
}

// Builds a legacy scale on a pty mapped to port 21, then reaches it only through the CLI's own
// --device option.
TEST_F(CliTest, DeviceMapAndCodePage) {
  sim::SimConfig c;
  c.variant = sim::SimVariant::kLegacy;
  c.weight = 42;
  ServeSerial(c, 21);
  const std::string path = Sim().PtyPath();
  SetSerialDevice(21, "");
  // Text is set with a non-ASCII UTF-8 value under code page 1251; a set prints nothing, so it is
  // absent from the expected output.
  const CliRun r =
      Cli({"--device", "21=" + path, "--codepage", "1251", "Connection=COM21", "OpenConnection",
           "ReadWeight", "Weight", "Text=\xD0\x96", "CloseConnection"});
  EXPECT_EQ(r.code, cli::kExitOk) << r.err;
  EXPECT_EQ(r.out, "OpenConnection=0\nReadWeight=0\nWeight=42\nCloseConnection=0\n");
  // The code page chosen by --codepage stays in force after the run, so it is checked here and
  // 1252 is restored for later tests.
  EXPECT_EQ(WideToAnsi(u"\u0416"), "\xC6") << "code page 1251 is in force";
  ASSERT_TRUE(SetCodePage(1252));
}

TEST_F(CliTest, WatchShowsOneLiveLine) {
  sim::SimConfig c;
  c.weight = 10;
  c.weight_step = 5;
  ServeTcp(c, "127.22.0.2");
  // With weight_step 5 every weight reply grows by 5, so the live line rewritten after each \r
  // shows changing values, and the run still ends with a newline.
  const CliRun r = Cli(
      {"Connection=127.22.0.2", "OpenConnection", "--watch", "--interval", "10", "--count", "3"});
  EXPECT_EQ(r.code, cli::kExitOk) << r.err;
  EXPECT_NE(r.out.find("\rWeight=15 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\rWeight=25 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("result=0  stable "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
}

// ReadStableWeight=MS: the state, and exit code 3 when no weight good for a
// sale came before the deadline; the items after it run only on success.
TEST_F(CliTest, ReadStableWeightWaitsForASaleWeight) {
  struct Case {
    bool stable;
    std::uint32_t settle_after;
    std::int32_t weight;
    bool allow_zero;
    int code;
    const char* out;
  };
  // The first case rises by 2 per reply and reads 708 once settled; unstable, zero and below-zero
  // weights end with kExitNotStable and skip Weight, unless --allow-zero accepts zero.
  const Case cases[] = {
      {true, 4, 700, false, cli::kExitOk, "ReadStableWeight=stable\nWeight=708\n"},
      {false, 0, 700, false, cli::kExitNotStable, "ReadStableWeight=unstable\n"},
      {true, 0, 0, false, cli::kExitNotStable, "ReadStableWeight=zero\n"},
      {true, 0, 0, true, cli::kExitOk, "ReadStableWeight=zero\nWeight=0\n"},
      {true, 0, -5, false, cli::kExitNotStable, "ReadStableWeight=under_zero\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    sim::SimConfig config;
    config.weight = c.weight;
    config.weight_step = c.settle_after > 0 ? 2 : 0;
    config.stable = c.stable;
    config.settle_after = c.settle_after;
    // Each case gets a fresh loopback address, and its simulator is stopped at the end of the
    // pass.
    const std::string address = "127.22.1." + std::to_string(++n);
    ServeTcp(config, address);
    std::vector<std::string> args = {"Connection=" + address, "OpenConnection",
                                     "ReadStableWeight=400", "Weight"};
    if (c.allow_zero) args.insert(args.begin(), "--allow-zero");
    const CliRun r = Cli(args);
    EXPECT_EQ(r.code, c.code) << n << r.err;
    EXPECT_EQ(r.out, std::string("OpenConnection=0\n") + c.out) << n;
    Sim().Stop();
  }
}

TEST_F(CliTest, SignalEndsTheRunDuringACall) {
  // The scale answers later than the driver waits: every call takes 4 s.
  sim::SimConfig c;
  c.delay_ms = 4500;
  ServeTcp(c, "127.22.0.3");
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    // A signal needs a real process, so the built CLI binary runs in a child with its output sent
    // to /dev/null; _exit(127) ends the child if exec fails.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::execl(RD_CLI_PATH, RD_CLI_PATH, "Connection=127.22.0.3", "OpenConnection", "ReadWeight",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Gives the child time to be inside its first call, well short of the 4500 ms reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    int status = 0;
    const auto ms = ElapsedMs([&] {
      ::kill(child, signal_number);
      ::waitpid(child, &status, 0);
    });
    // The run must end within a second of the signal, as a normal exit with status 128 plus the
    // signal number rather than death by the signal.
    EXPECT_LT(ms, 1000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal_number);
  }
}

TEST_F(CliTest, StopSkipsTheItemsStillToCome) {
  // The stop flag is set before the run, so no item runs: the result is kExitInterrupted, nothing
  // is printed, and no scale needs to serve this address.
  std::atomic<bool> stop{true};
  std::ostringstream out, err;
  EXPECT_EQ(cli::RunCommandLine({"Connection=127.22.0.4", "OpenConnection"}, out, err, &stop),
            cli::kExitInterrupted);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace rd::test
