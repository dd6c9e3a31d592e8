// Tests for the packing step: which files become which keys, inline-script extraction, hash
// sources, and the outputs a run leaves behind.
#include "main/assets/packer/packing.h"

#include <brotli/decode.h>

#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/file_modes.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::assets {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testing::read_file;
using testing::write_file;

TEST(InlineScriptsTest, FindsScriptElementsWithoutSrc) {
  struct Case {
    std::string_view html;
    std::vector<std::string_view> scripts;
  };
  // The cases cover mixed-case tags, src in its quoted, unquoted and bare forms, a ">" inside a
  // quoted value, and names that merely start with "script". The last three are input that never
  // closes: an open script still yields its text, while an open tag or comment yields nothing.
  const Case cases[] = {
      {"<script>a()</script>", {"a()"}},
      {"<SCRIPT type=module>b()</Script>", {"b()"}},
      {"<script src=x.js></script><script>c()</script>", {"c()"}},
      {"<script SRC='y.js'></script>", {}},
      {"<script\tsrc=y.js></script>", {}},
      {"<script async src></script>", {}},
      {"<script data-src=\"x\">d()</script>", {"d()"}},
      {"<script title='a>b' type=\"text/javascript\">e()</script>", {"e()"}},
      {"<!-- <script>f()</script> --><script>g()</script>", {"g()"}},
      {"<scripts>h</scripts><noscript>n</noscript>", {}},
      {"<script>\n  i();\n</script>", {"\n  i();\n"}},
      {"<script></script>", {""}},
      {"<script>var s = '<script>';</script>", {"var s = '<script>';"}},
      {"<script>one()</script><p>x</p><script nonce=\"__N__\">two()</script>", {"one()", "two()"}},
      {"<script>unterminated()", {"unterminated()"}},
      {"<script src='never closed", {}},
      {"<!-- never closed <script>x()</script>", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.html;
  }
}

TEST(HashSourceTest, IsTheQuotedBase64Sha256) {
  EXPECT_EQ(sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // The length is the same for any content: 8 characters for 'sha256- with its opening quote, 44
  // for the base64 of 32 bytes, and 1 for the closing quote.
  EXPECT_EQ(sha256_source("x").size(), 53u);
}

TEST(KeyKindTest, ScriptsAndPagesByEnding) {
  struct Case {
    std::string_view key;
    bool script;
    bool page;
  };
  // "/json" shows that the dot is part of the ending, and "/assets/a.JS" that case matters.
  const Case cases[] = {
      {"/assets/a.js", true, false},
      {"/assets/w.mjs", true, false},
      {"/assets/a.js.map", false, false},
      {"/assets/a.JS", false, false},
      {"/index.html", false, true},
      {"/a.htm", false, false},
      {"/json", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_script_key(c.key), c.script) << c.key;
    EXPECT_EQ(is_page_key(c.key), c.page) << c.key;
  }
}

TEST(BrotliCompressTest, RoundTrips) {
  std::string content;
  // The numbers run 0, 919, 838 and so on, and repeat after 1000 entries, so the text has
  // long-range repetition for the encoder to find.
  for (int i = 0; i < 5000; ++i) content += std::to_string(i * 7919 % 1000) + ",";
  // Covers both ends of the quality range that pack_folder accepts, and a value between them.
  for (int quality : {0, 5, 11}) {
    auto stored = brotli_compress(content, quality);
    ASSERT_TRUE(stored.has_value());
    // The spare byte leaves room for output one byte too long, which would then show up in the
    // comparison. `size` goes in as the room available and comes back as the decoded length.
    std::string decoded(content.size() + 1, '\0');
    std::size_t size = decoded.size();
    ASSERT_EQ(BrotliDecoderDecompress(stored->size(),
                                      reinterpret_cast<const std::uint8_t*>(stored->data()), &size,
                                      reinterpret_cast<std::uint8_t*>(decoded.data())),
              BROTLI_DECODER_RESULT_SUCCESS);
    decoded.resize(size);
    EXPECT_EQ(decoded, content) << quality;
  }
}

// The input and output folders are siblings, so a run's own outputs are never picked up as input
// by the next one. Neither folder is created here; tests make the input, and pack_folder makes the
// output folder.
class PackingTest : public nuvra::testing::TestEnvironment {
 protected:
  fs::path web() const { return temp_path() / "web"; }
  fs::path out() const { return temp_path() / "out"; }
  PackOptions options() const {
    // Filled by position, so it depends on the field order of PackOptions. The last two values are
    // quality 5 and two threads, so a run with at least two files uses a second thread.
    return PackOptions{web(), out() / "table.cc", out() / "table.bin", "fixture_table", 5, 2};
  }
};

TEST_F(PackingTest, CollectsEveryFileByKeyInByteOrder) {
  write_file(web() / "index.html", "i");
  write_file(web() / ".vite" / "manifest.json", "{}");
  write_file(web() / "assets" / "b.js", "b");
  write_file(web() / "assets" / "B.js", "B");
  write_file(web() / "assets" / "deep" / "x" / "y.css", "y");
  // An empty folder must leave no key behind, as only regular files are collected.
  fs::create_directories(web() / "empty");
  // A link to nothing is not a file to serve.
  fs::create_symlink(temp_path() / "nowhere", web() / "dangling.js");
  auto files = collect_files(web());
  ASSERT_TRUE(files.has_value()) << files.error().text();
  std::vector<std::string> keys;
  for (const SourceFile& file : *files) {
    keys.push_back(file.key);
    EXPECT_TRUE(fs::is_regular_file(file.path)) << file.key;
  }
  // In byte order "." sorts before letters and "B" before "b", which a locale-aware or case-blind
  // sort would not give.
  EXPECT_THAT(keys, ElementsAre("/.vite/manifest.json", "/assets/B.js", "/assets/b.js",
                                "/assets/deep/x/y.css", "/index.html"));
}

TEST_F(PackingTest, RejectsBadInput) {
  write_file(temp_path() / "plain-file", "x");
  struct Case {
    const char* name;
    fs::path input;
    std::string function;
    int quality;
    std::string error;
  };
  // The folder has to exist so that the name and quality cases fail for their own reason and not
  // for a missing input.
  fs::create_directories(web());
  const Case cases[] = {
      {"missing folder", temp_path() / "missing", "fixture_table", 5,
       "web asset folder not found: " + (temp_path() / "missing").string()},
      {"file, not folder", temp_path() / "plain-file", "fixture_table", 5,
       "web asset folder not found: " + (temp_path() / "plain-file").string()},
      {"function name", web(), "not-an-identifier", 5,
       "invalid table function name: not-an-identifier"},
      {"function name starting with a digit", web(), "1table", 5,
       "invalid table function name: 1table"},
      {"quality too high", web(), "fixture_table", 12, "invalid brotli quality: 12"},
      {"quality negative", web(), "fixture_table", -1, "invalid brotli quality: -1"},
  };
  for (const Case& c : cases) {
    PackOptions o = options();
    o.input = c.input;
    o.function_name = c.function;
    o.quality = c.quality;
    auto status = pack_folder(o);
    ASSERT_FALSE(status.has_value()) << c.name;
    EXPECT_EQ(status.error().text(), c.error) << c.name;
    // Even the output folder must be absent, which shows that each refusal comes before anything
    // is written.
    EXPECT_FALSE(fs::exists(out())) << c.name;
  }
}

TEST_F(PackingTest, WritesTheBlobInKeyOrderAndATableThatPointsIntoIt) {
  // Only the first script is inline. The second has a src, so its file gets a hash of its own
  // through a.js.
  write_file(web() / "index.html", "<script>boot()</script><script src=/a.js></script>");
  write_file(web() / "a.js", "a();");
  write_file(web() / "z" / "w.mjs", "w();");
  // The name holds two non-ASCII bytes, a space, quotes and a backslash. Its key is 15 bytes long,
  // counting the leading slash and both bytes of the accented letter, and that is the length
  // expected in the table below.
  write_file(web() / "caf\xC3\xA9 \"q\"\\.txt", "odd name");
  ASSERT_TRUE(pack_folder(options()).has_value());

  auto files = collect_files(web());
  ASSERT_TRUE(files.has_value());
  std::string expected_blob;
  for (const SourceFile& file : *files) {
    // Must use the same quality as options(), or the streams would differ from those in the blob.
    auto stored = brotli_compress(read_file(file.path), 5);
    ASSERT_TRUE(stored.has_value());
    expected_blob += *stored;
  }
  EXPECT_EQ(read_file(out() / "table.bin"), expected_blob);

  std::string source = read_file(out() / "table.cc");
  // The quote has a backslash before it because the assembler string is itself inside a C++
  // literal.
  EXPECT_THAT(source, HasSubstr(".incbin \\\"" + fs::absolute(out() / "table.bin").string()));
  EXPECT_THAT(source, HasSubstr("std::array<AssetEntry, 4>"));
  EXPECT_THAT(source, HasSubstr("std::string_view(\"/caf\\303\\251 \\\"q\\\"\\\\.txt\", 15)"));
  EXPECT_THAT(source, HasSubstr(sha256_source("boot()")));
  EXPECT_THAT(source, HasSubstr(sha256_source("a();")));
  EXPECT_THAT(source, HasSubstr(sha256_source("w();")));
  EXPECT_THAT(source, HasSubstr("const AssetTable& fixture_table()"));
  // One more than the blob's size, for the zero byte after the included data.
  EXPECT_THAT(source, HasSubstr("[" + std::to_string(expected_blob.size() + 1) + "]"));

  // A second run replaces both outputs and leaves no temporary files behind.
  write_file(web() / "a.js", "changed();");
  ASSERT_TRUE(pack_folder(options()).has_value());
  EXPECT_THAT(read_file(out() / "table.cc"), HasSubstr(sha256_source("changed();")));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(out())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("table.bin", "table.cc"));
}

// A compiler cache sees only the source text, never the .incbin file.
TEST_F(PackingTest, SourceTextChangesWithTheBytesEvenAtEqualSizes) {
  write_file(web() / "logo.png", "0123456789abcdef");
  ASSERT_TRUE(pack_folder(options()).has_value());
  std::string first_source = read_file(out() / "table.cc");
  std::string first_blob = read_file(out() / "table.bin");
  write_file(web() / "logo.png", "fedcba9876543210");
  ASSERT_TRUE(pack_folder(options()).has_value());
  std::string second_blob = read_file(out() / "table.bin");
  // With equal sizes, the key, offset and length in the table are the same in both runs, and a
  // .png has no script hash. The digest line is then the only thing left that can tell the two
  // sources apart.
  ASSERT_EQ(first_blob.size(), second_blob.size());
  ASSERT_NE(first_blob, second_blob);
  EXPECT_NE(read_file(out() / "table.cc"), first_source);
}

TEST_F(PackingTest, UnreadableFileFailsTheRun) {
  write_file(web() / "index.html", "i");
  write_file(web() / "locked.js", "x");
  fs::permissions(web() / "locked.js", fs::perms::none);
  nuvra::testing::WithoutFileModeOverride as_a_user;
  ASSERT_TRUE(as_a_user.ok());
  // Confirms the precondition: if the file could still be opened, the run would succeed and the
  // test would prove nothing.
  ASSERT_FALSE(std::ifstream(web() / "locked.js").is_open());
  auto status = pack_folder(options());
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().text(), HasSubstr("locked.js"));
  // The read fails while files are being packed, before either output is written.
  EXPECT_FALSE(fs::exists(out() / "table.cc"));
}

}  // namespace
}  // namespace nuvra::assets
