// The adserver program's command line: what it refuses, and that the address it prints is
// the one it listens on.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tools/testsupport/spawn_on_pipes.h"

namespace {

using namespace std::chrono_literals;

// Each test gets a standard-error file named after the process id in the temp folder, and it is
// removed both before and after the test. spawn and waitForEnd both pass that same path to the
// testsupport helpers, so a program and the wait that ends it always refer to one file.
class AdServerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    errPath_ = std::filesystem::temp_directory_path() /
               ("adserver-program-test-" + std::to_string(::getpid()) + ".err");
    // Removes any file left from an earlier run under the same process id, so the file can hold
    // only this test's output.
    std::filesystem::remove(errPath_);
  }
  void TearDown() override { std::filesystem::remove(errPath_); }

  // EXPECT_NE is used rather than ASSERT_NE because gtest's ASSERT macros need a function that
  // returns void. A failed start is recorded, and the program (with pid -1) is still returned.
  testsupport::SpawnedProgram spawn(const std::vector<std::string>& args) {
    auto program = testsupport::spawnOnPipes(ADSERVER_PATH, args, {}, errPath_.string());
    EXPECT_NE(program.pid, -1) << "adserver did not start: errno " << program.error;
    return program;
  }
  testsupport::EndedProgram waitForEnd(testsupport::SpawnedProgram& program) {
    return testsupport::waitForEnd(program, errPath_.string());
  }

  std::filesystem::path errPath_;
};

// Each case runs the program with its arguments and expects status 2, nothing on standard output,
// and the named text on standard error. It also expects the usage line, except for the scenario
// cases, which are marked withUsage false.
TEST_F(AdServerProgramTest, RefusesALineItDoesNotTakeNamingWhatWasWrong) {
  struct Case {
    std::vector<std::string> args;
    std::string named;
    bool withUsage = true;  // a scenario is refused with what is wrong in it alone
  };
  // A scenario with a status HTTP has not.
  const auto bad = std::filesystem::temp_directory_path() /
                   ("adserver-program-test-" + std::to_string(::getpid()) + "-status.json");
  // The status 999 is outside the 100 to 599 range that the expected message names.
  std::ofstream(bad) << R"({"ads": {"a": {"status": 999}}})";
  // replace_extension works on a copy made by path(bad), so bad keeps its .json name while notJSON
  // gets .txt and folder gets .d.
  const auto notJSON = std::filesystem::path(bad).replace_extension(".txt");
  std::ofstream(notJSON) << "{oops";
  const auto folder = std::filesystem::path(bad).replace_extension(".d");
  std::filesystem::create_directories(folder);
  const std::vector<Case> cases = {
      {{"--port", "99999"}, "\"99999\""},   // beyond the ports there are
      {{"--port", "65536"}, "\"65536\""},   // one beyond
      {{"--port", "abc"}, "\"abc\""},       // no number at all
      {{"--port", "12x"}, "\"12x\""},       // a number followed by more
      {{"--port", "-1"}, "\"-1\""},         // below zero
      {{"--port", " 80"}, "\" 80\""},       // not written in full
      {{"--port", ""}, "\"\""},             // empty
      {{"--port"}, "--port needs a value"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"extra"}, "\"extra\""},
      {{"--log", "/nonexistent/dir/x.log"}, "/nonexistent/dir/x.log"},
      {{"--creatives", "/nonexistent"}, "/nonexistent is not a folder"},
      {{"--scenario", "/nonexistent/scenario.json"}, "/nonexistent/scenario.json", false},
      {{"--scenario", bad.string()}, bad.string() + ": ads.a.status must be an integer from 100 to 599", false},
      {{"--scenario", notJSON.string()}, notJSON.string() + ": the scenario is not JSON", false},
      {{"--scenario", folder.string()}, "cannot read the scenario file " + folder.string() + ": it is a folder", false},
  };
  for (const auto& c : cases) {
    std::string line;
    // Each argument is put in brackets so that an empty one or one with a leading space, such as
    // "" or " 80", can be seen in the failure trace.
    for (const auto& a : c.args) line += "[" + a + "] ";
    SCOPED_TRACE(line);
    auto program = spawn(c.args);
    const auto ended = waitForEnd(program);
    EXPECT_EQ(ended.status, 2);
    // gtest builds the text after << only when the check fails, so front() is called only when out
    // is not empty.
    EXPECT_TRUE(ended.out.empty()) << ended.out.front();
    EXPECT_NE(ended.err.find(c.named), std::string::npos) << ended.err;
    if (c.withUsage) {
      EXPECT_NE(ended.err.find("usage: adserver "), std::string::npos) << ended.err;
    }
  }
  // Only EXPECT checks run in the loop, so execution always reaches this point and the files are
  // removed even when cases fail.
  std::filesystem::remove(bad);
  std::filesystem::remove(notJSON);
  std::filesystem::remove(folder);
}

// SIGINT and SIGTERM end it, also while it waits for its standard input to close, as its
// end does: the requests it served are in its log, and it exits with status 0.
TEST_F(AdServerProgramTest, EitherStopSignalEndsItWithOrWithoutStdinLifetime) {
  const auto log = std::filesystem::temp_directory_path() /
                   ("adserver-program-test-" + std::to_string(::getpid()) + "-signals.log");
  // Four runs in all: each stop signal, with and without --stdin-lifetime.
  for (const bool stdinLifetime : {false, true}) {
    for (const int signal : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(stdinLifetime ? "--stdin-lifetime " : "") + std::to_string(signal));
      // The log is removed first so the later search matches only the request made in this run.
      std::filesystem::remove(log);
      std::vector<std::string> args = {"--log", log.string()};
      if (stdinLifetime) args.push_back("--stdin-lifetime");
      auto program = spawn(args);
      testsupport::LineReader reader;
      std::string line;
      // The program's first line on standard output is the address it listens on. The test waits
      // at most 60 seconds for it.
      ASSERT_EQ(reader.next(program.fromChild, 60s, line), testsupport::LineReader::Status::Line);
      const std::string prefix = "adserver listening on http://127.0.0.1:";
      ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
      // The port is the text after the prefix; stoi stops at the first character that is not a
      // digit.
      httplib::Client client("127.0.0.1", std::stoi(line.substr(prefix.size())));
      auto page = client.Get("/qads/static/sdk/native/sdk-core-v40.html");
      ASSERT_TRUE(page);
      ASSERT_EQ(::kill(program.pid, signal), 0);
      // Its standard input is still open: only the signal can end it.
      EXPECT_EQ(reader.next(program.fromChild, 60s, line), testsupport::LineReader::Status::Closed);
      const auto ended = waitForEnd(program);
      EXPECT_EQ(ended.status, 0) << ended.err;
      std::ifstream in(log);
      const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_NE(logged.find("sdk-core-v40.html"), std::string::npos) << logged;
    }
  }
  std::filesystem::remove(log);
}

// A port another adserver holds: refused with the port and the reason, status 1, and the
// first server keeps it alone.
TEST_F(AdServerProgramTest, RefusesAPortAnotherServerHolds) {
  // This first server is ended only at the test's end by waitForEnd, so it is still holding its
  // port while the second program tries to bind it.
  auto first = spawn({"--stdin-lifetime"});
  testsupport::LineReader reader;
  std::string line;
  ASSERT_EQ(reader.next(first.fromChild, 60s, line), testsupport::LineReader::Status::Line);
  const std::string prefix = "adserver listening on http://127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  const std::string port = line.substr(prefix.size());
  // The second program gets its own error file so its message is not mixed with the first
  // program's output in errPath_.
  const auto secondErr = errPath_.string() + ".second";
  // It gets the same port plus --stdin-lifetime, so failing to listen is the only thing that can
  // end it early.
  auto second = testsupport::spawnOnPipes(ADSERVER_PATH, {"--port", port, "--stdin-lifetime"}, {}, secondErr);
  const auto refused = testsupport::waitForEnd(second, secondErr);
  std::filesystem::remove(secondErr);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.out.empty()) << refused.out.front();
  EXPECT_NE(refused.err.find("cannot listen on 127.0.0.1:" + port + ": Address already in use"), std::string::npos)
      << refused.err;
  // After the refusal, the first server still answers on the port.
  httplib::Client client("127.0.0.1", std::stoi(port));
  auto page = client.Get("/qads/static/sdk/native/sdk-core-v40.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(waitForEnd(first).status, 0);
}

TEST_F(AdServerProgramTest, TheAddressItPrintsIsTheOneItListensOn) {
  // The loop runs twice, once with no --port option and once with --port 0. Both times the printed
  // port must answer with status 200.
  for (const std::vector<std::string>& port : {std::vector<std::string>{}, std::vector<std::string>{"--port", "0"}}) {
    std::vector<std::string> args = port;
    args.push_back("--stdin-lifetime");
    auto program = spawn(args);
    testsupport::LineReader reader;
    std::string line;
    ASSERT_EQ(reader.next(program.fromChild, 60s, line), testsupport::LineReader::Status::Line);
    const std::string prefix = "adserver listening on http://127.0.0.1:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const int printed = std::stoi(line.substr(prefix.size()));
    httplib::Client client("127.0.0.1", printed);
    auto page = client.Get("/qads/static/sdk/native/sdk-core-v40.html");
    ASSERT_TRUE(page) << line;
    EXPECT_EQ(page->status, 200);
    const auto ended = waitForEnd(program);  // its standard input closes: it ends
    EXPECT_EQ(ended.status, 0) << ended.err;
  }
}

}  // namespace
