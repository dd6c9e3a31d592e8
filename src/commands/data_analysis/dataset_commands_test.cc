// The data analysis commands through the command table, as the page calls them.
#include "commands/data_analysis/dataset_commands.h"

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage_plane/roots.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/hash.h"
#include "utils/json_reader.h"

namespace nuvra::commands::data_analysis {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Wraps raw bytes in the base64 data URL form that the stage command takes as "dataUrl". Nothing
// checks the bytes against the MIME type, so a test can pair either with the other. The cast only
// changes how the characters are viewed, since base64_encode takes a span of unsigned bytes.
std::string data_url(std::string_view mime, std::string_view bytes) {
  return fmt::format("data:{};base64,{}", mime,
                     base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size())));
}

// Both helpers put the fields under an "input" key and send them through the inherited call; they
// differ in the outcome they demand.
class DataAnalysisCommandTest : public testing::CommandTest {
 protected:
  bj::object answer(const std::string& command, const bj::object& input) {
    auto out = call(command, bj::serialize(bj::object{{"input", input}}));
    EXPECT_TRUE(out.ok) << out.error();
    // EXPECT does not end the test, so a failed call hands back an empty object. A later at() on
    // it throws, which the test runner reports as a second failure.
    if (!out.ok) return {};
    return nuvra::json::parse(out.json)->as_object();
  }
  // The counterpart of answer: a call that succeeds is the failure here, and its JSON is printed
  // to show what came back.
  std::string refusal(const std::string& command, const bj::object& input) {
    auto out = call(command, bj::serialize(bj::object{{"input", input}}));
    EXPECT_FALSE(out.ok) << out.json;
    return out.error();
  }
};

TEST_F(DataAnalysisCommandTest, AStagedAttachmentIsReadBackAsNuvrasOwnDataset) {
  const std::string csv = "region,sales\nnorth, 12 \nsouth,7\n";
  // Every field needs cleaning: an upper-case alias for the CSV type, blanks after the MIME type,
  // a session id that climbs directories and a padded attachment id. The checks below show what
  // becomes of each.
  const bj::object staged = answer("data_analysis_stage_dataset_attachment",
                                   {{"dataUrl", data_url("APPLICATION/CSV", csv)},
                                    {"name", "Quarterly report (final).csv"},
                                    {"mimeType", "text/csv  "},
                                    {"sessionId", "../../x"},
                                    {"attachmentId", " att-1 "}});
  const fs::path path(std::string(staged.at("path").as_string()));
  // The blanks and both brackets each become '-', giving "Quarterly-report--final-", and the last
  // '-' is trimmed. That happens before ".csv" is put back, or the name would end in "-.csv".
  EXPECT_EQ(path.filename(), "Quarterly-report--final.csv");
  // The layout is root, session folder, stage folder, file. "../../x" is reduced to "x", which
  // keeps the session folder directly below the attachments root.
  EXPECT_EQ(path.parent_path().parent_path(), storage_plane::chat_attachments_dir() / "x");
  EXPECT_TRUE(path.parent_path().filename().string().starts_with("datasetstage-"));
  // The file must equal the input byte for byte, blanks included, because the digest computed
  // further down is taken from the original string.
  EXPECT_EQ(testing::read_file(path), csv);
  EXPECT_EQ(staged.at("mimeType"), "text/csv");
  EXPECT_EQ(staged.at("bytes"), csv.size());
  EXPECT_EQ(staged.at("evidenceRefs"), (bj::array{"attachment:att-1"}));
  EXPECT_TRUE(std::string_view(staged.at("fileUrl").as_string()).starts_with("file:///"));
  // The keys in the order the page reads them.
  auto raw = call("data_analysis_stage_dataset_attachment",
                  bj::serialize(bj::object{{"input", bj::object{{"dataUrl", data_url("text/tsv", "a\tb\n")}}}}));
  ASSERT_TRUE(raw.ok) << raw.error();
  EXPECT_TRUE(raw.json.starts_with(R"({"status":"ready","path":")")) << raw.json;
  // With no name or mimeType given, the type in the URL decides both: "text/tsv" is reported under
  // its canonical name and yields a .tsv file.
  EXPECT_NE(raw.json.find(R"("mimeType":"text/tab-separated-values")"), std::string::npos);
  EXPECT_NE(raw.json.find(R"(.tsv")"), std::string::npos);
  // The second closing brace ends the whole result, so this also pins redactionReport as the last
  // key.
  EXPECT_NE(raw.json.find(R"("redactionReport":{"rawBytesPersistedInChat":false,"rawContentIncludedInResult":false}})"),
            std::string::npos);

  const bj::object read = answer("data_analysis_dataset_read",
                                 {{"path", path.string()}, {"turnId", "t9"}});
  EXPECT_EQ(read.at("encoding"), "utf-8");
  EXPECT_EQ(read.at("columns"), (bj::array{"region", "sales"}));
  // " 12 " keeps its blanks and "7" stays a string: cells are neither trimmed nor turned into
  // numbers.
  EXPECT_EQ(read.at("rows"), (bj::array{bj::array{"north", " 12 "}, bj::array{"south", "7"}}));
  const bj::object& dataset = read.at("dataset").as_object();
  // Identity comes from the content. The fingerprint carries the full digest, while the dataset
  // id, the storage reference and the evidence reference use its first 16 hex digits.
  const std::string digest = sha256_hex_of_bytes(csv);
  EXPECT_EQ(dataset.at("fingerprint"), bj::value("sha256:" + digest));
  EXPECT_EQ(dataset.at("datasetId"), bj::value("dataset-" + digest.substr(0, 16)));
  EXPECT_EQ(dataset.at("title"), "Quarterly-report--final.csv");
  EXPECT_EQ(dataset.at("storage").at("storageMode"), "nuvra_managed");
  EXPECT_EQ(dataset.at("storage").at("storageRef"),
            bj::value("dataset:attachment:" + digest.substr(0, 16)));
  EXPECT_EQ(dataset.at("provenance").at("evidenceRefs"),
            (bj::array{"evidence:t9:attachment:dataset-" + digest.substr(0, 16)}));
  // The call gave no maxRows, so 5000 is the default bound.
  EXPECT_EQ(dataset.at("provenance").at("transformations").at(0).at("summary"),
            "Decoded as utf-8 with complete records and a 5000 row bound.");
  // The same file reads as the same dataset.
  const bj::object again = answer("data_analysis_dataset_read", {{"path", path.string()}});
  // This call has no turnId, so the id must not depend on the turn that reads the file.
  EXPECT_EQ(again.at("dataset").at("datasetId"), dataset.at("datasetId"));
}

TEST_F(DataAnalysisCommandTest, StagingRefusesWhatIsNoDatasetAndWritesNothing) {
  const std::string csv = "a,b\n1,2\n";
  struct Case {
    bj::object input;
    const char* error;
  };
  // The first URL has no comma, the second no base64 marker. An empty type is well formed but
  // unsupported, while "data:base64," has no semicolon and so is malformed. "YQ=" lacks one
  // padding character. 10485761 bytes is one more than 10 MiB (10 * 1024 * 1024 = 10485760). In
  // the last case the URL is acceptable alone, but the declared type contradicts it.
  const Case cases[] = {
      {{{"dataUrl", "data:text/csv;base64"}}, "dataset_data_url_invalid"},
      {{{"dataUrl", "data:text/csv," + csv}}, "dataset_data_url_invalid"},
      {{{"dataUrl", "data:;base64,YQ=="}}, "dataset_mime_unsupported"},
      {{{"dataUrl", "data:base64,YQ=="}}, "dataset_data_url_invalid"},
      {{{"dataUrl", "data:x;base64,YQ=="}}, "dataset_mime_unsupported"},
      {{{"dataUrl", data_url("text/plain", csv)}}, "dataset_mime_unsupported"},
      {{{"dataUrl", "data:text/csv;base64,YQ="}}, "dataset_data_url_invalid"},
      {{{"dataUrl", data_url("text/csv", std::string(10485761, 'a'))}}, "dataset_asset_too_large"},
      {{{"dataUrl", data_url("text/csv", csv)}, {"mimeType", "text/plain"}}, "dataset_mime_mismatch"},
  };
  // The label is cut to 40 characters because the oversized case has a URL of about 14 million.
  for (const Case& c : cases)
    EXPECT_EQ(refusal("data_analysis_stage_dataset_attachment", c.input), c.error)
        << std::string_view(bj::value(c.input).at("dataUrl").as_string()).substr(0, 40);
  // Not even the root folder may exist after the refusals. This has to run before the successful
  // stage below, which creates it.
  EXPECT_FALSE(fs::exists(storage_plane::chat_attachments_dir()));
  // Without usable names the stage is named after itself, under "attachments".
  const bj::object staged = answer("data_analysis_stage_dataset_attachment",
                                   {{"dataUrl", data_url("text/csv", csv)}, {"mimeType", "  "},
                                    {"sessionId", "..."}, {"runId", ""}});
  // A blank mimeType counts as absent, not as a mismatch. "..." has nothing left after trimming
  // and runId is empty, so neither can name the session folder.
  const fs::path path(std::string(staged.at("path").as_string()));
  EXPECT_EQ(path.parent_path().parent_path().filename(), "attachments");
  EXPECT_EQ(path.stem(), path.parent_path().filename());
  // Without an attachment id the evidence points at the stage itself.
  EXPECT_TRUE(std::string_view(staged.at("evidenceRefs").at(0).as_string())
                  .starts_with("private:dataset-attachment-stage:datasetstage-"));
}

TEST_F(DataAnalysisCommandTest, ReadingChecksThePathAndBoundsTheRows) {
  const fs::path folder = temp_path() / "mine";
  // One call makes both the folder and a directory whose name ends in .csv, so that a matching
  // extension alone does not pass for a file.
  fs::create_directories(folder / "dir.csv");
  std::string rows = "n,v\n";
  // 25 rows exceed both the maxRows of 10 and the sample size of 20, but stay well under the
  // default bound, so each limit shows separately.
  for (int i = 0; i < 25; ++i) rows += fmt::format("{},x\n", i);
  testing::write_file(folder / "sales.CSV", rows);
  testing::write_file(folder / "book.xlsx", "PK");
  // The target is a readable CSV, so the refusal below can only come from the path being a link.
  fs::create_symlink(folder / "sales.CSV", folder / "linked.csv");

  const bj::object ten = answer("data_analysis_dataset_read",
                                {{"path", (folder / "sales.CSV").string()}, {"maxRows", 10}});
  EXPECT_EQ(ten.at("rows").as_array().size(), 10u);
  EXPECT_EQ(ten.at("truncated"), true);
  // This file lies outside the attachments root and reads as user_owned, where the staged one read
  // as nuvra_managed.
  EXPECT_EQ(ten.at("dataset").at("storage").at("storageMode"), "user_owned");
  EXPECT_EQ(ten.at("dataset").at("storage").at("format"), "csv");

  const bj::object all = answer("data_analysis_dataset_read", {{"path", (folder / "sales.CSV").string()}});
  EXPECT_EQ(all.at("truncated"), false);
  EXPECT_EQ(all.at("dataset").at("title"), "sales.CSV");
  // The sample has its own limit and its own flag: all 25 rows are returned untruncated, yet the
  // sample stops at 20 and says so.
  EXPECT_EQ(all.at("dataset").at("sample").at("rows").as_array().size(), 20u);
  EXPECT_EQ(all.at("dataset").at("sample").at("truncated"), true);
  // The header line is not counted as a row.
  EXPECT_EQ(all.at("dataset").at("shape"), (bj::object{{"rowCount", 25}, {"columnCount", 2}}));

  struct Case {
    bj::object input;
    const char* error;
  };
  const Case cases[] = {
      {{{"path", "relative/sales.csv"}}, "dataset_path_must_be_absolute"},
      {{{"path", (folder / "dir.csv").string()}}, "dataset_path_not_file"},
      {{{"path", (folder / "linked.csv").string()}}, "dataset_path_not_file"},
      {{{"path", (folder / "book.xlsx").string()}}, "dataset_file_type_unsupported"},
      {{{"path", (folder / "sales.CSV").string()}, {"maxRows", 0}}, "dataset_row_limit_invalid"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal("data_analysis_dataset_read", c.input), c.error) << bj::value(c.input);
  // A missing file gets another code than a directory or link. Only the prefix is compared, as the
  // reason after it is left open.
  EXPECT_TRUE(refusal("data_analysis_dataset_read", {{"path", (folder / "none.csv").string()}})
                  .starts_with("dataset_read_failed: "));
}

TEST_F(DataAnalysisCommandTest, EncodingCandidatesAreMatchedExactly) {
  // "名,值" in GB18030, which is no UTF-8; and plain ASCII, which is.
  const fs::path gb = temp_path() / "gb.csv";
  // 0xC3 opens a two-byte UTF-8 sequence, but 0xFB cannot continue one, so the UTF-8 check fails
  // and GB18030 is needed.
  testing::write_file(gb, "\xC3\xFB,\xD6\xB5\n1,2\n");
  const fs::path ascii = temp_path() / "ascii.csv";
  testing::write_file(ascii, "a,b\n1,2\n");
  struct Case {
    fs::path path;
    bj::array candidates;
    std::string encoding;  // empty: refused with dataset_encoding_unsupported
  };
  // The second case lists gb18030 first and still gets utf-8: the list says what is allowed, not
  // what is tried first.
  const std::vector<Case> cases = {
      {gb, {"utf-8", "gb18030"}, "gb18030"},
      {ascii, {"gb18030", "utf-8"}, "utf-8"},
      // Another spelling names no encoding, so the list allows none.
      {ascii, {"UTF-8"}, ""},
      {ascii, {" utf-8 "}, ""},
      {gb, {"UTF-8", "GB18030"}, ""},
      // Only the GB18030 route is left; ASCII decodes through it.
      {ascii, {"UTF-8", "gb18030"}, "gb18030"},
  };
  for (const Case& c : cases) {
    const bj::object input{{"path", c.path.string()}, {"encodingCandidates", c.candidates}};
    if (c.encoding.empty()) {
      EXPECT_EQ(refusal("data_analysis_dataset_read", input), "dataset_encoding_unsupported")
          << bj::value(c.candidates);
    } else {
      EXPECT_EQ(answer("data_analysis_dataset_read", input).at("encoding"), bj::value(c.encoding))
          << bj::value(c.candidates);
    }
  }
}

TEST(SanitizePathSegment, KeepsSafeCharactersAndTrimsTheEnds) {
  // Each unsafe character inside becomes one '-', while those at the ends go. Non-ASCII letters
  // stay, 100 characters are cut to 80, and a segment with nothing left is none instead of an
  // empty string.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"../../x", "x"},           {"...", std::nullopt},        {"  会话-1  ", "会话-1"},
      {"a b/c", "a-b-c"},         {std::nullopt, std::nullopt}, {std::string(100, 'z'), std::string(80, 'z')},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_path_segment(in), out) << in.value_or("(none)");
  // The folder counts as inside itself, and a trailing slash makes no difference. Whole components
  // are compared: "/a/bc" shares the text "/a/b" but is a sibling.
  EXPECT_TRUE(path_is_inside_folder("/a/b/c.csv", "/a/b"));
  EXPECT_TRUE(path_is_inside_folder("/a/b", "/a/b/"));
  EXPECT_FALSE(path_is_inside_folder("/a/bc/d", "/a/b"));
  EXPECT_EQ(normalize_dataset_mime(" Text/TSV "), "text/tab-separated-values");
}

}  // namespace
}  // namespace nuvra::commands::data_analysis
