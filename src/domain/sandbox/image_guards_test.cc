// The image store's path guards over real folders with links, hard links, odd names and a
// volume without persistent ACLs.
#include "domain/sandbox/image_guards.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/override.h"
#include "platform/volume_info.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::sandbox {
namespace {

namespace fs = std::filesystem;
using nuvra::testing::write_file;

// Reduces a result to a string, so one table can mix successes and error kinds and a failed
// comparison prints the kind's name. The success value is dropped; tests that need it check the
// result directly.
template <class T>
std::string outcome(const ImageResult<T>& r) {
  return r ? "ok" : std::string(image_error_kind_name(r.error()));
}

class ImageGuardsTest : public nuvra::testing::TestEnvironment {
 protected:
  // Builds a store with one real image file, a folder link out of the store and a file link inside
  // it. `outside` lies beside the store, so whatever reaches it has left the root.
  void SetUp() override {
    TestEnvironment::SetUp();
    // The guards refuse links on the way, and the temporary folder may itself be reached through
    // one. Without the canonical form, the "ok" cases could fail for that reason.
    root = fs::canonical(temp_path()) / "store";
    write_file(root / "images" / "a" / "image" / "kernel", "k");
    write_file(outside / "secret", "s");
    fs::create_directory_symlink(outside, root / "images" / "escape");
    fs::create_symlink(root / "images" / "a" / "image" / "kernel", root / "images" / "a" / "link");
  }
  fs::path root;
  fs::path outside = temp_path() / "outside";
};

TEST_F(ImageGuardsTest, PinsWalkRealFoldersWithWindowsNames) {
  const fs::path images = root / "images";
  // The ".." and "." rows name real folders once resolved, so they show that the spelling alone is
  // refused. The last row holds a byte that is not valid UTF-8.
  const struct {
    fs::path path;
    std::string expected;
  } cases[] = {
      {images / "a" / "image", "ok"},
      {"/", "ok"},
      {"relative/dir", "StoreStateInvalid"},
      {images / ".." / "images", "StoreStateInvalid"},
      {images / "." / "a", "StoreStateInvalid"},
      {images / "image.", "StoreStateInvalid"},
      {images / "image ", "StoreStateInvalid"},
      {images / "a:stream", "StoreStateInvalid"},
      {images / "escape", "StoreStateInvalid"},
      {images / "escape" / "x", "StoreStateInvalid"},
      {images / "missing", "StoreStateInvalid"},
      {images / "a" / "image" / "kernel", "StoreStateInvalid"},
      {fs::path(images.string() + "/\xff"), "StoreStateInvalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(pin_directory_chain(c.path)), c.expected) << c.path;
  const fs::path pinned = images / "a";
  auto pin = pin_directory_chain(pinned);
  ASSERT_TRUE(pin.has_value());
  std::size_t folders = 0;
  // Path iteration counts the root as a component: "/srv/a" gives "/", "srv" and "a", so three
  // handles are expected.
  for (auto it = pinned.begin(); it != pinned.end(); ++it) ++folders;
  EXPECT_EQ(pin->handles().size(), folders);
}

// Reports the same exFAT facts for whatever path is asked, so the result does not depend on the
// machine's real file system.
class FatVolumes : public platform::VolumeInfo {
 public:
  std::optional<platform::VolumeFacts> facts(const fs::path&) const override {
    return platform::VolumeFacts{.file_system_name = "exFAT", .local = true};
  }
};

// The folder itself is real and would pin on a suitable volume, which leaves the substituted
// volume facts as the reason for the refusal.
TEST_F(ImageGuardsTest, AVolumeWithoutPersistentAclsIsRefused) {
  FatVolumes fat;
  platform::ScopedOverride<const platform::VolumeInfo> use(fat);
  EXPECT_EQ(outcome(pin_directory_chain(root / "images")), "StoreStateInvalid");
}

TEST_F(ImageGuardsTest, PinnedFilesArePlainWithOneLink) {
  const fs::path dir = root / "images" / "a";
  write_file(dir / "twice", "2");
  // Both names now share one file with a link count of 2, so opening "twice" must fail although it
  // is a plain file and no symbolic link.
  fs::create_hard_link(dir / "twice", dir / "twice-again");
  const struct {
    fs::path path;
    std::string expected;
  } cases[] = {
      {dir / "image" / "kernel", "ok"},
      {dir / "link", "StoreStateInvalid"},
      {dir / "twice", "StoreStateInvalid"},
      {dir / "image", "StoreStateInvalid"},
      {dir / "missing", "StoreStateInvalid"},
      {root / "images" / "escape" / "secret", "StoreStateInvalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(open_pinned_file(c.path)), c.expected) << c.path;
  auto pin = open_pinned_file(dir / "image" / "kernel");
  ASSERT_TRUE(pin.has_value());
  // Reads through the pinned handle, not the path, which also proves that the last handle is the
  // file and not its folder.
  auto bytes = pin->last().read_all(16);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, "k");
}

TEST_F(ImageGuardsTest, PathsWithinARootAndDirectChildren) {
  const fs::path dir = root / "images" / "a";
  const struct {
    fs::path root;
    fs::path path;
    std::string expected;
  } within[] = {
      {dir, dir / "image" / "kernel", "ok"},
      {fs::path(dir.string() + "/"), dir / "image" / "kernel", "ok"},
      {dir, dir / "link", "StoreStateInvalid"},
      {dir, dir / "image", "StoreStateInvalid"},
      {dir, dir, "StoreStateInvalid"},
      {dir, root / "images" / "escape" / "secret", "StoreStateInvalid"},
      {root / "images", root / "images" / "escape" / "secret", "StoreStateInvalid"},
      {dir, dir / ".." / "a" / "image" / "kernel", "StoreStateInvalid"},
      {dir, dir / "image" / "missing", "StoreStateInvalid"},
  };
  for (const auto& c : within)
    EXPECT_EQ(outcome(require_path_within(c.root, c.path)), c.expected) << c.path;

  // These paths need not exist, since the rule compares components. "/a/.." is the subtle case:
  // its parent path is "/a", yet it names no child of it.
  EXPECT_EQ(outcome(require_direct_child("/a", "/a/b")), "ok");
  EXPECT_EQ(outcome(require_direct_child("/a", "/a/b/c")), "StoreStateInvalid");
  EXPECT_EQ(outcome(require_direct_child("/a", "/a")), "StoreStateInvalid");
  EXPECT_EQ(outcome(require_direct_child("/a", "/a/..")), "StoreStateInvalid");
  EXPECT_EQ(outcome(require_direct_child("/a", "b")), "StoreStateInvalid");
}

TEST_F(ImageGuardsTest, ChildFoldersArePresentAbsentOrMade) {
  const fs::path images = root / "images";
  EXPECT_EQ(ensure_child_directory(images, images / "a", false), ChildDirectory::kPresent);
  // The absent answer must leave the disk alone; the next call then makes the folder and reports
  // it as present, just like one that was there before.
  EXPECT_EQ(ensure_child_directory(images, images / "new", false), ChildDirectory::kAbsent);
  EXPECT_EQ(ensure_child_directory(images, images / "new", true), ChildDirectory::kPresent);
  EXPECT_TRUE(fs::is_directory(images / "new"));
  EXPECT_EQ(outcome(ensure_child_directory(images, images / "escape", true)), "StoreStateInvalid");
  EXPECT_EQ(outcome(ensure_child_directory(images, images / "x" / "y", true)), "StoreStateInvalid");
  EXPECT_EQ(outcome(ensure_child_directory(images / "escape", images / "escape" / "z", true)),
            "StoreStateInvalid");
  // A missing parent is a failure of the store's own folder and gives StoreIo, while the linked
  // parent above gives StoreStateInvalid.
  EXPECT_EQ(outcome(ensure_child_directory(root / "nowhere", root / "nowhere" / "z", true)),
            "StoreIo");
}

// Links go as links: neither a link to a folder nor a link inside a removed folder takes what
// it points to along.
TEST_F(ImageGuardsTest, RemovalNeverFollowsLinks) {
  const fs::path images = root / "images";
  fs::create_directory_symlink(outside, images / "a" / "image" / "out");
  EXPECT_EQ(outcome(remove_store_entry(images, images / "escape")), "ok");
  // symlink_status looks at the entry itself. A plain exists would follow the link and say nothing
  // about whether the link was removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(images / "escape")));
  EXPECT_EQ(outcome(remove_store_entry(images, images / "a")), "ok");
  EXPECT_FALSE(fs::exists(fs::symlink_status(images / "a")));
  EXPECT_EQ(nuvra::testing::read_file(outside / "secret"), "s");
  EXPECT_EQ(outcome(remove_store_entry(images, images / "missing")), "ok");
  write_file(images / "b" / "c", "");
  // The parent of "b/c" is "b", not `images`, so the call must be refused and the file must stay.
  EXPECT_EQ(outcome(remove_store_entry(images, images / "b" / "c")), "StoreStateInvalid");
  EXPECT_TRUE(fs::exists(images / "b" / "c"));
}

}  // namespace
}  // namespace nuvra::sandbox
