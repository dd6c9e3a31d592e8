// Tests for the log filter, the record path to the sinks, start-up from the environment
// (each in a fresh child process, since it runs once per process) and the file sink.
#include "utils/logging.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::log {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::SizeIs;

// Runs the directive parser over tables of cases, then drives the record path through CaptureSink,
// which replaces the process-wide sinks and filter while it lives, so a capture test reads back
// only what was written under it. Tests that install the logger or read a log file back do so
// inside EXPECT_EXIT. There the exit code carries the verdict, because expectations that fail in a
// child process are not reported by the parent.
struct FilterCase {
  const char* name;
  const char* directives;
  const char* target;
  LevelFilter expected;
};

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, PicksLevelForTarget) {
  const Filter filter = Filter::parse(GetParam().directives);
  EXPECT_EQ(filter.level_for(GetParam().target), GetParam().expected);
}

// Separates prefix from boundary: nuvra::storage::app_database gets debug, while
// nuvra::storage_plane shares the leading characters but has no "::" after them and falls back to
// the bare warn.
constexpr const char* kMixed = "warn,nuvra::storage=debug,nuvra_desktop=trace";
// The order is mixed on purpose of the length rule: for nuvra::storage::cache::lease the last
// match is debug, yet off must win, and for nuvra::storage::app_database the first match is error,
// yet debug must win.
constexpr const char* kNested = "nuvra::storage::cache=off,nuvra=error,nuvra::storage=debug";

// With no usable directive the filter falls back to info, but a valid directive that names a
// target and no bare level leaves the other targets off: "nuvra::storage=debug" gives off for
// nuvra::runtime. A lone "nuvra=loud" counts as no directive at all, so it gives info, not off.
INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTest,
    ::testing::Values(
        FilterCase{"EmptyIsInfo", "", "nuvra::storage", LevelFilter::kInfo},
        FilterCase{"BlankIsInfo", " , ", "nuvra::storage", LevelFilter::kInfo},
        FilterCase{"BareLevel", "debug", "anything", LevelFilter::kDebug},
        FilterCase{"LevelCaseInsensitive", "WARN", "x", LevelFilter::kWarn},
        FilterCase{"Off", "off", "nuvra_desktop", LevelFilter::kOff},
        FilterCase{"MixedModuleBelowTarget", kMixed, "nuvra::storage::app_database",
                   LevelFilter::kDebug},
        FilterCase{"MixedExactTarget", kMixed, "nuvra::storage", LevelFilter::kDebug},
        FilterCase{"MixedPrefixWithoutBoundary", kMixed, "nuvra::storage_plane",
                   LevelFilter::kWarn},
        FilterCase{"MixedOtherTarget", kMixed, "nuvra_desktop", LevelFilter::kTrace},
        FilterCase{"MixedDefault", kMixed, "nuvra::commands::workflow", LevelFilter::kWarn},
        FilterCase{"MixedNameLongerThanTarget", kMixed, "nuvra_desktopx", LevelFilter::kWarn},
        FilterCase{"LongestWinsDeepest", kNested, "nuvra::storage::cache::lease",
                   LevelFilter::kOff},
        FilterCase{"LongestWinsMiddle", kNested, "nuvra::storage::app_database",
                   LevelFilter::kDebug},
        FilterCase{"LongestWinsShortest", kNested, "nuvra::runtime", LevelFilter::kError},
        FilterCase{"TargetOnlyLeavesOthersOff", "nuvra::storage=debug", "nuvra::runtime",
                   LevelFilter::kOff},
        FilterCase{"BareTargetIsEverything", "nuvra::storage", "nuvra::storage::x",
                   LevelFilter::kTrace},
        FilterCase{"LaterSameTargetWins", "nuvra=debug,nuvra=warn", "nuvra", LevelFilter::kWarn},
        FilterCase{"LaterBareLevelWins", "info,error", "x", LevelFilter::kError},
        FilterCase{"SpacesAroundPieces", " warn , nuvra = debug ,", "nuvra::x",
                   LevelFilter::kDebug},
        FilterCase{"BadLevelIgnored", "warn,nuvra=loud", "nuvra", LevelFilter::kWarn},
        FilterCase{"AllBadIsInfo", "nuvra=loud", "nuvra", LevelFilter::kInfo}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

struct ProblemCase {
  const char* name;
  const char* directives;
  // The rejected directive including its quotes, as the problem text must show it.
  const char* mentioned;
};

class FilterProblemTest : public ::testing::TestWithParam<ProblemCase> {};

// The leading "debug," shows that a malformed neighbour is dropped alone: it adds exactly one
// problem, and target x, which no case names, still reads debug.
TEST_P(FilterProblemTest, ReportsOneProblemAndKeepsTheRest) {
  const Filter filter = Filter::parse(std::string("debug,") + GetParam().directives);
  ASSERT_THAT(filter.problems(), SizeIs(1));
  EXPECT_THAT(filter.problems()[0], HasSubstr(GetParam().mentioned));
  EXPECT_EQ(filter.level_for("x"), LevelFilter::kDebug);
}

// A bare word that is no level is still checked for the shape of a target: "warn/abc" is a problem
// here, while "nuvra::storage" in the table above is accepted.
INSTANTIATE_TEST_SUITE_P(
    Malformed, FilterProblemTest,
    ::testing::Values(ProblemCase{"UnknownLevel", "nuvra=loud", "\"nuvra=loud\""},
                      ProblemCase{"EmptyTarget", "=warn", "\"=warn\""},
                      ProblemCase{"EmptyLevel", "nuvra=", "\"nuvra=\""},
                      ProblemCase{"TwoEquals", "a=b=c", "\"a=b=c\""},
                      ProblemCase{"NotATarget", "warn/abc", "\"warn/abc\""},
                      ProblemCase{"SpaceInTarget", "nuvra storage=info", "\"nuvra storage=info\""}),
    [](const ::testing::TestParamInfo<ProblemCase>& info) { return std::string(info.param.name); });

// Sharing the suite name with the parameterised fixture is no clash, because those cases are
// registered as Directives/FilterTest.
TEST(FilterTest, WellFormedHasNoProblems) {
  EXPECT_THAT(Filter::parse(kMixed).problems(), IsEmpty());
  EXPECT_THAT(Filter().problems(), IsEmpty());
  EXPECT_EQ(Filter().level_for("nuvra::storage"), LevelFilter::kInfo);
}

TEST(StyleTest, ParsesThreeNames) {
  EXPECT_EQ(parse_style("auto"), Style::kAuto);
  EXPECT_EQ(parse_style(" Always "), Style::kAlways);
  EXPECT_EQ(parse_style("never"), Style::kNever);
  EXPECT_EQ(parse_style("colour"), std::nullopt);
  // Blank text is absent rather than kAuto, so the caller has to choose the default.
  EXPECT_EQ(parse_style(""), std::nullopt);
}

TEST(CaptureTest, RecordsCarryTargetsAndPassTheFilter) {
  CaptureSink capture("warn,nuvra::storage=debug");
  NUVRA_LOG_DEBUG("nuvra::storage::app_database", "[StoragePlane] opened {}", "app.db");
  NUVRA_LOG_DEBUG("nuvra::desktop_lifecycle", "dropped");
  // Judged by the bare warn, since storage_plane is not below nuvra::storage; under that target's
  // debug level an info record would have passed.
  NUVRA_LOG_INFO("nuvra::storage_plane", "dropped too");
  NUVRA_LOG_ERROR("nuvra_desktop", "[Startup] failed: {}", 42);
  // The function form goes through the same filter as the macros, but its arguments are evaluated
  // before the check.
  log(Level::kWarn, "nuvra::runtime", "tick {} failed", 3);
  EXPECT_THAT(capture.records(),
              ElementsAre(Record{Level::kDebug, "nuvra::storage::app_database",
                                 "[StoragePlane] opened app.db"},
                          Record{Level::kError, "nuvra_desktop", "[Startup] failed: 42"},
                          Record{Level::kWarn, "nuvra::runtime", "tick 3 failed"}));
}

// The counter rises only if the macro reaches fmt::format. Were the macro to forward to the log()
// function instead, the dropped info record would already leave calls at 1.
TEST(CaptureTest, DisabledRecordsDoNotEvaluateArguments) {
  CaptureSink capture("error");
  int calls = 0;
  auto costly = [&calls] { return ++calls; };
  NUVRA_LOG_INFO("nuvra::x", "{}", costly());
  EXPECT_EQ(calls, 0);
  NUVRA_LOG_ERROR("nuvra::x", "{}", costly());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(enabled(Level::kWarn, "nuvra::x"));
  EXPECT_TRUE(enabled(Level::kError, "nuvra::x"));
}

TEST(CaptureTest, LineShowsTimeLevelTargetAndMessage) {
  CaptureSink capture;
  NUVRA_LOG_WARN("nuvra::storage", "[StoragePlane] layout failed: {}", "denied");
  NUVRA_LOG_TRACE("nuvra_desktop", "t");
  ASSERT_THAT(capture.lines(), SizeIs(2));
  // MatchesRegex has to match the whole line, so this also rules out colour codes before the
  // timestamp and a line break after the message.
  EXPECT_THAT(capture.lines()[0],
              MatchesRegex(R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z )"
                           R"(WARN  nuvra::storage\] \[StoragePlane\] layout failed: denied)"));
  // The level is padded to five columns: TRACE fills them and is followed by one space, WARN by
  // two.
  EXPECT_THAT(capture.lines()[1], MatchesRegex(R"(\[.*Z TRACE nuvra_desktop\] t)"));
}

// Calls made straight to spdlog carry no target and are recorded under "nuvra"; critical has no
// counterpart in Level and arrives as kError.
TEST(CaptureTest, DirectSpdlogCallsLandInTheSameSink) {
  CaptureSink capture("info");
  spdlog::warn("direct {}", 1);
  spdlog::debug("filtered");
  spdlog::critical("worst");
  EXPECT_THAT(capture.records(), ElementsAre(Record{Level::kWarn, "nuvra", "direct 1"},
                                             Record{Level::kError, "nuvra", "worst"}));
}

TEST(CaptureTest, InnerCaptureTakesOverAndHandsBack) {
  CaptureSink outer("info");
  {
    CaptureSink inner("error");
    // The error filter of inner drops this, and outer misses it although its own info filter would
    // pass it, because only the innermost capture is active.
    NUVRA_LOG_INFO("a", "hidden from both");
    NUVRA_LOG_ERROR("a", "inner");
    EXPECT_THAT(inner.records(), SizeIs(1));
  }
  // Arrives only if the destructor of inner restored both the sink and the filter; under a
  // leftover error filter it would be dropped.
  NUVRA_LOG_INFO("a", "outer");
  EXPECT_THAT(outer.records(), ElementsAre(Record{Level::kInfo, "a", "outer"}));
}

TEST(CaptureTest, ConcurrentWritersLoseNothing) {
  CaptureSink capture;
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while earlier threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) NUVRA_LOG_INFO("nuvra::x", "{}-{}", t, i);
    });
  }
  // Joining comes before the count and before capture is destroyed, so no thread is still writing;
  // 4 threads with 200 records each must give 800.
  for (auto& thread : threads) thread.join();
  EXPECT_THAT(capture.records(), SizeIs(kThreads * kEach));
}

// Whitespace is folded as well as secrets replaced: the line break and space after the brace
// become one space, which keeps a multi-line error body on a single log line.
TEST(RedactedTest, DiagnosticArgumentsAreScrubbed) {
  CaptureSink capture;
  NUVRA_LOG_WARN("nuvra::media", "[MediaJobs] provider said: {}",
                 redacted("401 {\n \"api_key\": \"sk-live\"\n} Authorization: Bearer abc"));
  EXPECT_THAT(
      capture.records(),
      ElementsAre(Record{Level::kWarn, "nuvra::media",
                         "[MediaJobs] provider said: 401 { \"api_key\": "
                         "\"[redacted-secret]\" } Authorization: Bearer [redacted-secret]"}));
}

TEST(FileSinkTest, UnopenablePathIsAnError) {
  // Here testing:: is the project's helper namespace, as TempDir in gtest is a function; gtest
  // names therefore need the leading "::".
  testing::TempDir dir;
  const Status status = add_file_sink(dir.path().string());  // a folder, not a file
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().text(), HasSubstr("open log file"));
}

// Start-up from the environment happens once per process, so each case runs in a fresh one.
class FreshProcessTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // The threadsafe style starts the test binary anew for the child, so its logger state is
    // untouched. A plain fork would inherit whatever earlier tests had set up in this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

struct EnvCase {
  const char* name;
  // Absent unsets the variable, a different input from an empty string, though both must lead to
  // info.
  std::optional<const char*> filter;
  // passes and dropped are neighbouring levels, so together they pin the threshold: debug passing
  // and trace dropped can only mean debug.
  Level passes;
  Level dropped;
};

class InitFromEnvTest : public FreshProcessTest, public ::testing::WithParamInterface<EnvCase> {};

TEST_P(InitFromEnvTest, InstallsTheFilter) {
  const EnvCase c = GetParam();
  // The environment changes and the installed logger stay in the child and end with it, so the
  // cases cannot affect one another.
  EXPECT_EXIT(
      {
        if (c.filter) {
          setenv("NUVRA_LOG", *c.filter, 1);
        } else {
          unsetenv("NUVRA_LOG");
        }
        setenv("NUVRA_LOG_STYLE", "never", 1);
        const bool ok = init_from_env() && enabled(c.passes, "nuvra::storage::cache") &&
                        !enabled(c.dropped, "nuvra::storage::cache");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// In the Target case the bare error would drop debug, so the probe nuvra::storage::cache passes
// only through the directive for its parent.
INSTANTIATE_TEST_SUITE_P(
    Env, InitFromEnvTest,
    ::testing::Values(EnvCase{"Unset", std::nullopt, Level::kInfo, Level::kDebug},
                      EnvCase{"Empty", "", Level::kInfo, Level::kDebug},
                      EnvCase{"Blank", " \t ", Level::kInfo, Level::kDebug},
                      EnvCase{"Target", "error,nuvra::storage=debug", Level::kDebug, Level::kTrace},
                      EnvCase{"Bare", "warn", Level::kWarn, Level::kInfo}),
    [](const ::testing::TestParamInfo<EnvCase>& info) { return std::string(info.param.name); });

// Exit codes 2 to 5 tell which step failed. The capture exists before the first init so that the
// warnings land in it, the directive's first and the style's second. The second init must return
// false although the variable now says off. Once the capture and its trace filter are gone, debug
// passing and trace dropped show that the first configuration holds.
TEST_F(FreshProcessTest, SecondInitDoesNothingAndBadValuesWarnOnce) {
  EXPECT_EXIT(
      {
        setenv("NUVRA_LOG", "debug,nuvra=loud", 1);
        setenv("NUVRA_LOG_STYLE", "sparkly", 1);
        std::vector<Record> records;
        {
          CaptureSink capture;
          if (!init_from_env()) std::exit(2);
          setenv("NUVRA_LOG", "off", 1);
          if (init_from_env()) std::exit(3);
          records = capture.records();
        }
        const bool warned = records.size() == 2 && records[0].level == Level::kWarn &&
                            records[0].target == "nuvra::log" &&
                            records[0].message.find("nuvra=loud") != std::string::npos &&
                            records[1].message.find("sparkly") != std::string::npos;
        if (!warned) std::exit(4);
        // The first configuration stays once the capture has gone.
        std::exit(enabled(Level::kDebug, "nuvra::x") && !enabled(Level::kTrace, "nuvra::x") ? 0
                                                                                            : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FreshProcessTest, FileSinkReceivesRecords) {
  const std::string path = (temp_path() / "logs" / "desktop.log").string();
  // No init call precedes the sink, so the default info level decides what is written. Reading the
  // file right after logging also requires that a record is flushed by the time the macro returns.
  EXPECT_EXIT(
      {
        if (!add_file_sink(path)) std::exit(2);
        NUVRA_LOG_WARN("nuvra_desktop", "[Startup] into the file");
        NUVRA_LOG_DEBUG("nuvra_desktop", "below the default filter");
        const std::string content = testing::read_file(path);
        const bool ok =
            content.find("WARN  nuvra_desktop] [Startup] into the file\n") != std::string::npos &&
            content.find("below the default") == std::string::npos &&
            content.find("\x1b[") == std::string::npos;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nuvra::log
