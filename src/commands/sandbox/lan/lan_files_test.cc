// The node's file manifest: shapes, limits, spellings that would merge, and file/folder clashes.
#include "commands/sandbox/lan/lan_files.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "utils/json_reader.h"

namespace nuvra::commands::sandbox {
namespace {

namespace bj = boost::json;

// Sixty-four lowercase letters, the form of a hex SHA-256 digest. The table below shows the bounds
// of that form: 64 uppercase letters are refused, and so are 63 lowercase ones.
const std::string kSha(64, 'a');

bj::object file(std::string path, std::uint64_t size = 1, std::string sha = kSha) {
  return bj::object{{"path", path}, {"sha256", sha}, {"size", size}};
}

// Folds both results into one string so a table row can hold either: the error text on a refusal,
// else each path followed by ";". The paths come out in the manifest's own order, so a list naming
// b.md before a/x.rs gives "a/x.rs;b.md;", and an empty manifest gives "".
std::string outcome(const bj::value& doc) {
  auto got = parse_lan_manifest(doc);
  if (!got) return got.error().text();
  std::string out;
  for (const auto& [path, entry] : *got) out += path + ";";
  return out;
}

TEST(LanManifestTest, ShapesAndRefusals) {
  struct Case {
    std::string doc;
    std::string expected;
  };
  const std::string a = "\"" + kSha + "\"";
  // Two document forms are accepted: an object with "files", and an array holding one list, where
  // an entry may also be a [path, digest, size] triple. A size of 524288 passes and 524289 does
  // not. The same path twice, or a file "a" beside "a/b", is plainly invalid, while spellings that
  // differ in letter case, even just in a folder name, get the alias code.
  const Case cases[] = {
      {R"({"files":[]})", ""},
      {R"([[]])", ""},
      {R"({"files":[{"path":"b.md","sha256":)" + a + R"(,"size":3},["a/x.rs",)" + a + ",0]]}",
       "a/x.rs;b.md;"},
      {R"({"files":{}})", "lan_manifest_invalid"},
      {R"({})", "lan_manifest_invalid"},
      {R"([[],[]])", "lan_manifest_invalid"},
      {R"({"files":[{"path":"a","sha256":)" + a + R"(}]})", "lan_manifest_invalid"},
      {R"({"files":[{"path":"a","sha256":)" + a + R"(,"size":-1}]})", "lan_manifest_invalid"},
      {R"({"files":[{"path":"a","sha256":)" + a + R"(,"size":1.5}]})", "lan_manifest_invalid"},
      {R"({"files":[{"path":"a","sha256":)" + a + R"(,"size":524289}]})", "lan_manifest_invalid"},
      {R"({"files":[{"path":"a","sha256":)" + a + R"(,"size":524288}]})", "a;"},
      {R"({"files":[{"path":"a","sha256":")" + std::string(64, 'A') + R"(","size":1}]})",
       "lan_manifest_invalid"},
      {R"({"files":[{"path":"a","sha256":")" + std::string(63, 'a') + R"(","size":1}]})",
       "lan_manifest_invalid"},
      {R"({"files":[{"path":"nul.txt","sha256":)" + a + R"(,"size":1}]})", "lan_manifest_invalid"},
      {R"({"files":[{"path":"a","sha256":)" + a + R"(,"size":1},{"path":"a","sha256":)" + a +
           R"(,"size":1}]})",
       "lan_manifest_invalid"},
      {R"({"files":[{"path":"a","sha256":)" + a + R"(,"size":1},{"path":"a/b","sha256":)" + a +
           R"(,"size":1}]})",
       "lan_manifest_invalid"},
      {R"({"files":[{"path":"Readme.md","sha256":)" + a + R"(,"size":1},{"path":"README.md",)"
       R"("sha256":)" + a + R"(,"size":1}]})",
       "lan_manifest_path_alias"},
      {R"({"files":[{"path":"Docs/a.md","sha256":)" + a + R"(,"size":1},{"path":"docs/b.md",)"
       R"("sha256":)" + a + R"(,"size":1}]})",
       "lan_manifest_path_alias"},
      {R"({"files":[{"path":"src/a.rs","sha256":)" + a + R"(,"size":1},{"path":"src/b.rs",)"
       R"("sha256":)" + a + R"(,"size":1}]})",
       "src/a.rs;src/b.rs;"},
      // The composed and decomposed forms of "é" are one name.
      {R"({"files":[{"path":"caf\u00e9","sha256":)" + a + R"(,"size":1},{"path":"cafe\u0301",)"
       R"("sha256":)" + a + R"(,"size":1}]})",
       "lan_manifest_path_alias"},
  };
  for (const auto& c : cases) {
    // Parsed and asserted first, so a typing error in a row fails here and is not taken for a
    // refusal by the manifest parser.
    auto doc = json::parse(c.doc);
    ASSERT_TRUE(doc) << c.doc;
    EXPECT_EQ(outcome(*doc), c.expected) << c.doc;
  }
}

TEST(LanManifestTest, TheLimitsAreInclusive) {
  bj::array files;
  // 1024 files of 65536 bytes make 67,108,864 bytes, so the count and the total reach their limits
  // together.
  for (int i = 0; i < 1024; ++i) files.push_back(file("f" + std::to_string(i), 65536));
  bj::object doc{{"files", files}};
  auto full = parse_lan_manifest(doc);
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->size(), 1024u);

  bj::array over_bytes = files;
  // One byte more in one file gives 67,108,865 bytes with the count still 1024, so the total alone
  // causes the refusal.
  over_bytes[7] = file("f7", 65537);
  EXPECT_EQ(outcome(bj::object{{"files", over_bytes}}), "lan_manifest_limit");
  bj::array over_count;
  // 1025 files of one byte each stay far below the byte limit, which leaves the count as the
  // cause.
  for (int i = 0; i < 1025; ++i) over_count.push_back(file("g" + std::to_string(i)));
  EXPECT_EQ(outcome(bj::object{{"files", over_count}}), "lan_manifest_limit");
}

}  // namespace
}  // namespace nuvra::commands::sandbox
