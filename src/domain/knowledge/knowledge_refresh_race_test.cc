// Two refreshes of one base at once, as a folder watcher and a manual refresh run them: every
// run completes, and the index left is whole, with the sources of one of the two runs.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "domain/knowledge/knowledge_ingest.h"
#include "domain/knowledge/knowledge_store.h"
#include "storage/app_database.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::knowledge {
namespace {

// Runs two threads that refresh the same base through separate database connections, then reads
// the result back and checks that counts, sources and chunks agree. One thread rewrites a file
// before each refresh, the other adds an inline source. The migrations are registered in the
// set-up, after the base class has prepared the environment and before a database is opened.
class KnowledgeRefreshRaceTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
};

TEST_F(KnowledgeRefreshRaceTest, AWatcherAndAManualRefreshOfOneBase) {
  const std::filesystem::path folder = temp_path() / "docs";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "a.md") << "Refunds take five days.";
  const std::string ref = "local_folder:" + folder.string();
  auto watcher_input = [&] {
    KnowledgeIndexIngestInput in;
    in.knowledge_base_id = "kb1";
    in.source_resource_refs = std::vector<std::string>{ref};
    return in;
  };
  auto manual_input = [&] {
    KnowledgeIndexIngestInput in = watcher_input();
    // The extra "faq" source marks this run's result: its index can hold two sources, the
    // watcher's only one.
    in.sources = std::vector<KnowledgeInlineSourceInput>{
        {.source_id = "faq", .text = "Shipping takes two days."}};
    return in;
  };
  constexpr int kRounds = 15;
  std::atomic<int> failures = 0;
  auto run = [&](KnowledgeIndexIngestInput in, bool touch) {
    auto c = storage::open_app_database();
    // Leaves just this lambda on failure, so the other thread carries on and both can still be
    // joined.
    ASSERT_TRUE(c) << c.error().text();
    for (int i = 0; i < kRounds; ++i) {
      // The temporary stream closes at the end of the statement, so the new text is written out
      // before the refresh reads the folder.
      if (touch) std::ofstream(folder / "a.md") << "Refunds take " << i << " days.";
      auto r = refresh_knowledge_index(*c, in);
      if (!r) {
        ++failures;
        ADD_FAILURE() << r.error().text();
      }
    }
  };
  std::thread watcher(run, watcher_input(), true);
  std::thread manual(run, manual_input(), false);
  watcher.join();
  manual.join();
  EXPECT_EQ(failures, 0);

  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  auto index = get_knowledge_index(*c, "kb1");
  // The first test is for a failed read, the second for a row that does not exist.
  ASSERT_TRUE(index && *index);
  auto sources = list_knowledge_index_sources(*c, "kb1");
  auto chunks = list_knowledge_index_chunks(*c, "kb1");
  ASSERT_TRUE(sources && chunks);
  EXPECT_EQ((*index)->source_count, static_cast<std::int64_t>(sources->size()));
  EXPECT_EQ((*index)->chunk_count, static_cast<std::int64_t>(chunks->size()));
  std::set<std::string> ids, chunk_sources;
  for (const auto& s : *sources) ids.insert(s.id);
  for (const auto& ch : *chunks) chunk_sources.insert(ch.source_id);
  EXPECT_EQ(ids, chunk_sources) << "every source has its chunks and no chunk is orphaned";
  // Either thread may finish last, so both outcomes are accepted.
  EXPECT_TRUE(ids.size() == 1 || (ids.size() == 2 && ids.contains("faq")));
  auto base = get_knowledge_base(*c, "kb1");
  ASSERT_TRUE(base && *base);
  EXPECT_EQ((*base)->source_count, static_cast<std::int64_t>(sources->size()));
}

}  // namespace
}  // namespace nuvra::domain::knowledge
