// Analysis output records: path forms, links and folders refused, text and image bounds, and
// the produced/unchanged proof against the run's manifest.
#include "domain/shared_helpers/analysis_output_files.h"

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/record.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace fs = std::filesystem;

// A path-only entry still states every member, the data URL as null.
constexpr std::string_view kOnlyPath =
    R"(","relativePath":null,"produced":false,"unchanged":false,"kind":null,"text":null,)"
    R"("truncated":false,"dataUrl":null})";

// Gives each test a fresh run folder laid out as the code expects, with outputs under "out" and
// room beside it for the ".nuvra" manifest.
class AnalysisOutputTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    run_ = temp_path() / "run";
    out_ = run_ / "out";
    fs::create_directories(out_);
    // The folder has to exist by now, because fs::canonical throws for a missing path.
    canonical_ = fs::canonical(out_);
  }
  // The produced map is empty by default, so tests that leave it out get records with produced and
  // unchanged false.
  AnalysisOutputFile describe(std::string_view listed,
                              const std::map<std::string, std::string>& produced = {}) {
    return describe_analysis_output_file(listed, out_, canonical_, produced);
  }
  fs::path run_, out_;
  std::optional<fs::path> canonical_;
};

TEST_F(AnalysisOutputTest, PathFormsNameTheSameFileOrNothing) {
  testing::write_file(out_ / "report.json", R"({"a":1})");
  testing::write_file(temp_path() / "outside.txt", "x");
  // The three spellings resolve to one file, yet each record keeps the listed spelling in its
  // path.
  for (std::string_view listed : {"report.json", "out/report.json", "out/out/report.json"}) {
    const AnalysisOutputFile r = describe(listed);
    EXPECT_EQ(r.path, listed);
    EXPECT_EQ(r.relative_path, "report.json") << listed;
    EXPECT_EQ(r.kind, "json");
    EXPECT_EQ(r.text, R"({"a":1})");
    EXPECT_FALSE(r.truncated);
  }
  fs::create_directories(out_ / "sub");
  testing::write_file(out_ / "sub" / "t.md", "# hi");
  EXPECT_EQ(describe("sub/t.md").relative_path, "sub/t.md");
  // An absolute path is accepted too, as long as it lies in the output folder.
  EXPECT_EQ(describe((out_ / "report.json").string()).relative_path, "report.json");

  // A backslash is no separator here: "out\report.json" names no file.
  fs::create_symlink(out_ / "report.json", out_ / "link.json");
  // The two links fail at different steps: "link.json" resolves inside the folder and is refused
  // for being a link, while "escape.txt" already fails the containment test.
  fs::create_symlink(temp_path() / "outside.txt", out_ / "escape.txt");
  const std::string outside = (temp_path() / "outside.txt").string();
  // "sub" exists from the step above, so it covers the folder refusal, whereas "missing.txt"
  // covers the failure to canonicalise.
  for (std::string listed :
       {std::string("out\\report.json"), outside, std::string("../outside.txt"),
        std::string("link.json"), std::string("escape.txt"), std::string("sub"),
        std::string("missing.txt")}) {
    AnalysisOutputFile only_path;
    only_path.path = listed;
    // Comparing whole records proves that no other field was filled in before the refusal.
    EXPECT_EQ(describe(listed), only_path) << listed;
  }
  EXPECT_EQ(to_json_text(describe("missing.txt")),
            R"({"path":"missing.txt)" + std::string(kOnlyPath));
  // Without a canonical output folder nothing is inside it.
  EXPECT_EQ(describe_analysis_output_file("report.json", out_, std::nullopt, {}).relative_path,
            std::nullopt);
}

TEST_F(AnalysisOutputTest, TextIsBoundedToValidUtf8) {
  // One byte below the limit, so only the first byte of the three-byte character falls within the
  // cut. That byte has to be dropped, which leaves the limit minus one.
  std::string big(kAnalysisOutputTextLimit - 1, 'a');
  big += "\xE4\xB8\xAD";  // a character across the cut
  big += std::string(70'000, 'b');
  testing::write_file(out_ / "big.json", big);
  const AnalysisOutputFile r = describe("big.json");
  ASSERT_TRUE(r.text);
  EXPECT_EQ(r.text->size(), kAnalysisOutputTextLimit - 1);
  EXPECT_TRUE(r.truncated);

  // 0xFF cannot start a character, so the valid prefix ends at once. The text is present but
  // empty, and truncated stays false because the seven bytes are far below the limit.
  testing::write_file(out_ / "bad.txt", "\xFF\xFEhello");
  EXPECT_EQ(describe("bad.txt").text, "");
  EXPECT_FALSE(describe("bad.txt").truncated);

  // Expected prefixes for a limit of 3. The accented letter takes two bytes: after "a" it fits
  // exactly, after "ab" it would need a fourth byte. The last case ends in half a character and is
  // shortened without being truncated.
  const std::pair<std::string, TextPrefix> cases[] = {
      {"abc", {"abc", false}},      {"abcd", {"abc", true}}, {"a\xC3\xA9", {"a\xC3\xA9", false}},
      {"ab\xC3\xA9", {"ab", true}}, {"a\xC3", {"a", false}},
  };
  for (const auto& [bytes, want] : cases) {
    const TextPrefix got = read_text_prefix(bytes, 3);
    EXPECT_EQ(got.text, want.text) << bytes;
    EXPECT_EQ(got.truncated, want.truncated) << bytes;
  }
}

TEST_F(AnalysisOutputTest, ImagesGetADataUrlUpToTheLimit) {
  const std::string small(1'000'000, 'p');
  // The upper-case extension checks that both the kind and the MIME type use the lowered form.
  testing::write_file(out_ / "chart.PNG", small);
  // 5,000,000 bytes exceed the 4,194,304 limit, so the record keeps its kind but gets no data URL.
  testing::write_file(out_ / "huge.png", std::string(5'000'000, 'q'));
  testing::write_file(out_ / "book.xlsx", "PK");
  const AnalysisOutputFile chart = describe("out/chart.PNG");
  EXPECT_EQ(chart.kind, "image");
  EXPECT_EQ(chart.data_url, "data:image/png;base64," + base64_encode(small));
  EXPECT_EQ(chart.text, std::nullopt);
  const AnalysisOutputFile huge = describe("huge.png");
  EXPECT_EQ(huge.kind, "image");
  EXPECT_EQ(huge.data_url, std::nullopt);
  // Without a preview the key is still written, as null.
  EXPECT_NE(to_json_text(huge).find("\"dataUrl\":null"), std::string::npos);
  EXPECT_NE(to_json_text(chart).find("\"dataUrl\":\"data:image/png;base64,"), std::string::npos);
  // The kind comes from the name alone; these two bytes are no real workbook.
  EXPECT_EQ(describe("book.xlsx").kind, "workbook");
}

TEST_F(AnalysisOutputTest, ProducedAndUnchangedFollowTheManifest) {
  testing::write_file(out_ / "a.csv", "x,y\n");
  testing::write_file(out_ / "b.csv", "rewritten");
  testing::write_file(out_ / "c.csv", "not listed");
  // The entry for "a.csv" carries the hash of its real content. The one for "b.csv" is the hash of
  // other text, which stands for a file changed after the run, and "c.csv" is left out.
  testing::write_file(run_ / ".nuvra" / "outputs.json",
                      R"({"outputs":{"a.csv":")" + sha256_hex_of_bytes("x,y\n") + R"(","b.csv":")" +
                          sha256_hex_of_bytes("as written") + R"("}})");
  const auto produced = read_analysis_outputs_manifest(run_);
  ASSERT_EQ(produced.size(), 2u);
  const AnalysisOutputFile a = describe("a.csv", produced);
  EXPECT_TRUE(a.produced);
  EXPECT_TRUE(a.unchanged);
  EXPECT_EQ(a.kind, "table");
  const AnalysisOutputFile b = describe("b.csv", produced);
  // Produced needs only a manifest entry under the relative path; unchanged also needs the hash to
  // match.
  EXPECT_TRUE(b.produced);
  EXPECT_FALSE(b.unchanged);
  const AnalysisOutputFile c = describe("c.csv", produced);
  EXPECT_FALSE(c.produced);
  EXPECT_FALSE(c.unchanged);

  // Text that does not parse, a root that is no object, "outputs" of the wrong type, a hash that
  // is no string, and a missing "outputs" key. Each has to read as an empty map.
  for (std::string_view manifest :
       {"", "not json", "[]", R"({"outputs":[]})", R"({"outputs":{"a.csv":1}})", R"({"x":{}})"}) {
    testing::write_file(run_ / ".nuvra" / "outputs.json", manifest);
    EXPECT_TRUE(read_analysis_outputs_manifest(run_).empty()) << manifest;
  }
  // A missing manifest reads the same as a malformed one.
  fs::remove(run_ / ".nuvra" / "outputs.json");
  EXPECT_TRUE(read_analysis_outputs_manifest(run_).empty());
}

// Pure name and path rules that need no files on disk. The bare name "json" has no dot and so
// counts as its own extension.
TEST(AnalysisOutputKinds, ByLoweredExtension) {
  const std::pair<std::string_view, std::string_view> kinds[] = {
      {"a.md", "text"},     {"a.TXT", "text"},      {"a.json", "json"}, {"a.htm", "html"},
      {"a.HTML", "html"},   {"a.tsv", "table"},     {"a.csv", "table"}, {"a.svg", "image"},
      {"a.jpeg", "image"},  {"a.xlsx", "workbook"}, {"a.pdf", "other"}, {"json", "json"},
      {"a.tar.gz", "other"}};
  for (const auto& [path, kind] : kinds) EXPECT_EQ(classify_analysis_output_kind(path), kind);
  EXPECT_EQ(image_mime_for_path("x.JPG"), "image/jpeg");
  EXPECT_EQ(image_mime_for_path("x.svg"), "image/svg+xml");
  EXPECT_EQ(image_mime_for_path("x.webp"), "image/webp");
  EXPECT_EQ(image_mime_for_path("x.gif"), "image/gif");
  EXPECT_EQ(image_mime_for_path("x.bmp"), std::nullopt);
  EXPECT_EQ(relative_slash_path("/a/b", "/a/b/c/d.txt"), "c/d.txt");
  // "bc" merely starts with "b", so the path is not under the root.
  EXPECT_EQ(relative_slash_path("/a/b", "/a/bc/d.txt"), std::nullopt);
  // The trailing separator gives the root an empty last component, which has to be skipped for the
  // match to succeed.
  EXPECT_EQ(relative_slash_path("/a/b/", "/a/b/d.txt"), "d.txt");
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
