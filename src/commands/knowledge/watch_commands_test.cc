// Watchers over a local folder: intervals, refusals, a change seen and refreshed, the stored
// record and a stop.
#include "commands/knowledge/watch_commands.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/knowledge/knowledge_command_test_fixture.h"
#include "domain/knowledge/knowledge_watch.h"
#include "storage/app_db_test_fixture.h"
#include "testing/commands/command_cases.h"
#include "testing/polling.h"
#include "testing/threads.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::knowledge {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own folder with one Markdown file. Nothing is watched until a test ingests
// that folder, since enabling a watcher needs an indexed base with a folder source.
class KnowledgeWatchTest : public KnowledgeCommandTest {
 protected:
  void SetUp() override {
    KnowledgeCommandTest::SetUp();
    docs_ = temp_path() / "docs";
    fs::create_directories(docs_);
    std::ofstream(docs_ / "a.md") << "first";
  }
  // A stopped watcher's thread is joined at the next start or at the exit; the test ends as
  // the program's exit does, so no watcher thread outlives it.
  void TearDown() override {
    (void)call("knowledge_watch_set", R"({"input":{"knowledgeBaseId":"kb1","enabled":false}})");
    // Ending the watchers comes before the base class tears down, so no watcher thread is still
    // using the fixture's storage at that point.
    domain::knowledge::end_knowledge_watchers();
    KnowledgeCommandTest::TearDown();
  }
  // Gives the base both things the enabling branch asks for: an index, and a local folder among
  // that index's sources.
  void ingest_folder(std::string id) {
    ok("knowledge_index_ingest",
       input({{"knowledgeBaseId", id},
              {"sourceResourceRefs", bj::array{"local_folder:" + docs_.string()}}}));
  }
  // Goes through the command table rather than calling the handler, so the JSON member names are
  // tested along with the logic.
  bj::value watch(bj::object in) { return ok("knowledge_watch_set", input(std::move(in))); }
  // The listed status of kb1 once `done` holds, within a bounded wait.
  bj::value wait_for(const std::function<bool(const bj::value&)>& done) {
    // Kept outside the loop so that a timeout can print the last status seen; it stays null if kb1
    // was never listed.
    bj::value last;
    // 200 rounds with a pause of 50 ms give about ten seconds, plus the time of the calls. A poll
    // interval of 1000 ms fits in that several times.
    for (int i = 0; i < 200; ++i) {
      const bj::value list = ok("knowledge_watch_list", bj::object{});
      for (const auto& s : list.as_array()) {
        if (s.at("knowledgeBaseId") == "kb1") last = s;
      }
      if (!last.is_null() && done(last)) return last;
      std::this_thread::sleep_for(50ms);
    }
    // Records the failure without ending the test, so the caller goes on with the last status,
    // which may be null.
    ADD_FAILURE() << "watcher never reached the state: " << bj::serialize(last);
    return last;
  }
  fs::path docs_;
};

// The cases run in order on one base and each builds on the record stored by the one before, so
// moving a row changes what the later rows should expect.
TEST_F(KnowledgeWatchTest, IntervalsAreClampedAndDefaulted) {
  ingest_folder("kb1");
  struct Case {
    std::optional<std::uint64_t> poll, debounce;
    std::uint64_t want_poll, want_debounce;
  };
  // With nothing stored yet the first row shows the defaults, 10000 and 1500. The third row stores
  // a debounce of 7, and the last two leave it out and still get 7.
  const Case cases[] = {{std::nullopt, std::nullopt, 10000, 1500},
                        {0, 0, 1000, 0},
                        {999, 7, 1000, 7},
                        {1000, std::nullopt, 1000, 7},
                        {1001, std::nullopt, 1001, 7}};
  for (const Case& c : cases) {
    // The blanks around the id check that it is trimmed before the lookup.
    bj::object in{{"knowledgeBaseId", " kb1 "}, {"enabled", true}};
    // An interval without a value is left out of the JSON altogether, which is what makes the
    // handler fall back to the stored one.
    if (c.poll) in["pollIntervalMs"] = *c.poll;
    if (c.debounce) in["debounceMs"] = *c.debounce;
    const bj::value s = watch(in);
    EXPECT_EQ(s.at("pollIntervalMs").to_number<std::uint64_t>(), c.want_poll);
    EXPECT_EQ(s.at("debounceMs").to_number<std::uint64_t>(), c.want_debounce);
    EXPECT_EQ(s.at("status"), "watching");
    // The watcher reports the canonical path, which can differ from the temporary path if that
    // contains a link.
    EXPECT_EQ(s.at("watchedPaths").as_array()[0].as_string(), fs::canonical(docs_).string());
  }
  // Replacing keeps one registered watcher.
  EXPECT_EQ(ok("knowledge_watch_list", bj::object{}).as_array().size(), 1u);
}

TEST_F(KnowledgeWatchTest, Refusals) {
  EXPECT_EQ(refused("knowledge_watch_set", input({{"knowledgeBaseId", "  "}, {"enabled", true}})),
            "Knowledge Base id is required for watch.");
  // Turning off an unknown base is refused too: the stop itself passes, and the lookup after it
  // finds no record.
  EXPECT_EQ(
      refused("knowledge_watch_set", input({{"knowledgeBaseId", "none"}, {"enabled", false}})),
      "Knowledge Base 不存在");
  // A base that was created but never ingested has no index id, so it fails one step later than an
  // unknown base.
  ok("knowledge_base_create", input({{"id", "kb0"}, {"title", "Bare"}}));
  EXPECT_EQ(refused("knowledge_watch_set", input({{"knowledgeBaseId", "kb0"}, {"enabled", true}})),
            "Knowledge Base Bare 尚未建立索引");
  // Inline text gives kb2 an index, so the handler's own checks pass and the refusal comes from
  // starting the watcher without a folder.
  ok("knowledge_index_ingest",
     input({{"knowledgeBaseId", "kb2"},
            {"sources", bj::array{bj::object{{"text", "inline only"}}}}}));
  EXPECT_EQ(refused("knowledge_watch_set", input({{"knowledgeBaseId", "kb2"}, {"enabled", true}})),
            "No Obsidian Vault or local folder sources are available to watch.");
  // A base never watched stores a stopped record.
  const bj::value stopped =
      watch({{"knowledgeBaseId", "kb2"}, {"enabled", false}, {"debounceMs", 3}});
  EXPECT_EQ(stopped.at("status"), "stopped");
  EXPECT_EQ(stopped.at("watchedPaths"), bj::array());
  EXPECT_EQ(stopped.at("pollIntervalMs"), 10000);
  // The reply alone would not prove that anything was saved, so the record is read back through
  // another command. The null start time shows that the stop did not pass for a start.
  const bj::value meta =
      ok("knowledge_base_get", bj::object{{"id", "kb2"}}).at("base").at("metadataJson");
  EXPECT_TRUE(meta.at("watch").at("lastStartedAt").is_null());
  EXPECT_EQ(meta.at("watch").at("debounceMs"), 3);
}

// A vanished folder is reported as a status and not as a command error. The record stays enabled,
// so the wish to watch is kept along with the failure.
TEST_F(KnowledgeWatchTest, AMissingFolderIsAFailedWatcherWithoutATask) {
  ingest_folder("kb1");
  // Taken before the removal, because canonical needs the path to exist.
  const std::string path = fs::canonical(docs_).string();
  fs::remove_all(docs_);
  const bj::value s = watch({{"knowledgeBaseId", "kb1"}, {"enabled", true}});
  EXPECT_EQ(s.at("status"), "failed");
  EXPECT_EQ(s.at("enabled"), true);
  EXPECT_EQ(s.at("errorMessage").as_string(), "watched path no longer exists: " + path);
  const bj::value stored =
      ok("knowledge_base_get", bj::object{{"id", "kb1"}}).at("base").at("metadataJson").at("watch");
  EXPECT_EQ(stored.at("status"), "failed");
  EXPECT_EQ(stored.at("enabled"), true);
}

TEST_F(KnowledgeWatchTest, AChangeIsRefreshedAndTheStopIsStored) {
  ingest_folder("kb1");
  const bj::value started = watch(
      {{"knowledgeBaseId", "kb1"}, {"enabled", true}, {"pollIntervalMs", 1000}, {"debounceMs", 0}});
  // The null run id at the start makes a later one proof of a refresh caused by the change below.
  EXPECT_TRUE(started.at("lastRefreshRunId").is_null());
  // The temporary stream closes at the end of the statement, so the new text is written out before
  // the wait begins.
  std::ofstream(docs_ / "a.md") << "second edition with more words";
  std::ofstream(docs_ / "ignored.png") << "not indexed";
  // Both conditions are needed: the status is already watching before the change, and a run id
  // alone could be seen while the status is still another one.
  const bj::value refreshed = wait_for([](const bj::value& s) {
    return s.at("status") == "watching" && !s.at("lastRefreshRunId").is_null();
  });
  EXPECT_FALSE(refreshed.at("lastEventAt").is_null());
  const bj::value got = ok("knowledge_base_get", bj::object{{"id", "kb1"}});
  const bj::value& w = got.at("base").at("metadataJson").at("watch");
  EXPECT_EQ(w.at("status"), "watching");
  EXPECT_EQ(w.at("lastRefreshRunId"), refreshed.at("lastRefreshRunId"));
  // Searching for words found only in the new text shows that the index was refreshed, not just
  // the status.
  const std::string search = R"({"input":{"query":"second edition","knowledgeBaseIds":["kb1"]}})";
  auto found = json::parse(call("knowledge_search", search).json);
  ASSERT_TRUE(found);
  ASSERT_FALSE(found->at("hits").as_array().empty());

  const bj::value off = watch({{"knowledgeBaseId", "kb1"}, {"enabled", false}});
  EXPECT_EQ(off.at("status"), "stopped");
  // The stop keeps the last run id, since the handler edits the stored status instead of building
  // a new one.
  EXPECT_EQ(off.at("lastRefreshRunId"), refreshed.at("lastRefreshRunId"));
  EXPECT_EQ(ok("knowledge_watch_list", bj::object{}), bj::array());
  std::this_thread::sleep_for(100ms);  // the stopped task's own last write must not land
  const bj::value after = ok("knowledge_base_get", bj::object{{"id", "kb1"}});
  EXPECT_EQ(after.at("base").at("metadataJson").at("watch").at("enabled"), false);
  EXPECT_EQ(after.at("base").at("metadataJson").at("watch").at("status"), "stopped");
}

// The program's exit stops the watchers and joins their threads, so none is left to run while
// statics go away; the stored record stays enabled, so the next start watches again.
TEST_F(KnowledgeWatchTest, TheExitJoinsTheWatcherThreadsAndKeepsTheRecords) {
  ingest_folder("kb1");
  watch({{"knowledgeBaseId", "kb1"}, {"enabled", true}, {"pollIntervalMs", 1000}});
  // The watcher names its thread once it runs, which a slow start may leave for a moment.
  ASSERT_TRUE(nuvra::testing::eventually(
      [] { return nuvra::testing::thread_alive("nuvra-kb-watch"); }));

  // TearDown calls this a second time, so ending the watchers has to work when none is left.
  domain::knowledge::end_knowledge_watchers();
  EXPECT_TRUE(nuvra::testing::thread_gone("nuvra-kb-watch"));
  EXPECT_EQ(ok("knowledge_watch_list", bj::object{}), bj::array());
  // This is the difference from the command's stop, which stores enabled as false and the status
  // as stopped.
  const bj::value stored =
      ok("knowledge_base_get", bj::object{{"id", "kb1"}}).at("base").at("metadataJson").at("watch");
  EXPECT_EQ(stored.at("enabled"), true);
  EXPECT_EQ(stored.at("status"), "watching");
}

}  // namespace
}  // namespace nuvra::commands::knowledge
