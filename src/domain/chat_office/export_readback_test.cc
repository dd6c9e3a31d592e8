// Read-back of delivered exports: the Artifacts rule, the size limit, delimited rows and JSON
// sheets.
#include "domain/chat_office/export_readback.h"

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::domain::chat_office {
namespace {

namespace fs = std::filesystem;

// Each test writes its files below one "project" folder in the temporary folder, so the relative
// path alone decides whether a file counts as delivered.
class ExportReadBackTest : public nuvra::testing::TestEnvironment {
 protected:
  fs::path put(const std::string& relative, std::string_view bytes) {
    const fs::path p = temp_path() / "project" / relative;
    nuvra::testing::write_file(p, bytes);
    return p;
  }
};

// A refusal carries one fixed text for a wrong folder, a different letter case or a directory. A
// path that does not exist gets a different error, even when it lies below Artifacts.
TEST_F(ExportReadBackTest, OnlyFilesBelowAnArtifactsFolder) {
  const std::string refused =
      "delivery_file_not_allowed: only delivered files under a project's Artifacts folder are "
      "read.";
  struct Case {
    fs::path path;
    bool allowed;
  } cases[] = {
      {put("Artifacts/out/a.csv", "a"), true},
      {put("elsewhere/a.csv", "a"), false},
      {put("artifacts/a.csv", "a"), false},
      {temp_path() / "project" / "Artifacts" / "out", false},  // a folder
  };
  for (const Case& c : cases) {
    // The spaces around the path must be trimmed by the resolver, since the answer is compared
    // with the canonical form of the unpadded path.
    auto r = resolve_delivered_file(" " + c.path.string() + " ");
    if (c.allowed) {
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(*r, fs::canonical(c.path));
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().text(), refused);
    }
  }
  auto missing = resolve_delivered_file((temp_path() / "project/Artifacts/none.csv").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("The file is not readable: "));
}

// Rows and columns count parsed fields, not raw separators. The text a,b then 1,"x,y" has 2
// columns as CSV because the quoted comma does not split; as TSV it holds no tab, so each line is
// one field. Two bare newlines are 2 rows of one empty field and have no content, while a lone CR
// is dropped and leaves 0 rows.
TEST_F(ExportReadBackTest, SummariesAndRefusals) {
  struct Case {
    const char* text;
    const char* format;
    // Columns is the width of the widest row: for the JSON rows [1,2,3] and [4] it is 3, and the
    // empty second sheet adds nothing.
    std::uint64_t rows, columns;
    bool has_content;
    // Null means the read-back must succeed; otherwise this is the beginning of the expected
    // error, and the counts in that row are not looked at.
    const char* error;
  } cases[] = {
      {"a,b\n1,\"x,y\"\n", "csv", 2, 2, true, nullptr},
      {"a,b\n1,\"x,y\"\n", "TSV", 2, 1, true, nullptr},
      {"\n\n", "csv", 2, 1, false, nullptr},
      {"\r", "csv", 0, 0, false, nullptr},
      {"a, \"q\"\"x\" ,\"\"\n\"multi\nline\",b", "csv", 2, 3, true, nullptr},
      {"\xEF\xBB\xBFh1\th2\r\nv1\tv2", "tsv", 2, 2, true, nullptr},
      {"a,\"open\n", "csv", 0, 0, false, "The export ends inside a quoted field."},
      {"[1,2]", "json", 0, 0, false, nullptr},
      {R"({"sheets":[{"name":"S","rows":[[1,2,3],[4]]},{}]})", "json", 2, 3, true, nullptr},
      {"{", "json", 0, 0, false,
       "The JSON export does not parse: EOF while parsing an object at line 1 column 1"},
      {"[1,\n 2", "JSON", 0, 0, false,
       "The JSON export does not parse: EOF while parsing a list at line 2 column 2"},
      // Deeper than a default parser depth, still one JSON value.
      {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]", "json",
       0, 0, false, nullptr},
      {"<a/>", "XML", 0, 0, false, "Exports in xml are not read back."},
      {"\xff\xfe", "csv", 0, 0, false, "The export is not UTF-8 text."},
  };
  // A fresh number gives each case its own file. The extension stays .txt throughout, so the
  // format can come only from the argument.
  int n = 0;
  for (const Case& c : cases) {
    const fs::path file = put(fmt::format("Artifacts/case{}.txt", ++n), c.text);
    auto r = read_back_export(file.string(), c.format);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->rows, c.rows) << c.text;
    EXPECT_EQ(r->columns, c.columns) << c.text;
    EXPECT_EQ(r->has_content, c.has_content) << c.text;
    // The digest covers the bytes as stored, including the byte order mark and the CRs that
    // parsing leaves out.
    EXPECT_EQ(r->sha256, sha256_hex_of_bytes(std::string_view(c.text)));
    // Comparing with lower-case "json" is enough here: the one upper-case JSON row expects an
    // error and has left the loop by now.
    EXPECT_EQ(r->sheets.has_value(), std::string_view(c.format) == "json") << c.text;
  }
  auto sheets = read_back_export(
      put("Artifacts/s.json", R"({"sheets":[{"name":"S","rows":[[1,2,3],[4]]},{"name":5}]})")
          .string(),
      "json");
  ASSERT_TRUE(sheets);
  // A name that is not a string becomes an empty one, and a sheet without rows still gets its
  // entry, with 0 rows and 0 columns.
  EXPECT_EQ(*sheets->sheets, (std::vector<ReadBackSheet>{{"S", 2, 3}, {"", 0, 0}}));
  // The first 20 characters reach into the second key, which pins both the camel-case names and
  // the declared field order.
  EXPECT_EQ(to_json_text(*sheets).substr(0, 20), "{\"format\":\"json\",\"sh");
}

// A quote inside an unquoted field is kept as text, a doubled quote gives one, and text after the
// closing quote joins the same field: "c""d"e becomes c"de.
TEST_F(ExportReadBackTest, QuotesInsideAndOutsideFields) {
  auto rows = split_delimited_rows("a\"b,\"c\"\"d\"e\n", ',');
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<std::vector<std::string>>{{"a\"b", "c\"de"}}));
}

// The limit is inclusive: exactly 67,108,864 bytes are read, one byte more is refused.
TEST_F(ExportReadBackTest, TheSizeLimit) {
  const fs::path at = put("Artifacts/at.csv", std::string(kMaxReadBackBytes, 'x'));
  auto read = read_back_export(at.string(), "csv");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->bytes, kMaxReadBackBytes);
  fs::resize_file(at, kMaxReadBackBytes + 1);
  auto over = read_back_export(at.string(), "csv");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "The export is larger than 64 MB and was not read back.");
}

TEST_F(ExportReadBackTest, DigestsKeepInputOrderAndReportEachFailureApart) {
  const std::string deck(200'000, 'd');  // several read buffers
  const fs::path ok_file = put("Artifacts/out/deck.pptx", deck);
  const fs::path empty = put("Artifacts/out/empty.txt", "");
  const fs::path outside = put("elsewhere/a.csv", "a");
  // The leading space checks two things at once: the file is still found, and the entry returns
  // the path untrimmed, exactly as given.
  const std::vector<std::string> paths = {" " + ok_file.string(), outside.string(),
                                          (temp_path() / "project/Artifacts/no.csv").string(),
                                          empty.string()};
  auto digests = digest_delivered_files(paths);
  ASSERT_TRUE(digests) << digests.error().text();
  ASSERT_EQ(digests->size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ((*digests)[i].path, paths[i]);

  const DeliveryFileDigest& first = (*digests)[0];
  EXPECT_EQ(first.sha256, sha256_hex_of_bytes(deck));
  EXPECT_EQ(first.bytes, deck.size());
  EXPECT_FALSE(first.error);
  EXPECT_EQ((*digests)[1].error,
            "delivery_file_not_allowed: only delivered files under a project's Artifacts folder "
            "are read.");
  ASSERT_TRUE((*digests)[2].error);
  EXPECT_TRUE((*digests)[2].error->starts_with("The file is not readable: "));
  for (std::size_t i : {1, 2}) {
    EXPECT_FALSE((*digests)[i].sha256);
    EXPECT_FALSE((*digests)[i].bytes);
  }
  // An empty file is a success: it has the digest of zero bytes and a size of 0, where a failed
  // entry has neither.
  EXPECT_EQ((*digests)[3].sha256, sha256_hex_of_bytes(""));
  EXPECT_EQ((*digests)[3].bytes, 0u);
}

TEST_F(ExportReadBackTest, DigestsRefuseMoreThanThirtyTwoPathsBeforeReadingAny) {
  const fs::path file = put("Artifacts/a.csv", "a");
  // The same path is repeated on purpose: the limit counts list entries, not distinct files.
  EXPECT_TRUE(digest_delivered_files(std::vector<std::string>(32, file.string())));
  auto over = digest_delivered_files(std::vector<std::string>(33, file.string()));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "At most 32 files can be hashed at once.");
}

}  // namespace
}  // namespace nuvra::domain::chat_office
