// The small pieces built ahead of their subsystems, each against the cases its callers rely on.
#include "domain/shared_helpers/prompt_lines.h"

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::shared_helpers {
namespace {

TEST(PromptLines, CitationBlocks) {
  KnowledgeCitationHit hit{"Guide", "Some text", 0.8, 4, "doc-1", std::nullopt, "sec"};
  EXPECT_EQ(knowledge_citation_block(3, hit),
            "[3] title: Guide\nsource: sec\nchunk: 4\nscore: 0.800\n\nsnippet: Some text");
  hit.chunk_index.reset();
  hit.secondary_source.reset();
  hit.score = 0.12345;
  EXPECT_EQ(knowledge_citation_block(1, hit),
            "[1] title: Guide\nsource: doc-1\nchunk: -\nscore: 0.123\n\nsnippet: Some text");
  hit.primary_source = "primary";
  hit.secondary_source = "sec";
  EXPECT_NE(knowledge_citation_block(1, hit).find("source: primary\n"), std::string::npos);
}

TEST(PromptLines, FilmstripIntervals) {
  struct Case {
    std::vector<double> frames;
    double step;
    std::optional<double> end;
    std::vector<std::pair<double, double>> expected;
  } cases[] = {
      {{0, 2, 4}, 1, 5, {{0, 2}, {2, 4}, {4, 5}}},
      {{0, 0.2}, 1, std::nullopt, {{0, 0.5}, {0.2, 1.2}}},
      {{3}, 0, std::nullopt, {{3, 3.5}}},
  };
  for (const Case& c : cases) {
    std::vector<FilmstripFrame> frames;
    for (double t : c.frames) frames.push_back({t});
    const auto got = filmstrip_intervals(frames, c.step, c.end);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_DOUBLE_EQ(got[i].start, c.expected[i].first);
      EXPECT_DOUBLE_EQ(got[i].end, c.expected[i].second);
      EXPECT_EQ(got[i].number, i + 1);
      EXPECT_EQ(got[i].kind, "filmstrip-interval");
      EXPECT_DOUBLE_EQ(got[i].weight, 0.35);
    }
  }
}

TEST(PromptLines, CliOnPath) {
  nuvra::testing::TempDir dir;
  const auto tools = dir.path() / "tools";
  const auto bin = dir.path() / "Program Files" / "bin";
  nuvra::testing::write_file(tools / "nuvra.cmd", "@echo off");
  nuvra::testing::write_file(bin / "nuvra.exe", "x");
  std::filesystem::create_directories(dir.path() / "odd" / "nuvra.exe");
  EXPECT_EQ(find_cli_on_path(tools.string() + ";" + bin.string()), tools / "nuvra.cmd");
  EXPECT_EQ(find_cli_on_path((dir.path() / "odd").string() + ";\"" + bin.string() + "\""),
            bin / "nuvra.exe");
  EXPECT_EQ(find_cli_on_path((dir.path() / "missing").string()), std::nullopt);
  EXPECT_EQ(find_cli_on_path((dir.path() / "odd").string()), std::nullopt);
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
