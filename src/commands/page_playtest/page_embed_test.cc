// Page embeds of a chat run's files: the file signatures, the roots a path must stay in, links
// and folders refused, and the count and size bounds.
#include "commands/page_playtest/page_embed.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "commands/page_playtest/image_intake.h"
#include "domain/chat_store/chat_store_test_fixture.h"
#include "testing/files.h"
#include "utils/hash.h"

namespace nuvra::commands::page_playtest {
namespace {

namespace fs = std::filesystem;

// Only the eight signature bytes matter; "0123" is filler. That is enough because the picture is
// never decoded.
const std::string kPng("\x89PNG\r\n\x1a\n0123", 12);

class PageEmbedTest : public domain::chat_store::ChatStoreTest {
 protected:
  void SetUp() override {
    ChatStoreTest::SetUp();
    // The thread ties the session to a project and the run to the session. Without both, the
    // location lookup below would fail.
    thread("s1", project_id_);
    ASSERT_TRUE(start("r1", "s1"));
    auto location = resolve_analysis_run_location("s1", "r1");
    ASSERT_TRUE(location) << location.error().text();
    // Canonical, like the roots in the code under test, so paths built from it compare equal even
    // if the temporary folder is reached through a link.
    root_ = fs::canonical(location->workspace_root);
  }
  void put(const std::string& relative, const std::string& bytes) {
    fs::create_directories((root_ / relative).parent_path());
    testing::write_file(root_ / relative, bytes);
  }
  // A sparse file of `size` bytes that starts with `head`.
  void put_sized(const std::string& relative, const std::string& head, std::uintmax_t size) {
    put(relative, head);
    // Growing the file this way adds zero bytes without writing them out, so the large sizes below
    // stay cheap.
    fs::resize_file(root_ / relative, size);
  }
  std::vector<PageEmbedFileResult> embed(std::vector<std::string> paths) {
    // The stray spaces are deliberate: every test that uses this helper also checks that both ids
    // are trimmed.
    auto items = embed_page_files(PageEmbedInput{" s1", "r1 ", std::move(paths)});
    EXPECT_TRUE(items) << items.error().text();
    // On failure an empty list lets the caller's size check fail instead of reading a missing
    // value.
    return items ? *items : std::vector<PageEmbedFileResult>{};
  }
  fs::path root_;
};

TEST_F(PageEmbedTest, TypesComeFromTheFirstBytes) {
  // The explicit length keeps the NUL bytes; without it the text would end after "RIFF".
  const std::string webp = std::string("RIFF\0\0\0\0WEBPVP8 ", 16);
  // Names and contents disagree on purpose: named.gif holds JPEG bytes and must be reported as
  // image/jpeg. "GIF89" is one byte short of its signature, and the WAVE file shares only the RIFF
  // start with WebP.
  struct Case {
    std::string name, bytes;
    std::optional<std::string> kind, mime, error;
  } cases[] = {
      {"a.png", kPng, "image", "image/png", std::nullopt},
      {"named.gif", "\xff\xd8\xff\xe0rest", "image", "image/jpeg", std::nullopt},
      {"b.webp", webp, "image", "image/webp", std::nullopt},
      {"c.gif", "GIF87a....", "image", "image/gif", std::nullopt},
      {"m.glb", "glTF\x02\0\0\0", "model", "model/gltf-binary", std::nullopt},
      {"short.gif", "GIF89", std::nullopt, std::nullopt, "page_embed_unsupported_type"},
      {"riff.wav", std::string("RIFF\0\0\0\0WAVE", 12), std::nullopt, std::nullopt,
       "page_embed_unsupported_type"},
      {"empty.png", "", std::nullopt, std::nullopt, "page_embed_unsupported_type"},
  };
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    put("img/" + c.name, c.bytes);
    paths.push_back("img/" + c.name);
  }
  const auto items = embed(paths);
  ASSERT_EQ(items.size(), std::size(cases));
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(items[i].kind, c.kind) << c.name;
    EXPECT_EQ(items[i].mime_type, c.mime) << c.name;
    EXPECT_EQ(items[i].error, c.error) << c.name;
    if (!c.error) {
      const std::string encoded = base64_encode(c.bytes);
      // The model is expected as bare base64, the pictures with the data URL prefix in front.
      EXPECT_EQ(*items[i].data,
                *c.kind == "model" ? encoded : "data:" + *c.mime + ";base64," + encoded);
      EXPECT_EQ(items[i].bytes, c.bytes.size());
    } else {
      EXPECT_FALSE(items[i].data);
      EXPECT_EQ(items[i].bytes, 0u);
    }
  }
}

// Separates the text of a path from the place it leads to: dots and links are fine as long as the
// resolved file lies under a root.
TEST_F(PageEmbedTest, PathsStayInsideTheProjectOrTheSession) {
  put("img/a.png", kPng);
  fs::create_directories(temp_path() / "outside");
  testing::write_file(temp_path() / "outside" / "x.png", kPng);
  // Both links sit inside the project, but only their targets count: this one leads out and is
  // refused, while the next stays inside and is embedded.
  fs::create_symlink(temp_path() / "outside" / "x.png", root_ / "img" / "link.png");
  fs::create_symlink(root_ / "img" / "a.png", root_ / "img" / "inner-link.png");
  // A folder with a picture's name exists and lies inside, so only the regular file check can
  // refuse it.
  fs::create_directories(root_ / "img" / "dir.png");
  // The blank path is empty once trimmed. In the last case the length 11 keeps the NUL and the "x"
  // after it, which a plain literal would lose.
  struct Case {
    std::string path;
    std::optional<std::string> error;
  } cases[] = {
      {"././img/a.png", std::nullopt},
      {(root_ / "img" / "a.png").string(), std::nullopt},
      {"img/../img/a.png", std::nullopt},
      {"img/inner-link.png", std::nullopt},
      {"img/link.png", "page_embed_outside_project"},
      {(temp_path() / "outside" / "x.png").string(), "page_embed_outside_project"},
      {"../../../../../../../../etc/hostname", "page_embed_outside_project"},
      {"img/dir.png", "page_embed_not_a_file"},
      {"img/none.png", "page_embed_missing"},
      {"   ", "page_embed_path_invalid"},
      {"", "page_embed_path_invalid"},
      {std::string("img/a.png\0x", 11), "page_embed_path_invalid"},
  };
  std::vector<std::string> paths;
  for (const Case& c : cases) paths.push_back(c.path);
  const auto items = embed(paths);
  ASSERT_EQ(items.size(), std::size(cases));
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].path, cases[i].path) << "the given text comes back unchanged";
    EXPECT_EQ(items[i].error, cases[i].error) << cases[i].path;
  }
}

TEST_F(PageEmbedTest, CountAndSizeBounds) {
  put("a.png", kPng);
  std::vector<std::string> thirty(30, "a.png");
  // Index 25 lies past the last one handled, 23, so this missing file must not even produce an
  // error item. The repeated a.png shows that duplicates each get an item.
  thirty[25] = "never/looked/at.png";
  EXPECT_EQ(embed(thirty).size(), kPageEmbedMaxPaths);

  // 13 MiB lies between the 12 MiB image limit and the 32 MiB file limit, so the same size is
  // refused as a GIF and accepted as a model. The third file is one byte over the file limit.
  put_sized("big.gif", "GIF89a", 13ull << 20);
  put_sized("big.glb", "glTF", 13ull << 20);
  put_sized("huge.glb", "glTF", (32ull << 20) + 1);
  auto items = embed({"big.gif", "big.glb", "huge.glb"});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].error, "page_embed_too_large");
  EXPECT_EQ(items[1].kind, "model");
  EXPECT_EQ(items[1].bytes, 13ull << 20);
  EXPECT_EQ(items[2].error, "page_embed_too_large");

  // The first two make 60 MiB, the third would make 90 and is refused, and the last brings the
  // total to 62, under the limit of 64. The 13 MiB embedded by the earlier call must not count, or
  // the second file would already fail at 73.
  for (const char* name : {"m1.glb", "m2.glb", "m3.glb"}) put_sized(name, "glTF", 30ull << 20);
  put_sized("m4.glb", "glTF", 2ull << 20);
  items = embed({"m1.glb", "m2.glb", "m3.glb", "m4.glb"});
  ASSERT_EQ(items.size(), 4u);
  EXPECT_FALSE(items[0].error);
  EXPECT_FALSE(items[1].error);
  EXPECT_EQ(items[2].error, "page_embed_too_large");
  EXPECT_FALSE(items[3].error) << "the total counts only what was embedded";
}

// Unlike a bad path, a run that cannot be located gives no items. The file a.png is not created
// here, as the call fails before it looks at paths.
TEST_F(PageEmbedTest, AnUnknownRunFailsTheWholeCall) {
  // In turn: a run that does not exist, a real run under the wrong session, and a run id with path
  // characters that matches no stored run.
  for (auto [session, run] : {std::pair{"s1", "nope"}, std::pair{"other", "r1"},
                              std::pair{"s1", "../r1"}}) {
    auto items = embed_page_files(PageEmbedInput{session, run, {"a.png"}});
    ASSERT_FALSE(items) << session << " " << run;
    EXPECT_EQ(items.error().text(), "page_embed_no_project");
  }
}

}  // namespace
}  // namespace nuvra::commands::page_playtest
