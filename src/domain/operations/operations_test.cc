// The system mode files, the lock, the audit log and the audit timeline.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/operations/audit_log.h"
#include "domain/operations/audit_timeline.h"
#include "domain/operations/system_mode.h"
#include "storage/manager_audit_log.h"
#include "storage_plane/roots.h"
#include "testing/file_modes.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/runtime.h"

namespace nuvra::domain::operations {
namespace {

using ::testing::StartsWith;

using testing::read_file;
using testing::write_file;

// Each test gets its own data directory and an OperationsState bound to the mode file inside it.
class OperationsTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Only now does the data directory point into the test's folder.
    state_ = std::make_unique<OperationsState>(operations_system_mode_path());
    // Stops the test before it can write if the mode file would lie outside the temporary folder.
    ASSERT_THAT(operations_system_mode_path().string(), StartsWith(temp_path().string()));
  }
  // A pointer because the state needs the mode file's path at construction, and that path is right
  // only after the base SetUp has run.
  std::unique_ptr<OperationsState> state_;
};

TEST_F(OperationsTest, GetWithoutFileAnswersDefaultAndCreatesNothing) {
  Result<OperationsSystemMode> mode = get_operations_system_mode();
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, OperationsSystemMode{});
  EXPECT_FALSE(std::filesystem::exists(operations_system_mode_path()));
  // Reading must leave no trace: not even the data directory may appear as a side effect.
  EXPECT_FALSE(std::filesystem::exists(data_dir()));
}

TEST_F(OperationsTest, SetWritesTheFourLineFileAndGetReadsItBack) {
  Result<OperationsSystemMode> set = set_operations_system_mode(*state_, {true, std::nullopt});
  ASSERT_TRUE(set) << set.error().text();
  // Two-space indent, explicit null for the absent time and no newline at the end; the comparison
  // is byte for byte.
  const std::string expected = "{\n  \"readOnly\": true,\n  \"dangerUnlockUntil\": null\n}";
  EXPECT_EQ(read_file(operations_system_mode_path()), expected);
  // One set has to leave the same text under both paths: the operations file that the getter
  // reads, and the state file on the storage side.
  EXPECT_EQ(read_file(storage::state_system_mode_path()), expected);
  EXPECT_EQ(get_operations_system_mode(), (OperationsSystemMode{true, std::nullopt}));
}

TEST_F(OperationsTest, DangerUnlockTextIsStoredUnchanged) {
  // The field is carried as text and not parsed as a time, so words, quotes and non-ASCII
  // characters must survive the trip through JSON.
  for (std::string text : {"2025-03-01T10:00:00Z", "not a time at all", "", "明天 \"早上\""}) {
    ASSERT_TRUE(set_operations_system_mode(*state_, {false, text}));
    EXPECT_EQ(get_operations_system_mode(), (OperationsSystemMode{false, text}));
  }
}

TEST_F(OperationsTest, SwitchingReadOnlyRefusesAndLiftsGuardedWritesAtOnce) {
  // Shows that the guard lets this operation through at first, so that the refusal below can only
  // come from the switch.
  ASSERT_TRUE(storage::guard_read_only_write("operations.link_document"));
  ASSERT_TRUE(set_operations_system_mode(*state_, {true, std::nullopt}));
  Status refused = storage::guard_read_only_write("operations.link_document");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "当前处于只读模式，已阻止写操作: operations.link_document");
  // Setting is not guarded: it works while read-only.
  ASSERT_TRUE(set_operations_system_mode(*state_, {false, std::nullopt}));
  // The guard has to follow the second set without a restart or a new state object.
  EXPECT_TRUE(storage::guard_read_only_write("operations.link_document"));
}

TEST_F(OperationsTest, ReadFailuresHaveTheirTexts) {
  // Cut off in the middle of "true", so the file can be read but not parsed.
  write_file(operations_system_mode_path(), "{\"readOnly\": tru");
  Result<OperationsSystemMode> bad = get_operations_system_mode();
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), StartsWith("解析 system mode 失败: "));
  EXPECT_FALSE(system_mode_is_read_only());  // the check reads its own file

  // A repeated key is an error and the last value does not win. Column 27 is the closing quote of
  // the second name: the first pair with its comma fills columns 1 to 17, and the ten characters
  // of "readOnly" with quotes follow.
  write_file(operations_system_mode_path(), R"({"readOnly":true,"readOnly":false})");
  bad = get_operations_system_mode();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "解析 system mode 失败: duplicate field `readOnly` at line 1 column 27");

  std::filesystem::remove(operations_system_mode_path());
  // A folder at the file's path exists but cannot be read as a file, which must give the read
  // error and not the default of a missing file.
  std::filesystem::create_directories(operations_system_mode_path());
  bad = get_operations_system_mode();
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), StartsWith("读取 system mode 失败: "));
}

TEST_F(OperationsTest, WriteFailureHasItsText) {
  // A file where the parent folder should be.
  write_file(data_dir() / "blocker", "x");
  // A state of its own with a path below a plain file, so the parent folder cannot be created;
  // state_ keeps its usable path.
  OperationsState blocked(data_dir() / "blocker" / "operations-system-mode.json");
  Result<OperationsSystemMode> written = set_operations_system_mode(blocked, {true, std::nullopt});
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().text(), StartsWith("写入 system mode 失败: "));
  // A failed set must not switch the mode on: the check that guards writes still has to answer
  // false.
  EXPECT_FALSE(system_mode_is_read_only());
}

TEST_F(OperationsTest, AHolderThatThrewPoisonsTheLock) {
  try {
    // The guard is inside the try block so that unwinding destroys it while the exception is in
    // flight. That is what marks the lock as poisoned; a release in the normal way does not.
    auto guard = state_->lock();
    ASSERT_TRUE(guard);
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(state_->poisoned());
  // Once poisoned, the lock refuses later callers with an error in place of letting them go on,
  // and the refusal comes before any file is written.
  Result<OperationsSystemMode> set = set_operations_system_mode(*state_, {true, std::nullopt});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(), "poisoned lock: another task failed inside");
  EXPECT_FALSE(std::filesystem::exists(operations_system_mode_path()));
}

TEST_F(OperationsTest, ANormalHolderLeavesTheLockUsable) {
  { ASSERT_TRUE(state_->lock()); }
  // The guard above was released at the end of its statement with no exception in flight, so the
  // next set can take the lock.
  EXPECT_FALSE(state_->poisoned());
  EXPECT_TRUE(set_operations_system_mode(*state_, {false, std::nullopt}));
}

// Builds an event in which only id, time, source and level vary. Detail, payload and related
// resource stay unset, and the time is taken as plain text, so tests may pass "t" or "1".
OperationsAuditEvent event(std::string id, std::string occurred_at,
                           OperationsAuditSource source = OperationsAuditSource::kOperations,
                           OperationsAuditLevel level = OperationsAuditLevel::kInfo) {
  OperationsAuditEvent e;
  e.id = std::move(id);
  e.source = source;
  e.level = level;
  e.action = "operations.bindings.bulk_update";
  e.summary = "Updated bindings";
  e.occurred_at = std::move(occurred_at);
  return e;
}

TEST_F(OperationsTest, AuditLogRoundTripsWithEveryKeyPresent) {
  OperationsAuditEvent e = event("audit-1", "2025-03-01T10:00:00+00:00");
  e.payload_json = boost::json::object{{"count", 2}};
  ASSERT_TRUE(append_operations_audit_event(e));
  // One event is one line ending in a newline. Optional fields that are unset are written as null,
  // so each line has the same nine keys in the same order.
  EXPECT_EQ(
      read_file(operations_audit_log_path()),
      R"({"id":"audit-1","source":"operations","level":"info","action":"operations.bindings.bulk_update","summary":"Updated bindings","detail":null,"payloadJson":{"count":2},"occurredAt":"2025-03-01T10:00:00+00:00","relatedResourceId":null})"
      "\n");
  EXPECT_EQ(read_operations_audit_log(), std::vector<OperationsAuditEvent>{e});
}

TEST_F(OperationsTest, AuditLogReaderSkipsLinesThatAreNotEvents) {
  const std::string good =
      R"({"id":"a","source":"operations","level":"info","action":"x","summary":"s","occurredAt":"t"})";
  // Has a key the event does not know, which is ignored and does not cost the line.
  const std::string extra =
      R"({"id":"b","source":"backup","level":"error","action":"x","summary":"s","occurredAt":"t","detail":null,"more":[1]})";
  // The payload is a JSON string that happens to contain JSON. It must stay a string and not be
  // parsed a second time.
  const std::string payload_string =
      R"({"id":"c","source":"skill","level":"warning","action":"x","summary":"s","occurredAt":"t","payloadJson":"{\"a\":1}"})";
  // Between the three good lines stand blank ones and four that must be dropped: x has a
  // capitalised source, y lacks occurredAt, z is cut off in mid-line and d repeats its id key. The
  // last line also has no newline.
  write_file(
      operations_audit_log_path(),
      "\n   \n" + good + "\n" +
          R"({"id":"x","source":"Operations","level":"info","action":"x","summary":"s","occurredAt":"t"})" +
          "\n" + R"({"id":"y","source":"operations","level":"info","action":"x","summary":"s"})" +
          "\n" + extra + "\n" + R"({"id":"z","source":"oper)" + "\n" + payload_string + "\n" +
          R"({"id":"d","id":"d","source":"operations","level":"info","action":"x","summary":"s","occurredAt":"t"})");
  std::vector<OperationsAuditEvent> events = read_operations_audit_log();
  // Of seven lines with content, a, b and c remain, in file order; a bad line does not stop those
  // after it from being read.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].id, "a");
  EXPECT_EQ(events[0].detail, std::nullopt);
  EXPECT_EQ(events[1].id, "b");
  EXPECT_EQ(events[1].level, OperationsAuditLevel::kError);
  EXPECT_EQ(events[2].payload_json, boost::json::value("{\"a\":1}"));
  // Written again, absent and null optional keys come out alike, every key present.
  EXPECT_EQ(
      to_json_text(events[0]),
      R"({"id":"a","source":"operations","level":"info","action":"x","summary":"s","detail":null,"payloadJson":null,"occurredAt":"t","relatedResourceId":null})");
}

TEST(AuditLogLine, OneLineDecodesOrGivesNothing) {
  const std::string good =
      R"({"id":"a","source":"operations","level":"info","action":"x","summary":"s","occurredAt":"t"})";
  // Each pair is a line and the id it must decode to, or none where the line must be passed over.
  // "[1]" is valid JSON but not an object, and "nope" is no known source.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {good, "a"},
      {good + "\r", "a"},  // a line of a log written with CR LF
      {"", std::nullopt},
      {" \t", std::nullopt},
      {good.substr(0, 20), std::nullopt},
      {"[1]", std::nullopt},
      {R"({"id":"a","source":"nope","level":"info","action":"x","summary":"s","occurredAt":"t"})",
       std::nullopt},
  };
  for (const auto& [line, id] : cases) {
    std::optional<OperationsAuditEvent> event = decode_audit_log_line(line);
    // Has to stop the test on a mismatch, because the check below dereferences id whenever an
    // event was decoded.
    ASSERT_EQ(event.has_value(), id.has_value()) << line;
    if (event) {
      EXPECT_EQ(event->id, *id);
    }
  }
}

TEST_F(OperationsTest, MissingOrEmptyLogReadsAsNoEvents) {
  // Nothing has been written yet, so this is the missing file; it reads as no events and not as an
  // error.
  EXPECT_TRUE(read_operations_audit_log().empty());
  write_file(operations_audit_log_path(), "");
  EXPECT_TRUE(read_operations_audit_log().empty());
  write_file(operations_audit_log_path(), "\n\n  \n");
  EXPECT_TRUE(read_operations_audit_log().empty());
}

TEST_F(OperationsTest, AppendAfterALineWithoutNewlineKeepsBothLines) {
  ASSERT_TRUE(append_operations_audit_event(event("one", "1")));
  std::string text = read_file(operations_audit_log_path());
  text.pop_back();  // a writer cut off before its "\n"
  write_file(operations_audit_log_path(), text);
  // The append has to end the unfinished line first. Otherwise both objects would share one line,
  // which does not decode, and both events would be lost.
  ASSERT_TRUE(append_operations_audit_event(event("two", "2")));
  std::vector<OperationsAuditEvent> events = read_operations_audit_log();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].id, "one");
  EXPECT_EQ(events[1].id, "two");
}

TEST_F(OperationsTest, AppendFailsWhenTheFolderCannotBeMade) {
  // A plain file takes the name of the folder that the log needs, so creating the folder fails
  // before any line is written.
  write_file(storage_plane::observability_dir() / "operations", "a file in the way");
  Status appended = append_operations_audit_event(event("x", "t"));
  ASSERT_FALSE(appended);
  EXPECT_THAT(appended.error().text(), StartsWith("创建 operations audit 目录失败: "));
}

TEST_F(OperationsTest, ConcurrentAppendsFromProcessesAndThreadsLoseNothing) {
  constexpr int kProcesses = 4;
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  // The children start threads: forked beside the shared runtime's threads (which earlier tests
  // of this program may have started) they could not under the thread checker.
  runtime::Runtime::shared().stop();
  // Starts the shared runtime again on every return from the test, a failed assertion included, so
  // that later tests find it running. The children leave through _exit, which runs no destructors,
  // and so never do this themselves.
  struct Restart {
    ~Restart() { runtime::Runtime::shared().start(); }
  } restart;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // Separate processes share no mutex, so the appends have to hold up between processes as well
    // as between threads.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<std::thread> threads;
      bool all_ok = true;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kEach; ++i) {
            // Process, thread and round make the id unique, for example "2-0-49", so a lost or
            // doubled line can be told from the rest.
            OperationsAuditEvent e = event(fmt::format("{}-{}-{}", p, t, i), "t");
            e.summary = std::string(3000, 'x');  // longer than one pipe buffer of old writers
            if (!append_operations_audit_event(e)) all_ok = false;
          }
        });
      }
      // Joined before the exit, since _exit would end threads that are still appending.
      for (auto& th : threads) th.join();
      ::_exit(all_ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child reports a failed append through exit code 1; a crash fails the WIFEXITED half.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<OperationsAuditEvent> events = read_operations_audit_log();
  // 4 processes x 4 threads x 50 events = 800. The reader drops lines it cannot decode, so two
  // appends that ran into each other would show up here as a lower count.
  EXPECT_EQ(events.size(), static_cast<std::size_t>(kProcesses * kThreads * kEach));
  std::set<std::string> ids;
  for (const auto& e : events) ids.insert(e.id);
  // Rules out the case where the count is right only because one event was written twice and
  // another lost.
  EXPECT_EQ(ids.size(), events.size());
}

// Writes one backup's meta.json in a folder named after its id. The values are pasted into the
// JSON unescaped, so callers must escape backslashes themselves: the file holds two for each one
// in the decoded path. Doubled braces in the format stand for single ones.
void put_backup(const std::filesystem::path& data, std::string id, std::string created_at,
                std::string note, std::string path) {
  write_file(
      data / "backups" / "config" / id / "meta.json",
      fmt::format(R"({{"id":"{}","createdAt":"{}","note":"{}","backupPath":"{}","sizeBytes":10}})",
                  id, created_at, note, path));
}

TEST_F(OperationsTest, BackupEventsHaveTheirShape) {
  put_backup(data_dir(), "b1", "2025-03-01T10:00:00+00:00", "nightly", "D:\\\\b\\\\1");
  put_backup(data_dir(), "b2", "2025-03-02T10:00:00+00:00", "", "D:\\\\b\\\\2");
  // This and the next two are entries that are not backups: a folder without meta.json, one whose
  // meta.json lacks fields, and a plain file. They are skipped without an error, which leaves two
  // events.
  write_file(data_dir() / "backups" / "config" / "no-meta" / "settings.json", "{}");
  write_file(data_dir() / "backups" / "config" / "bad-meta" / "meta.json", R"({"id":"x"})");
  write_file(data_dir() / "backups" / "config" / "plain-file", "x");
  Result<std::vector<OperationsAuditEvent>> events = list_operations_audit_events({});
  ASSERT_TRUE(events) << events.error().text();
  ASSERT_EQ(events->size(), 2u);
  const OperationsAuditEvent& newest = (*events)[0];
  // The id is the backup's own id behind a "backup:" prefix, and the newer of the two comes first
  // although it was written second.
  EXPECT_EQ(newest.id, "backup:b2");
  EXPECT_EQ(newest.detail, "D:\\b\\2");
  const OperationsAuditEvent& older = (*events)[1];
  // The note and the path are joined by " | " in detail, the bare id goes into relatedResourceId,
  // and the time is passed on as written in meta.json.
  EXPECT_EQ(
      to_json_text(older),
      R"({"id":"backup:b1","source":"backup","level":"info","action":"config_backup_created","summary":"Created config backup b1","detail":"nightly | D:\\b\\1","payloadJson":null,"occurredAt":"2025-03-01T10:00:00+00:00","relatedResourceId":"b1"})");
}

TEST_F(OperationsTest, UnreadableMetaFailsTheWholeList) {
  // This content alone would merely be skipped as incomplete. What makes the list fail is that the
  // file cannot be read, so a permission problem is reported and does not look like a missing
  // backup.
  write_file(data_dir() / "backups" / "config" / "b1" / "meta.json", "{}");
  std::filesystem::permissions(data_dir() / "backups" / "config" / "b1" / "meta.json",
                               std::filesystem::perms::none);
  // Root can open a file whatever its mode, so without this the permissions set above would have
  // no effect there. It must be alive while the list is made.
  nuvra::testing::WithoutFileModeOverride as_a_user;
  ASSERT_TRUE(as_a_user.ok());
  // Confirms that the file really cannot be opened; otherwise the failure expected below would
  // prove nothing.
  ASSERT_FALSE(std::ifstream(data_dir() / "backups" / "config" / "b1" / "meta.json"));
  Result<std::vector<OperationsAuditEvent>> events = list_operations_audit_events({});
  ASSERT_FALSE(events);
  EXPECT_THAT(events.error().text(), StartsWith("读取备份元数据失败: "));
}

TEST_F(OperationsTest, NoSourcesGiveAnEmptyTimeline) {
  Result<std::vector<OperationsAuditEvent>> events = list_operations_audit_events({});
  // Having neither backups nor logs is a normal state, so the result is a success with an empty
  // list.
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
}

// Reduces events to their ids so that a test can compare order and selection in one line.
std::vector<std::string> ids_of(const std::vector<OperationsAuditEvent>& events) {
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(e.id);
  return ids;
}

struct SelectCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique among the cases.
  std::string label;
  OperationsAuditQuery query;
  std::vector<std::string> ids;
};

// Needs no data directory, since the selection works on a list in memory.
class Selection : public ::testing::TestWithParam<SelectCase> {};

TEST_P(Selection, OrdersNewestFirstThenFiltersThenCuts) {
  using S = OperationsAuditSource;
  using L = OperationsAuditLevel;
  // Four events name the same moment in three spellings. The order expected is that of the texts
  // compared as strings, descending: "Z" sorts above "+", and the text without an offset, being a
  // prefix of the others, comes last of the four. backup-same and log-same are equal and keep
  // their order from this list.
  std::vector<OperationsAuditEvent> events = {
      event("backup-same", "2025-03-01T10:00:00+00:00", S::kBackup),
      event("log-same", "2025-03-01T10:00:00+00:00", S::kOperations),
      event("err-old", "2025-01-01T00:00:00+00:00", S::kOperations, L::kError),
      event("err-new", "2025-04-01T00:00:00+00:00", S::kOperations, L::kError),
      event("manager", "2025-03-01T10:00:00", S::kConfig),
      event("half-second", "2025-03-01T09:59:59.500+00:00", S::kBackup, L::kError),
      event("zulu", "2025-03-01T10:00:00Z", S::kOperations),
  };
  EXPECT_EQ(ids_of(select_operations_audit_events(events, GetParam().query)), GetParam().ids);
}

// Query fields are source, level and limit, in that order. An absent limit returns everything that
// matches, while 0 returns nothing. With level error and limit 2, the matches are err-new,
// half-second and err-old, and the last is cut.
INSTANTIATE_TEST_SUITE_P(
    Cases, Selection,
    ::testing::Values(SelectCase{"all_newest_first_ties_stable",
                                 {},
                                 {"err-new", "zulu", "backup-same", "log-same", "manager",
                                  "half-second", "err-old"}},
                      SelectCase{"limit_zero", {std::nullopt, std::nullopt, 0}, {}},
                      SelectCase{"limit_two", {std::nullopt, std::nullopt, 2}, {"err-new", "zulu"}},
                      SelectCase{"source_backup",
                                 {OperationsAuditSource::kBackup, std::nullopt, std::nullopt},
                                 {"backup-same", "half-second"}},
                      // The limit counts matching events, not the newest events overall.
                      SelectCase{"level_error_limit_two",
                                 {std::nullopt, OperationsAuditLevel::kError, 2},
                                 {"err-new", "half-second"}},
                      SelectCase{"source_and_level",
                                 {OperationsAuditSource::kOperations, OperationsAuditLevel::kError,
                                  std::nullopt},
                                 {"err-new", "err-old"}}),
    [](const auto& info) { return info.param.label; });

TEST_F(OperationsTest, TimelineJoinsBackupsBeforeTheLogAtEqualTimes) {
  put_backup(data_dir(), "b1", "2025-03-01T10:00:00+00:00", "", "p");
  // Has exactly the same time text as the backup, so their order is decided only by the order in
  // which the sources are joined before the stable sort.
  ASSERT_TRUE(append_operations_audit_event(event("log", "2025-03-01T10:00:00+00:00")));
  ASSERT_TRUE(append_operations_audit_event(event("newer", "2025-03-02T00:00:00+00:00")));
  Result<std::vector<OperationsAuditEvent>> events = list_operations_audit_events({});
  ASSERT_TRUE(events);
  EXPECT_EQ(ids_of(*events), (std::vector<std::string>{"newer", "backup:b1", "log"}));
  // A limit above the number of matches is no error; the one backup is returned.
  events = list_operations_audit_events({OperationsAuditSource::kBackup, std::nullopt, 5});
  ASSERT_TRUE(events);
  EXPECT_EQ(ids_of(*events), (std::vector<std::string>{"backup:b1"}));
}

TEST(ManagerAuditLine, SourcesLevelsAndShape) {
  // A source of none means that the line must give no event. The level defaults to info, so the
  // rows spell it out mainly where a failure is expected to raise it.
  struct Case {
    const char* line;
    std::optional<OperationsAuditSource> source;
    OperationsAuditLevel level = OperationsAuditLevel::kInfo;
  };
  using S = OperationsAuditSource;
  using L = OperationsAuditLevel;
  // The action's name decides the source, and ".failed" normally raises the level to error, but
  // config.backup.failed stays info. provider_auth.refresh and config.provider.save give no event,
  // the latter despite its "config." start. The last three rows break the shape: no brackets round
  // the time, none round the action, and no space after the action.
  const Case cases[] = {
      {"[2025-03-01 10:00:00] [config.save] saved", S::kConfig},
      {"[2025-03-01 10:00:00] [config.save.failed] no", S::kConfig, L::kError},
      {"[2025-03-01 10:00:00] [config.backup.failed] disk full", S::kBackup, L::kInfo},
      {"[2025-03-01 10:00:00] [workflow.run.failed] boom", S::kWorkflow, L::kError},
      {"[2025-03-01 10:00:00] [practice.skill.install] x", S::kSkill},
      {"[2025-03-01 10:00:00] [installer.repair] x", S::kSystem},
      {"[2025-03-01 10:00:00] [assistant.restart.failed] x", S::kSystem, L::kError},
      {"[2025-03-01 10:00:00] [provider_auth.refresh] x", std::nullopt},
      {"[2025-03-01 10:00:00] [config.provider.save] x", std::nullopt},
      {"2025-03-01 10:00:00 [config.save] x", std::nullopt},
      {"[2025-03-01 10:00:00] config.save x", std::nullopt},
      {"[2025-03-01 10:00:00] [config.save]x", std::nullopt},
  };
  for (const Case& c : cases) {
    auto event = parse_manager_audit_line(c.line, 3);
    ASSERT_EQ(event.has_value(), c.source.has_value()) << c.line;
    if (!event) continue;
    EXPECT_EQ(event->source, *c.source) << c.line;
    EXPECT_EQ(event->level, c.level) << c.line;
  }
  // The message has a "]" of its own, which must not be taken for the end of the action:
  // everything after the action's bracket and space belongs to detail.
  auto event =
      parse_manager_audit_line("[2025-03-01 10:00:00] [config.backup.failed] disk full] x", 7);
  ASSERT_TRUE(event);
  // Made of the action and the position passed in, here 7, because the log line has no id of its
  // own.
  EXPECT_EQ(event->id, "manager-audit:config.backup.failed:7");
  EXPECT_EQ(event->action, "config.backup.failed");
  // The summary is the action with its dots turned into spaces.
  EXPECT_EQ(event->summary, "config backup failed");
  EXPECT_EQ(event->detail, "disk full] x");
  // The space between date and time becomes "T" and no offset is added, since the line states
  // none. This is the form that the "manager" event has in the selection test.
  EXPECT_EQ(event->occurred_at, "2025-03-01T10:00:00");
  EXPECT_FALSE(event->related_resource_id);
  EXPECT_FALSE(event->payload_json);
}

TEST_F(OperationsTest, TimelineCarriesTheManagerAuditLines) {
  storage::append_manager_audit_line("workflow.create", "id=w1");
  // Gives no event but still takes position 1, between config.save at 0 and workflow.create at 2.
  storage::append_manager_audit_line("provider_auth.refresh", "ignored");
  storage::append_manager_audit_line("config.save", "ok");
  Result<std::vector<OperationsAuditEvent>> events =
      list_operations_audit_events({OperationsAuditSource::kConfig, std::nullopt, std::nullopt});
  ASSERT_TRUE(events);
  // Newest first, counted with the skipped line.
  EXPECT_EQ(ids_of(*events), (std::vector<std::string>{"manager-audit:config.save:0"}));
  events = list_operations_audit_events({OperationsAuditSource::kWorkflow, std::nullopt, 5});
  ASSERT_TRUE(events);
  // The oldest of the three lines has position 2. Positions count back from the newest line, so
  // the same line gets another id once more lines are appended.
  EXPECT_EQ(ids_of(*events), (std::vector<std::string>{"manager-audit:workflow.create:2"}));
}

}  // namespace
}  // namespace nuvra::domain::operations
