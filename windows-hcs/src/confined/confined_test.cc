// Confined file operations against a real folder tree: the name rule, the root walk, links,
// mounts and hard links refused, identities re-checked, creates and renames that never replace
// without their checks, and listings with their limit.
#include "confined/confined.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <fmt/core.h>

namespace nuvra::sandbox_vm {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

class ConfinedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::path(::testing::TempDir()) /
           ("confined-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base);
    root_path = base / "work";
    fs::create_directories(root_path / "sub");
    fs::create_directories(base / "outside");
    write_file(base / "outside" / "secret", "secret");
    write_file(root_path / "a.txt", "alpha");
    auto r = open_confined_root(root_path.string());
    ASSERT_TRUE(r.has_value()) << r.error().display();
    root = *r;
  }
  void TearDown() override {
    root.reset();
    std::error_code ec;
    fs::permissions(base, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base, ec);
  }
  fs::path base, root_path;
  NodeRef root;
};

bool denied(const IoStatus& s) {
  return !s && s.error().kind() == IoErrorKind::kPermissionDenied;
}
template <class T>
bool denied(const IoResult<T>& r) {
  return !r && r.error().kind() == IoErrorKind::kPermissionDenied;
}

TEST(EntryName, Rule) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"con", true},
      {"a b", true},
      {"\xc3\xa9", true},
      {std::string(255, 'x'), true},
      {std::string(127, 'x') + "\xf0\x9f\x98\x80", true},  // 127 + 2 units
      {std::string(254, 'x') + "\xf0\x9f\x98\x80", false},
      {std::string(256, 'x'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"end.", false},
      {"end ", false},
      {"a:b", false},
      {"a\\b", false},
      {"a/b", false},
      {"a\xc2\x85", false},  // U+0085
      {"a\x7f", false},
      {"tab\t", false},
      {"q?", false},
      {"\xff", false},
      {".hidden", true},
  };
  for (const auto& c : cases) EXPECT_EQ(check_entry_name(c.name), c.ok) << c.name;
}

TEST_F(ConfinedTest, RootPaths) {
  for (const std::string& path :
       {std::string("/"), std::string("relative/path"), std::string(""),
        (root_path / ".." / "outside").string()})
    EXPECT_TRUE(denied(open_confined_root(path))) << path;
  auto dotted = open_confined_root((root_path / "." / "sub").string());
  ASSERT_TRUE(dotted.has_value());
  EXPECT_EQ((*dotted)->entry_name, "sub");
  fs::create_directory_symlink(root_path, base / "link");
  EXPECT_TRUE(denied(open_confined_root((base / "link").string())));
  EXPECT_TRUE(denied(open_confined_root((base / "link" / "sub").string())));
}

TEST_F(ConfinedTest, IdentityText) {
  ConfinedNode node;
  node.volume_serial = 0x1234;
  node.file_id[0] = 1;
  EXPECT_EQ(confined_identity(node),
            "windows:0000000000001234:00000000000000000000000000000001");
  struct stat st {};
  ASSERT_EQ(::stat(root_path.c_str(), &st), 0);
  EXPECT_EQ(confined_identity(*root),
            fmt::format("windows:{:016x}:{:032x}", static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino)));
}

TEST_F(ConfinedTest, LinksAndHardLinksAreRefused) {
  fs::create_symlink(base / "outside" / "secret", root_path / "to-secret");
  fs::create_directory_symlink(base / "outside", root_path / "to-outside");
  fs::create_hard_link(root_path / "a.txt", root_path / "b.txt");
  for (const char* name : {"to-secret", "to-outside", "a.txt", "b.txt"})
    EXPECT_TRUE(denied(lookup_confined_child(root, name))) << name;
  EXPECT_TRUE(denied(rename_confined_entry(root, "a.txt", root, "c.txt")));
  EXPECT_TRUE(denied(delete_confined_file(root, "to-outside")));
  EXPECT_TRUE(denied(lookup_confined_child(root, "..")));
  EXPECT_TRUE(denied(lookup_confined_child(root, "sub/../a.txt")));
  EXPECT_TRUE(fs::exists(root_path / "a.txt"));
  EXPECT_EQ(read_file(base / "outside" / "secret"), "secret");

  auto listing = read_confined_directory(root, 100);
  ASSERT_TRUE(listing.has_value());
  std::vector<std::string> names;
  for (const auto& e : *listing) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "sub"}));
}

TEST_F(ConfinedTest, CreateReadWriteDelete) {
  auto created = create_confined_file(root, "new.txt", false, true, false);
  ASSERT_TRUE(created.has_value()) << created.error().display();
  ASSERT_TRUE(created->io.write_all("hello").has_value());
  EXPECT_EQ(read_file(root_path / "new.txt"), "hello");
  auto again = create_confined_file(root, "new.txt", true, true, false);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), IoErrorKind::kAlreadyExists);
  auto dir_again = create_confined_directory(root, "sub");
  ASSERT_FALSE(dir_again.has_value());
  EXPECT_EQ(dir_again.error().kind(), IoErrorKind::kAlreadyExists);
  EXPECT_TRUE(denied(create_confined_file(root, "x", false, false, false)));

  auto io = open_confined_file_io(created->node, false, true, true, false);
  ASSERT_TRUE(io.has_value());
  ASSERT_TRUE(io->write_all("hi").has_value());
  EXPECT_EQ(read_file(root_path / "new.txt"), "hi");
  EXPECT_TRUE(denied(open_confined_file_io(created->node, true, false, true, false)));
  EXPECT_TRUE(denied(open_confined_file_io(root, true, false, false, false)));
  auto meta = confined_node_metadata(created->node);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->size, 2u);
  ASSERT_TRUE(set_confined_node_times(created->node, std::nullopt, 1'000'000'000).has_value());
  EXPECT_EQ(confined_node_metadata(created->node)->written_ns, 1'000'000'000);

  EXPECT_FALSE(delete_confined_file(root, "sub").has_value());
  EXPECT_TRUE(fs::is_directory(root_path / "sub"));
  ASSERT_TRUE(delete_confined_file(root, "new.txt").has_value());
  EXPECT_FALSE(fs::exists(root_path / "new.txt"));
}

TEST_F(ConfinedTest, AFileReplacedBetweenOperationsIsRefused) {
  auto node = lookup_confined_child(root, "a.txt");
  ASSERT_TRUE(node.has_value());
  fs::remove(root_path / "a.txt");
  write_file(root_path / "a.txt", "other");
  EXPECT_TRUE(denied(open_confined_file_io(*node, true, false, false, false)));
  EXPECT_TRUE(denied(confined_node_metadata(*node)));
}

TEST_F(ConfinedTest, ARootSwappedDuringTheRunIsRefused) {
  fs::rename(root_path, base / "moved");
  fs::create_directories(root_path);
  write_file(root_path / "planted", "x");
  EXPECT_TRUE(denied(read_confined_directory(root, 100)));
  // Operations on names below the held root stay in the original folder.
  auto created = create_confined_file(root, "made.txt", false, true, false);
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(fs::exists(base / "moved" / "made.txt"));
  EXPECT_FALSE(fs::exists(root_path / "made.txt"));
}

TEST_F(ConfinedTest, RenameReplacesOnlyACheckedPlainFile) {
  write_file(root_path / "src.txt", "new");
  write_file(root_path / "dst.txt", "old");
  auto sub = lookup_confined_child(root, "sub");
  ASSERT_TRUE(sub.has_value());
  // Without a target: a plain move, also into a sub-folder.
  ASSERT_TRUE(rename_confined_entry(root, "a.txt", *sub, "moved.txt").has_value());
  EXPECT_EQ(read_file(root_path / "sub" / "moved.txt"), "alpha");
  // Onto itself: no change.
  ASSERT_TRUE(rename_confined_entry(root, "src.txt", root, "src.txt").has_value());
  EXPECT_EQ(read_file(root_path / "src.txt"), "new");
  // Onto a read-only file, one of another mode, or a folder: refused, nothing changed.
  fs::permissions(root_path / "dst.txt", fs::perms::owner_read, fs::perm_options::replace);
  EXPECT_TRUE(denied(rename_confined_entry(root, "src.txt", root, "dst.txt")));
  fs::permissions(root_path / "dst.txt", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  fs::permissions(root_path / "src.txt",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                  fs::perm_options::replace);
  EXPECT_TRUE(denied(rename_confined_entry(root, "src.txt", root, "dst.txt")));
  EXPECT_TRUE(denied(rename_confined_entry(root, "src.txt", root, "sub")));
  EXPECT_EQ(read_file(root_path / "src.txt"), "new");
  EXPECT_EQ(read_file(root_path / "dst.txt"), "old");
  // Same protection: replaced whole.
  fs::permissions(root_path / "src.txt", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  ASSERT_TRUE(rename_confined_entry(root, "src.txt", root, "dst.txt").has_value());
  EXPECT_EQ(read_file(root_path / "dst.txt"), "new");
  EXPECT_FALSE(fs::exists(root_path / "src.txt"));
  // A folder is never renamed.
  EXPECT_FALSE(rename_confined_entry(root, "sub", root, "sub2").has_value());
  EXPECT_TRUE(fs::is_directory(root_path / "sub"));
}

TEST_F(ConfinedTest, AReplacingRenameFollowsTheHeldFoldersWhereverTheyMoved) {
  write_file(root_path / "src.txt", "new");
  write_file(root_path / "dst.txt", "old");
  // The held root moves; a look-alike tree takes its old path.
  fs::rename(root_path, base / "moved");
  fs::create_directories(root_path);
  write_file(root_path / "src.txt", "planted-src");
  write_file(root_path / "dst.txt", "planted-dst");
  ASSERT_TRUE(rename_confined_entry(root, "src.txt", root, "dst.txt").has_value());
  EXPECT_EQ(read_file(base / "moved" / "dst.txt"), "new");
  EXPECT_FALSE(fs::exists(base / "moved" / "src.txt"));
  EXPECT_EQ(read_file(root_path / "src.txt"), "planted-src");
  EXPECT_EQ(read_file(root_path / "dst.txt"), "planted-dst");
}

TEST_F(ConfinedTest, FinalPathsAndVolumeSpace) {
  fs::create_symlink(root_path, base / "link");
  struct Case {
    std::string path;
    bool opens;
    IoErrorKind kind;
  };
  const Case cases[] = {
      {root_path.string(), true, {}},
      {(root_path / "a.txt").string(), true, {}},
      {(base / "link").string(), true, {}},  // the link itself, for the caller to refuse
      {(base / "link" / "a.txt").string(), false, IoErrorKind::kPermissionDenied},
      {"work/a.txt", false, IoError::os(platform::win32::kInvalidName).kind()},
      {(root_path / "missing").string(), false, IoErrorKind::kNotFound},
  };
  for (const auto& c : cases) {
    auto opened = platform::open_final_path(c.path);
    ASSERT_EQ(opened.has_value(), c.opens) << c.path;
    if (!c.opens) {
      EXPECT_EQ(opened.error().kind(), c.kind) << c.path;
      continue;
    }
    // The final path of what was opened leads back to it, and through no link.
    auto final_path = platform::final_volume_path(*opened);
    ASSERT_TRUE(final_path.has_value()) << c.path;
    const fs::path asked(c.path);
    EXPECT_EQ(*final_path, (fs::canonical(asked.parent_path()) / asked.filename()).string())
        << c.path;
  }
  // A folder reached through a link is spelt by its final path.
  const int through_link = ::open((base / "link").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(through_link, 0);
  EXPECT_EQ(platform::final_volume_path(platform::FileHandle(through_link)).value(),
            fs::canonical(root_path).string());
  // A deleted file has no path any more.
  auto file = lookup_confined_child(root, "a.txt");
  ASSERT_TRUE(file.has_value());
  fs::remove(root_path / "a.txt");
  auto gone = platform::final_volume_path((*file)->handle);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), IoErrorKind::kNotFound);

  auto space = confined_volume_space(root);
  ASSERT_TRUE(space.has_value()) << space.error().display();
  struct statvfs sv {};
  ASSERT_EQ(::statvfs(root_path.c_str(), &sv), 0);
  EXPECT_EQ(space->total, static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize);
  EXPECT_LE(space->available, space->free);
}

TEST_F(ConfinedTest, ListingLimit) {
  fs::remove(root_path / "a.txt");
  auto empty = read_confined_directory(*lookup_confined_child(root, "sub"), 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  write_file(root_path / "b", "");
  EXPECT_TRUE(read_confined_directory(root, 2).has_value());  // "b" and "sub"
  write_file(root_path / "c", "");
  auto over = read_confined_directory(root, 2);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), kDirectoryEntryLimitMessage);
}

}  // namespace
}  // namespace nuvra::sandbox_vm
