// The data analysis dataset commands of head-less nuvra_desktop through its outside test
// channel: an attachment staged and read back (also with its record as an array), the read
// refusals in their order, and staging refused in read-only mode with nothing written.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "utils/hash.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Drives the desktop program's dataset commands from outside: a test starts the program, sends
// JSON through ok() or refused(), and compares the reply with the files on disk. Staging inputs
// are built here as base64 data URLs from raw bytes, so size, content and hash can be checked
// against the same string. In the round trip, the path returned by staging is what the read is
// given, so those two calls must keep their order.
std::string data_url(std::string_view mime, std::string_view bytes) {
  return fmt::format("data:{};base64,{}", mime,
                     base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size())));
}

// A JSON object compares equal whatever the order of its fields, but iterates in insertion order.
// Collecting the keys into a vector is what lets a test pin the field order of a reply.
std::vector<std::string> keys(const bj::value& v) {
  std::vector<std::string> out;
  for (const auto& entry : v.as_object()) out.emplace_back(entry.key());
  return out;
}

class DatasetChannelTest : public testing::DesktopChannelTest {
 protected:
  DatasetChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  fs::path attachments() const { return data_dir() / "temp" / "chat-attachments"; }
};

TEST_F(DatasetChannelTest, AStagedTableIsReadBackWithItsShape) {
  start_desktop();
  const std::string tsv = "城市\tsales\n北京\t12\n上海\t7\n";
  // The inputs are untidy on purpose: the MIME type has capitals and outer blanks, the name
  // carries the wrong extension, and the ids hold spaces. The checks below show what each one is
  // turned into.
  const bj::value staged =
      ok("data_analysis_stage_dataset_attachment",
         bj::object{{"input", bj::object{{"dataUrl", data_url("text/tsv", tsv)},
                                         {"name", "Q3 sales (final).csv"},
                                         {"mimeType", " TEXT/TAB-SEPARATED-VALUES "},
                                         {"runId", "run 7"},
                                         {"attachmentId", "  att-9 "}}}});
  EXPECT_EQ(keys(staged), (std::vector<std::string>{"status", "path", "fileUrl", "mimeType",
                                                    "bytes", "evidenceRefs", "redactionReport"}));
  EXPECT_EQ(staged.at("status"), "ready");
  EXPECT_EQ(staged.at("mimeType"), "text/tab-separated-values");
  // The size counts decoded bytes, not characters or base64 text. The three lines take 13, 10 and
  // 9 bytes in UTF-8, so 32.
  EXPECT_EQ(staged.at("bytes"), tsv.size());
  EXPECT_EQ(staged.at("evidenceRefs"), (bj::array{"attachment:att-9"}));
  EXPECT_EQ(staged.at("redactionReport"),
            (bj::object{{"rawBytesPersistedInChat", false}, {"rawContentIncludedInResult", false}}));
  const fs::path path(std::string(staged.at("path").as_string()));
  // The extension follows the MIME type, not the given name, so .csv becomes .tsv. Blanks and
  // parentheses each become a dash, which gives the double dash before "final", and the dash left
  // at the end is dropped.
  EXPECT_EQ(path.filename(), "Q3-sales--final.tsv");
  // One more folder lies between the run's folder and the file. Its name is not checked, only that
  // the run id "run 7" became "run-7".
  EXPECT_EQ(path.parent_path().parent_path(), attachments() / "run-7");
  EXPECT_EQ(testing::read_file(path), tsv);

  // The record also travels as the array of its fields in declared order.
  const bj::value read =
      ok("data_analysis_dataset_read",
         bj::object{{"input", bj::array{"  " + path.string() + " ", 1, nullptr, "Sales",
                                        "att-9", "turn-1"}}});
  EXPECT_EQ(keys(read), (std::vector<std::string>{"status", "encoding", "truncated", "columns",
                                                  "rows", "dataset"}));
  EXPECT_EQ(read.at("encoding"), "utf-8");
  // The second array value, 1, is the row limit. The table has two data rows, so only the first
  // comes back and the reply is marked as cut short.
  EXPECT_EQ(read.at("truncated"), true);
  EXPECT_EQ(read.at("columns"), (bj::array{"城市", "sales"}));
  // Cells stay text: the 12 is returned as a string, not as a number.
  EXPECT_EQ(read.at("rows"), (bj::array{bj::array{"北京", "12"}}));
  const bj::value& dataset = read.at("dataset");
  // The descriptor keeps its own order, its version first.
  EXPECT_EQ(keys(dataset),
            (std::vector<std::string>{"schemaVersion", "kind", "datasetId", "title", "storage",
                                      "schema", "shape", "sample", "provenance", "fingerprint",
                                      "createdAt"}));
  EXPECT_EQ(dataset.at("schemaVersion"), 1);
  EXPECT_EQ(dataset.at("title"), "Sales");
  EXPECT_EQ(dataset.at("storage").at("storageMode"), "nuvra_managed");
  // The hash covers the whole file as staged, not just the rows returned, so a truncated read
  // still identifies the full data.
  EXPECT_EQ(dataset.at("fingerprint"), bj::value("sha256:" + sha256_hex_of_bytes(tsv)));
  // The turn id and the attachment id, the last two array values, are joined into one reference.
  EXPECT_EQ(dataset.at("provenance").at("evidenceRefs"),
            (bj::array{"evidence:turn-1:attachment:att-9"}));
}

TEST_F(DatasetChannelTest, ReadsRefusePathsThatAreNoTableFile) {
  const fs::path mine = temp_path() / "mine";
  // A directory with an accepted extension, so its refusal must come from the file check and not
  // from the extension.
  fs::create_directories(mine / "folder.csv");
  testing::write_file(mine / "t.csv", "a,b\n1,2\n");
  testing::write_file(mine / "empty-cell.csv", "a,,c\n1,2,3\n");
  testing::write_file(mine / "t.txt", "a,b\n");
  // The link points to a table that is readable under its own name, so the refusal below is due to
  // the link itself.
  fs::create_symlink(mine / "t.csv", mine / "link.csv");
  start_desktop();
  struct Case {
    bj::value input;
    std::string error;
  };
  const Case cases[] = {
      {bj::object{{"path", "mine/t.csv"}}, "dataset_path_must_be_absolute"},
      {bj::object{{"path", (mine / "folder.csv").string()}}, "dataset_path_not_file"},
      {bj::object{{"path", (mine / "link.csv").string()}}, "dataset_path_not_file"},
      {bj::object{{"path", (mine / "t.txt").string()}}, "dataset_file_type_unsupported"},
      {bj::object{{"path", (mine / "empty-cell.csv").string()}}, "dataset_columns_invalid"},
      {bj::object{{"path", (mine / "t.csv").string()}, {"maxRows", 0}},
       "dataset_row_limit_invalid"},
      // Encoding names match exactly: "UTF-8" alone allows no encoding, even for ASCII.
      {bj::object{{"path", (mine / "t.csv").string()}, {"encodingCandidates", bj::array{"UTF-8"}}},
       "dataset_encoding_unsupported"},
      {bj::object{{"path", (mine / "t.csv").string()}, {"maxRows", -1}},
       "invalid args `input` for command `data_analysis_dataset_read`: "},
      {bj::object{{"maxRows", 3}},
       "invalid args `input` for command `data_analysis_dataset_read`: missing field `path`"},
  };
  for (const Case& c : cases) {
    const std::string error = refused("data_analysis_dataset_read", bj::object{{"input", c.input}});
    // Only the start is compared, because argument errors go on with details that the table above
    // leaves out. The input is printed to show which case failed.
    EXPECT_TRUE(error.starts_with(c.error)) << bj::serialize(c.input) << " -> " << error;
  }
  // A missing file is reported as a failed read, unlike the directory and the link, which are "not
  // a file".
  EXPECT_TRUE(refused("data_analysis_dataset_read",
                      bj::object{{"input", bj::object{{"path", (mine / "gone.csv").string()}}}})
                  .starts_with("dataset_read_failed: "));
}

TEST_F(DatasetChannelTest, StagingIsRefusedInReadOnlyModeAndWritesNothing) {
  start_desktop();
  ok("operations_set_system_mode", bj::object{{"input", bj::object{{"readOnly", true}}}});
  EXPECT_EQ(refused("data_analysis_stage_dataset_attachment",
                    bj::object{{"input", bj::object{{"dataUrl", data_url("text/csv", "a\n1\n")}}}}),
            "当前处于只读模式，已阻止写操作: data_analysis.stage_dataset_attachment");
  // The whole attachments folder must be absent, so a refused call may not even leave an empty
  // directory behind.
  EXPECT_FALSE(fs::exists(attachments()));
  // Reading stays open.
  testing::write_file(temp_path() / "t.csv", "a\n1\n");
  EXPECT_EQ(ok("data_analysis_dataset_read",
               bj::object{{"input", bj::object{{"path", (temp_path() / "t.csv").string()}}}})
                .at("rows"),
            (bj::array{bj::array{"1"}}));
}

}  // namespace
}  // namespace nuvra
