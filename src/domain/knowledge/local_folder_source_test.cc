// A local folder as one document: a section per text file in walk order, at most 24 files, the
// byte budget cut, empty files and links skipped, and what the document says about itself; an
// Obsidian vault as one document per note with its front matter, tags and wiki links.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/knowledge/knowledge_ingest.h"
#include "domain/knowledge/knowledge_store.h"
#include "storage/app_database.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::knowledge {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// The migrations are registered before the database is opened, and each test works under a "docs"
// folder that holds an empty subfolder "b".
class LocalFolderSourceTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    db_ = std::move(*db);
    // fs::canonical needs a path that exists, so it is applied to the temp folder before "docs" is
    // appended. Its result has no links in it, which lets the tests compare full paths as text.
    root_ = fs::canonical(temp_path()) / "docs";
    fs::create_directories(root_ / "b");
  }
  // With no max_bytes the loader falls back to its own budget, which the first test pins at
  // 262144.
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
  // The unnamed stream is destroyed at the semicolon, so the file is flushed and closed before the
  // loader reads it.
  std::ofstream(root_ / "a.md") << "Alpha.";
  std::ofstream(root_ / "b" / "c.txt") << "Gamma text.";
  // Opening and dropping the stream leaves a file of zero bytes. It gets no heading and isn't
  // counted: four files exist, yet fileCount is 3.
  std::ofstream(root_ / "empty.md");
  std::ofstream(root_ / "z.md") << "Zulu.";
  std::vector<std::string> diagnostics;
  auto all = load(std::nullopt, diagnostics);
  ASSERT_EQ(all.size(), 1u) << (diagnostics.empty() ? "" : diagnostics[0]);
  const LoadedKnowledgeSource& s = all[0];
  // The subfolder takes its place among the files by name, so b/c.txt comes between a.md and z.md.
  // Sections are parted by one blank line and nothing follows the last.
  EXPECT_EQ(s.text, fmt::format("## {}\nAlpha.\n\n## {}\nGamma text.\n\n## {}\nZulu.",
                                (root_ / "a.md").string(), (root_ / "b" / "c.txt").string(),
                                (root_ / "z.md").string()));
  EXPECT_EQ(s.title, "docs");
  EXPECT_EQ(s.uri, "file://" + root_.string());
  EXPECT_EQ(s.provenance.at("fileCount"), 3);
  EXPECT_EQ(s.provenance.at("maxBytes"), 262144);
  // The path goes through bj::serialize so that characters JSON must escape are still quoted
  // rightly.
  EXPECT_EQ(s.metadata,
            bj::parse(fmt::format(R"({{"sourceKind":"local_folder","path":{},"optIn":true}})",
                                  bj::serialize(bj::value(root_.string())))));

  // Eight bytes: all of a.md (6) and two of the next file; nothing of the third.
  auto cut = load(8, diagnostics);
  ASSERT_EQ(cut.size(), 1u);
  // Headings and blank lines aren't charged to the budget, and a file that gets no bytes gets no
  // heading either.
  EXPECT_EQ(cut[0].text, fmt::format("## {}\nAlpha.\n\n## {}\nGa", (root_ / "a.md").string(),
                                     (root_ / "b" / "c.txt").string()));
}

TEST_F(LocalFolderSourceTest, AtMostTwentyFourFiles) {
  // Two-digit names keep name order equal to number order. The files kept are n00 to n23, so n24
  // is the first one left out.
  for (int i = 0; i < 30; ++i) std::ofstream(root_ / fmt::format("n{:02}.md", i)) << "x" << i;
  std::vector<std::string> diagnostics;
  auto all = load(std::nullopt, diagnostics);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].provenance.at("fileCount"), 24);
  EXPECT_EQ(all[0].text.find("n24.md"), std::string::npos);
}

TEST_F(LocalFolderSourceTest, VaultNotesWithFrontMatterTagsAndLinks) {
  const fs::path vault = root_ / "vault";
  fs::create_directories(vault / "daily");
  fs::create_directories(vault / ".obsidian");
  // A Markdown file in the settings folder must not become a note.
  std::ofstream(vault / ".obsidian" / "app.md") << "settings";
  std::ofstream(vault / "daily" / "plain.md") << "No front matter #Étape/ here";
  std::ofstream(vault / "empty.md");
  // This note starts with a UTF-8 byte order mark and uses CRLF line ends in its front matter;
  // both must be accepted before the opening "---" is recognised.
  std::ofstream(vault / "refunds.md")
      << "\xEF\xBB\xBF---\r\ntitle: \"Refund Policy\"\r\ntags:\r\n  - '#money'\r\n  - ops\r\n"
         "draft: TRUE\r\nlist: [a, 'b', ]\r\n# comment\r\n---\r\n"
         "See [[Shipping#Rates|rates]] and [[Shipping#Rates|rates]], ![[img.png]], [[ | x]] "
         "(#policy) #ops\n";
  KnowledgeSourceRequest r;
  r.source_resource_refs = {"obsidian_vault:" + vault.string()};
  std::vector<std::string> diagnostics;
  auto notes = load_knowledge_sources(db_, r, diagnostics);
  // Four files give two notes, since app.md and empty.md yield none, and daily/plain.md comes
  // ahead of refunds.md.
  ASSERT_EQ(notes.size(), 2u) << (diagnostics.empty() ? "" : diagnostics[0]);
  const LoadedKnowledgeSource& plain = notes[0];
  EXPECT_EQ(plain.title, "plain");
  EXPECT_EQ(plain.metadata.at("relativePath"), "daily/plain.md");
  // The trailing slash is dropped from the tag, while its capital and its accented letter stay.
  EXPECT_EQ(plain.metadata.at("tags"), bj::parse(R"(["Étape"])"));
  EXPECT_EQ(plain.text, "# plain\n\nNo front matter #Étape/ here");

  const LoadedKnowledgeSource& refunds = notes[1];
  EXPECT_EQ(refunds.title, "Refund Policy");
  // Quotes are removed, TRUE becomes a boolean, the comma at the end of the list adds no element
  // and the comment line leaves no key. "#money" keeps its hash here.
  EXPECT_EQ(refunds.metadata.at("frontmatter"),
            bj::parse(R"({"title":"Refund Policy","tags":["#money","ops"],"draft":true,
                "list":["a","b"]})"));
  // Front matter and body tags are merged without the hash, so ops appears once though both name
  // it.
  EXPECT_EQ(refunds.metadata.at("tags"), bj::parse(R"(["money","ops","policy"])"));
  // The repeated link counts once; the embedded image and the link with a blank target give no
  // entry.
  EXPECT_EQ(refunds.metadata.at("wikilinks"),
            bj::parse(R"([{"target":"Shipping#Rates","path":"Shipping","alias":"rates"}])"));
  EXPECT_EQ(refunds.provenance.at("frontmatterKeys"),
            bj::parse(R"(["draft","list","tags","title"])"));
  EXPECT_TRUE(refunds.text.starts_with("# Refund Policy\n\nSee [[Shipping")) << refunds.text;
  // The hash covers the vault's canonical path and the note's relative path, so editing a note
  // keeps its id while moving the vault changes it.
  EXPECT_EQ(refunds.id, fmt::format("obsidian_vault-{}",
                                    fnv1a64(fs::canonical(vault).string() + ":refunds.md")));
}

}  // namespace
}  // namespace nuvra::domain::knowledge
