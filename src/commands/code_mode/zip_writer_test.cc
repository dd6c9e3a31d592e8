#include "commands/code_mode/zip_writer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::commands::code_mode {
namespace {
namespace fs = std::filesystem;
using nuvra::testing::write_file;

struct ZipFile {
  explicit ZipFile(const fs::path& path) : path_(path) {
    int error = 0;
    z_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  }
  ~ZipFile() {
    if (z_ != nullptr) zip_discard(z_);
  }
  // Closes the archive and reads back every entry's name and bytes.
  std::map<std::string, std::string> finish() {
    EXPECT_EQ(zip_close(z_), 0);
    z_ = nullptr;
    std::map<std::string, std::string> out;
    int error = 0;
    zip_t* r = zip_open(path_.c_str(), ZIP_RDONLY, &error);
    if (r == nullptr) return out;  // an archive with no entries is never written
    for (zip_int64_t i = 0; i < zip_get_num_entries(r, 0); ++i) {
      zip_stat_t st;
      zip_stat_index(r, static_cast<zip_uint64_t>(i), 0, &st);
      std::string bytes(st.size, '\0');
      zip_file_t* f = zip_fopen_index(r, static_cast<zip_uint64_t>(i), 0);
      zip_fread(f, bytes.data(), st.size);
      zip_fclose(f);
      out[st.name] = bytes;
    }
    zip_discard(r);
    return out;
  }
  fs::path path_;
  zip_t* z_ = nullptr;
};

class ZipWriterTest : public nuvra::testing::TestEnvironment {
 protected:
  fs::path tree() const { return temp_path() / "d"; }
};

TEST_F(ZipWriterTest, NamesAreRelativeWithSlashesAndFoldersLeaveNoEntries) {
  write_file(tree() / "run.json", "{}");
  write_file(tree() / "sub" / "a.json", "[1]");
  write_file(tree() / "sub" / "deep" / "b.bin", std::string("\0\x01\xff", 3));
  fs::create_directories(tree() / "empty" / "inner");
  ZipFile zip(temp_path() / "out.zip");
  ASSERT_NE(zip.z_, nullptr);
  std::uint64_t added = 0;
  ASSERT_TRUE(add_directory_to_zip(zip.z_, tree(), tree(), ZipEntryOptions{}, added));
  EXPECT_EQ(added, 3u);
  EXPECT_EQ(zip.finish(),
            (std::map<std::string, std::string>{{"run.json", "{}"},
                                                {"sub/a.json", "[1]"},
                                                {"sub/deep/b.bin", std::string("\0\x01\xff", 3)}}));
}

TEST_F(ZipWriterTest, AFileOutsideTheBaseIsRefusedByComponents) {
  write_file(temp_path() / "dx" / "a.txt", "x");
  write_file(tree() / "a.txt", "y");
  ZipFile zip(temp_path() / "out.zip");
  struct Case {
    fs::path base;
    fs::path file;
  };
  const Case cases[] = {
      {tree(), temp_path() / "dx" / "a.txt"},    // shares the text prefix "d", not the folder
      {tree(), tree() / ".." / "dx" / "a.txt"},  // climbs out of the base
      {tree() / "a.txt", tree() / "a.txt"},      // the base itself is no entry name
  };
  for (const Case& c : cases) {
    std::uint64_t added = 0;
    auto r = add_file_to_zip(zip.z_, c.base, c.file, ZipEntryOptions{}, added);
    ASSERT_FALSE(r) << c.file;
    EXPECT_TRUE(r.error().text().starts_with("Build zip relative path failed: "))
        << r.error().text();
    EXPECT_EQ(added, 0u);
  }
  std::uint64_t added = 0;
  ASSERT_TRUE(add_file_to_zip(zip.z_, fs::path(tree().string() + "/"), tree() / "a.txt",
                              ZipEntryOptions{}, added));
  EXPECT_EQ(zip.finish(), (std::map<std::string, std::string>{{"a.txt", "y"}}));
}

TEST_F(ZipWriterTest, AFileThatCannotBeOpenedStopsTheWalk) {
  write_file(tree() / "a.txt", "a");
  write_file(tree() / "c.txt", "c");
  // Even as root a socket cannot be opened as a file.
  const fs::path sock = tree() / "b.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.string().size(), sizeof(addr.sun_path));
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  ZipFile zip(temp_path() / "out.zip");
  std::uint64_t added = 0;
  auto r = add_directory_to_zip(zip.z_, tree(), tree(), ZipEntryOptions{}, added);
  close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("Open " + sock.string() + " failed: ", 0), 0u)
      << r.error().text();
  EXPECT_EQ(added, 1u);
  EXPECT_EQ(zip.finish(), (std::map<std::string, std::string>{{"a.txt", "a"}}));
}

TEST_F(ZipWriterTest, AMissingDirectoryAndLinksInTheTree) {
  ZipFile zip(temp_path() / "out.zip");
  std::uint64_t added = 0;
  auto missing = add_directory_to_zip(zip.z_, tree(), tree() / "nope", ZipEntryOptions{}, added);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().text().starts_with("Read " + (tree() / "nope").string() + " failed: "));

  // A link back up the tree must not loop, and a linked outside file stays out.
  write_file(tree() / "sub" / "a.txt", "a");
  write_file(temp_path() / "secret.txt", "s");
  fs::create_directory_symlink(tree(), tree() / "sub" / "loop");
  fs::create_symlink(temp_path() / "secret.txt", tree() / "secret.txt");
  ZipEntryOptions stored;
  stored.compression_method = ZIP_CM_STORE;
  ASSERT_TRUE(add_directory_to_zip(zip.z_, tree(), tree(), stored, added));
  EXPECT_EQ(added, 1u);
  EXPECT_EQ(zip.finish(), (std::map<std::string, std::string>{{"sub/a.txt", "a"}}));
}

}  // namespace
}  // namespace nuvra::commands::code_mode
