/*
 * Builds small zip and tar archives on disk with the same libraries the code under test reads them
 * with, then lists them through list_archive_entries and compares the JSON or the error code. The
 * fixture gives each test a workspace directory inside a temporary one, so files can also be
 * placed just outside the workspace. Archives that the libraries would not readily produce, such
 * as a header declaring far more data than exists, are written byte by byte. Between them the
 * tests cover totals, refused entries, where the archive may lie, and the exact edges of the
 * limits.
 */
#include "domain/command_runs/archive_listing.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <boost/json.hpp>

#include "testing/test_environment.h"

namespace nuvra::domain::command_runs {
namespace {
namespace bj = boost::json;
namespace fs = std::filesystem;

// Describes one entry for both make_zip and make_tar. For a symlink, make_zip stores data as the
// link target, while make_tar uses a fixed target.
struct Member {
  std::string name;
  std::string data;
  // kEncrypted has an effect only in make_zip; make_tar writes such a member as a regular file.
  enum Kind { kFile, kDirectory, kSymlink, kEncrypted } kind = kFile;
};

// One ustar header of a regular file declaring `size` bytes, with no data behind it.
std::string tar_header(const std::string& name, std::uint64_t size) {
  // A tar header is one 512-byte block. Starting from zeros also supplies the NUL that ends each
  // shorter text field.
  std::string h(512, '\0');
  // Replaces as many characters as it inserts, so the block stays 512 bytes and later offsets do
  // not shift.
  const auto put = [&](std::size_t at, const std::string& text) {
    h.replace(at, text.size(), text);
  };
  put(0, name);
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  char octal[16];
  // Eleven octal digits, with the twelfth byte of the field left as NUL. 536,870,913 becomes
  // "04000000001".
  std::snprintf(octal, sizeof octal, "%011llo", static_cast<unsigned long long>(size));
  put(124, octal);
  put(136, "00000000000");
  h[156] = '0';
  // The explicit length keeps the NUL inside the magic; a plain literal would stop before it.
  put(257, std::string("ustar\0", 6));
  put(263, "00");
  // The checksum is defined over the header with its own field filled with spaces, so this must
  // come after every other field and before the sum.
  put(148, "        ");
  unsigned sum = 0;
  // Bytes are added as unsigned, because a signed char above 127 would lower the sum.
  for (unsigned char c : h) sum += c;
  char check[8];
  std::snprintf(check, sizeof check, "%06o", sum);
  // Six octal digits followed by a NUL and a space, the layout tar uses for this field. It
  // overwrites the eight spaces exactly.
  put(148, std::string(check, 6) + std::string("\0 ", 2));
  return h;
}

class ArchiveListingTest : public testing::TestEnvironment {
 protected:
  // The base SetUp runs first because temp_path() is used right after it. The workspace is a
  // subdirectory, which leaves room beside it for files that must be refused.
  void SetUp() override {
    TestEnvironment::SetUp();
    cwd_ = temp_path() / "ws";
    fs::create_directories(cwd_);
  }
  // The ASSERT macros return only from this helper, so a failure here is recorded but the calling
  // test goes on.
  void make_zip(const std::string& name, const std::vector<Member>& members) {
    int error = 0;
    // ZIP_TRUNCATE discards an existing archive, so entries from an earlier one under the same
    // name cannot remain.
    zip_t* z = zip_open((cwd_ / name).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(z, nullptr);
    for (const auto& m : members) {
      if (m.kind == Member::kDirectory) {
        ASSERT_GE(zip_dir_add(z, m.name.c_str(), ZIP_FL_ENC_UTF_8), 0);
        continue;
      }
      // The last argument 0 leaves the buffer with the caller, and libzip reads it only in
      // zip_close. The members must therefore outlive that call, which the reference parameter
      // ensures.
      zip_source_t* src = zip_source_buffer(z, m.data.data(), m.data.size(), 0);
      const zip_int64_t index = zip_file_add(z, m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      ASSERT_GE(index, 0) << zip_strerror(z);
      // What makes this a symlink is the Unix mode in the upper 16 bits; without it the entry
      // would be an ordinary file containing a path.
      if (m.kind == Member::kSymlink)
        zip_file_set_external_attributes(z, index, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777) << 16);
      if (m.kind == Member::kEncrypted) {
        ASSERT_EQ(zip_file_set_encryption(z, index, ZIP_EM_AES_256, "secret"), 0);
      }
    }
    // Nothing is written until here; the calls above only queue the changes.
    ASSERT_EQ(zip_close(z), 0);
  }
  void make_tar(const std::string& name, const std::vector<Member>& members, bool gzip) {
    archive* w = archive_write_new();
    // Restricted pax writes plain ustar headers and adds extended ones only where an entry needs
    // them.
    archive_write_set_format_pax_restricted(w);
    if (gzip) archive_write_add_filter_gzip(w);
    ASSERT_EQ(archive_write_open_filename(w, (cwd_ / name).c_str()), ARCHIVE_OK);
    for (const auto& m : members) {
      archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, m.name.c_str());
      archive_entry_set_perm(e, 0644);
      if (m.kind == Member::kDirectory) {
        archive_entry_set_filetype(e, AE_IFDIR);
      } else if (m.kind == Member::kSymlink) {
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, "/etc/passwd");
      } else {
        // Tar stores the size ahead of the data, so it must be set before the header is written.
        // Only regular files get one.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
      }
      archive_write_header(w, e);
      if (!m.data.empty()) archive_write_data(w, m.data.data(), m.data.size());
      archive_entry_free(e);
    }
    // Closing writes the end-of-archive blocks and flushes the gzip filter.
    archive_write_close(w);
    archive_write_free(w);
  }
  // Goes through the public entry point, so each call covers path resolution and the choice of
  // reader as well as the listing.
  std::expected<bj::object, std::string> list(std::string path) {
    return list_archive_entries(bj::object{{"archivePath", std::move(path)}}, cwd_);
  }
  fs::path cwd_;
};

TEST_F(ArchiveListingTest, ListsZipAndTarEntriesWithTotals) {
  make_zip(
      "a.zip",
      {{"docs/", "", Member::kDirectory}, {"docs/readme.txt", "hello"}, {"b.bin", "12345678"}});
  // The spaces around the name check that archivePath is trimmed.
  auto zip = list(" a.zip ");
  ASSERT_TRUE(zip) << zip.error();
  EXPECT_EQ(zip->at("entryCount"), 3);
  // 5 bytes of "hello" plus 8 of "12345678"; the directory adds nothing.
  EXPECT_EQ(zip->at("uncompressedBytes"), 13);
  EXPECT_EQ(zip->at("archiveLabel"), "a.zip");
  EXPECT_EQ(zip->at("entries").at(0).at("directory"), true);
  EXPECT_EQ(zip->at("entries").at(1).at("path"), "docs/readme.txt");
  EXPECT_EQ(zip->at("truncated"), false);

  // An upper-case extension, to show that the reader is chosen without regard to case.
  make_tar("BACKUP.TGZ", {{"dir", "", Member::kDirectory}, {"dir/x.txt", "abc"}}, true);
  auto tgz = list("BACKUP.TGZ");
  ASSERT_TRUE(tgz) << tgz.error();
  EXPECT_EQ(tgz->at("entryCount"), 2);
  EXPECT_EQ(tgz->at("entries").at(0).at("directory"), true);
  EXPECT_EQ(tgz->at("uncompressedBytes"), 3);

  make_zip("empty.zip", {});
  // libzip writes no file for an archive without entries; an empty one is 22 bytes.
  std::ofstream(cwd_ / "empty.zip", std::ios::binary)
      << std::string("PK\x05\x06", 4) << std::string(18, '\0');
  auto empty = list("empty.zip");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->at("entryCount"), 0);
  EXPECT_TRUE(empty->at("entries").as_array().empty());
}

TEST_F(ArchiveListingTest, RefusesHostileArchivesAndPaths) {
  // The link sits between two ordinary files: one bad entry must fail the whole archive, not just
  // be left out.
  make_tar("links.tar", {{"a.txt", "x"}, {"evil", "", Member::kSymlink}, {"b.txt", "y"}}, false);
  EXPECT_EQ(list("links.tar").error(), "archive_link_entry_denied");
  make_zip("link.zip", {{"a.txt", "x"}, {"evil", "/etc/passwd", Member::kSymlink}});
  EXPECT_EQ(list("link.zip").error(), "archive_link_entry_denied");
  // The last name stays inside its starting directory and is refused anyway, because each
  // component has to be a plain name.
  for (std::string name : {"../evil.txt", "/etc/passwd", "./a.txt", "a/b/../c.txt"}) {
    make_tar("escape.tar", {{name, "x"}}, false);
    EXPECT_EQ(list("escape.tar").error(), "archive_path_escape") << name;
  }
  make_zip("escape.zip", {{"../evil.txt", "x"}});
  EXPECT_EQ(list("escape.zip").error(), "archive_path_escape");
  EXPECT_EQ(check_archive_entry_path("C:/x").error(), "archive_path_escape");

  // The first entry is readable, so the failure has to come from opening the second one without a
  // password.
  make_zip("locked.zip", {{"a.txt", "x"}, {"s.txt", "secret data", Member::kEncrypted}});
  // Only the prefix is compared below, since the rest of the message is libzip's own wording.
  auto locked = list("locked.zip");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().starts_with("archive_zip_entry_invalid:")) << locked.error();

  // The size budget counts declared sizes, before any data is read: a header that declares
  // one byte over 512 MiB is refused at once.
  std::ofstream(cwd_ / "bigger.tar", std::ios::binary) << tar_header("a", 536'870'913);
  EXPECT_EQ(list("bigger.tar").error(), "archive_size_budget_exceeded");
}

TEST_F(ArchiveListingTest, TheArchiveMustBeAFileInsideTheWorkspace) {
  // Exists outside the workspace, so the refusals below are about location and not about a missing
  // file.
  std::ofstream(temp_path() / "other.zip") << "x";
  // A directory with an archive's extension, to show that the type is checked and not just the
  // name.
  fs::create_directories(cwd_ / "data.zip");
  fs::create_symlink(temp_path() / "other.zip", cwd_ / "link.zip");
  std::ofstream(cwd_ / "backup.gz") << "x";
  EXPECT_EQ(list("../other.zip").error(), "archive_file_outside_workspace");
  // The link itself is in the workspace, but its resolved target is not.
  EXPECT_EQ(list("link.zip").error(), "archive_file_outside_workspace");
  EXPECT_EQ(list("data.zip").error(), "archive_file_outside_workspace");
  EXPECT_EQ(list("absent.zip").error(), "archive_file_missing");
  EXPECT_EQ(list("   ").error(), "archive_file_required");
  // The file exists, so resolution succeeds and only the extension is at fault.
  EXPECT_EQ(list("backup.gz").error(), "archive_format_not_supported");
  // Opens normally but has no zip structure, which separates archive_zip_invalid from
  // archive_open_failed.
  std::ofstream(cwd_ / "junk.zip") << "not a zip";
  EXPECT_TRUE(list("junk.zip").error().starts_with("archive_zip_invalid:"));
}

// Tests the entry limit from both sides: 10,000 entries pass with the output cut to 2,000, and one
// more is refused.
TEST_F(ArchiveListingTest, BudgetsOnEntries) {
  std::vector<Member> many;
  // The entries are empty, so the size limit cannot be what triggers the refusal.
  for (int i = 0; i < 10'000; ++i) many.push_back({"f" + std::to_string(i), ""});
  make_zip("many.zip", many);
  auto listed = list("many.zip");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->at("entryCount"), 10'000);
  EXPECT_EQ(listed->at("entries").as_array().size(), 2'000u);
  EXPECT_EQ(listed->at("truncated"), true);
  many.push_back({"one-more", ""});
  make_zip("more.zip", many);
  EXPECT_EQ(list("more.zip").error(), "archive_entry_budget_exceeded");
}

}  // namespace
}  // namespace nuvra::domain::command_runs
