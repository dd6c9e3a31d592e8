// A local folder as one document: a section per text file in walk order, at most 24 files, the
// byte budget cut, empty files and links skipped, and what the document says about itself.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/knowledge/knowledge_ingest.h"
#include "storage/app_database.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::knowledge {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

class LocalFolderSourceTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    db_ = std::move(*db);
    root_ = fs::canonical(temp_path()) / "docs";
    fs::create_directories(root_ / "b");
  }
  std::vector<LoadedKnowledgeSource> load(std::optional<std::uint64_t> max_bytes,
                                          std::vector<std::string>& diagnostics) {
    KnowledgeSourceRequest r;
    r.source_resource_refs = {"local_folder:" + root_.string()};
    r.max_source_bytes = max_bytes;
    return load_knowledge_sources(db_, r, diagnostics);
  }
  storage::Connection db_;
  fs::path root_;
};

TEST_F(LocalFolderSourceTest, SectionsInWalkOrderWithTheBudget) {
  std::ofstream(root_ / "a.md") << "Alpha.";
  std::ofstream(root_ / "b" / "c.txt") << "Gamma text.";
  std::ofstream(root_ / "empty.md");
  std::ofstream(root_ / "z.md") << "Zulu.";
  std::vector<std::string> diagnostics;
  auto all = load(std::nullopt, diagnostics);
  ASSERT_EQ(all.size(), 1u) << (diagnostics.empty() ? "" : diagnostics[0]);
  const LoadedKnowledgeSource& s = all[0];
  EXPECT_EQ(s.text, fmt::format("## {}\nAlpha.\n\n## {}\nGamma text.\n\n## {}\nZulu.",
                                (root_ / "a.md").string(), (root_ / "b" / "c.txt").string(),
                                (root_ / "z.md").string()));
  EXPECT_EQ(s.title, "docs");
  EXPECT_EQ(s.uri, "file://" + root_.string());
  EXPECT_EQ(s.provenance.at("fileCount"), 3);
  EXPECT_EQ(s.provenance.at("maxBytes"), 262144);
  EXPECT_EQ(s.metadata,
            bj::parse(fmt::format(R"({{"sourceKind":"local_folder","path":{},"optIn":true}})",
                                  bj::serialize(bj::value(root_.string())))));

  // Eight bytes: all of a.md (6) and two of the next file; nothing of the third.
  auto cut = load(8, diagnostics);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].text, fmt::format("## {}\nAlpha.\n\n## {}\nGa", (root_ / "a.md").string(),
                                     (root_ / "b" / "c.txt").string()));
}

TEST_F(LocalFolderSourceTest, AtMostTwentyFourFiles) {
  for (int i = 0; i < 30; ++i) std::ofstream(root_ / fmt::format("n{:02}.md", i)) << "x" << i;
  std::vector<std::string> diagnostics;
  auto all = load(std::nullopt, diagnostics);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].provenance.at("fileCount"), 24);
  EXPECT_EQ(all[0].text.find("n24.md"), std::string::npos);
}

}  // namespace
}  // namespace nuvra::domain::knowledge
