// Image archives built here byte by byte: the accepted shape unpacks to exactly the listed
// files, and every departure (gzip header, order, owner, date, links, unlisted or missing
// files, end blocks, a byte appended) is refused with its kind.
#include "domain/sandbox/image_archive.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <functional>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "sandbox_fixture.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "image_test_archives.h"

namespace nuvra::sandbox {
namespace {

using namespace nuvra::sandbox::test_archives;

namespace fs = std::filesystem;
namespace bj = boost::json;
using nuvra::testing::read_file;
using nuvra::testing::write_file;

// Builds archives in memory from a small source tree, announces them in a manifest and compares
// the outcome by name. The source files feed both the tar entries and the manifest, so an unedited
// list has to unpack. A test then changes either the entries, the archive bytes or what the
// manifest announces, which decides the check it reaches.
class ImageArchiveTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    source = temp_path() / "source";
    write_file(source / "image" / "kernel", "kernel bytes");
    write_file(source / "image" / "initrd", "initrd bytes");
    // 5000 is not a multiple of 512, so this file spans several blocks and also needs padding.
    write_file(source / "image" / "root-disk.vhdx", std::string(5000, 'r'));
    write_file(source / "image" / "nuvra-guest-command-runner", "runner");
    write_file(source / "image" / "licenses.tar", "licenses");
    write_file(source / "image" / "sbom.spdx.json", "{}");
  }
  // The listed files in byte order, with the image/ folder first.
  std::vector<Entry> entries() const {
    // The walk demands strictly ascending paths, so the names below must stay sorted by byte.
    std::vector<Entry> out = {{"image/", "", '5', 0755}};
    for (const char* name : {"initrd", "kernel", "licenses.tar", "nuvra-guest-command-runner",
                             "root-disk.vhdx", "sbom.spdx.json"}) {
      const std::string path = std::string("image/") + name;
      out.push_back({path, read_file(source / path), '0',
                     std::string_view(name) == "nuvra-guest-command-runner" ? 0755u : 0644u});
    }
    return out;
  }
  // A manifest whose archive member announces `announced` (the archive bytes and its tar).
  SandboxImageManifest manifest_for(const std::string& archive, const std::string& tar) const {
    // The qualified name picks the shared helper; unqualified, it would find this method itself.
    bj::object m = nuvra::sandbox_vm::testing::manifest_for(source, 5);
    // The tar is passed separately from the archive so that a test can announce a decompressed
    // digest that does not fit.
    m["archive"] = bj::object{{"format", "tar.gz"},
                              {"sha256", sha256_hex_bytes(archive)},
                              {"compressedSize", archive.size()},
                              {"uncompressedSha256", sha256_hex_bytes(tar)},
                              {"uncompressedSize", tar.size()}};
    // Going through the real manifest reader means the tests work only with manifests that it
    // accepts.
    auto parsed = sandbox_image::read_sandbox_image_manifest(json::write(m));
    // A helper that returns a value cannot use the ASSERT macros, so it throws to fail the test.
    if (!parsed) throw std::runtime_error("test manifest unreadable");
    return *parsed;
  }
  std::string unpack(const std::string& archive, const SandboxImageManifest& manifest) {
    const fs::path file = temp_path() / "archive.tar.gz";
    write_file(file, archive);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // Files are created exclusively, so leftovers of an earlier unpack in the same test would turn
    // the result into StoreIo.
    fs::remove_all(dest);
    auto r = unpack_sandbox_image_archive(manifest, fd, dest);
    ::close(fd);
    return r ? "ok" : std::string(image_error_kind_name(r.error()));
  }
  // Unpacks an archive built from `list`, announced as it is.
  std::string unpack_entries(const std::vector<Entry>& list, std::size_t end_blocks = 2) {
    // Sizes and digests are announced truthfully even for a bad list, so the result seen is that
    // of the tar walk and not a digest mismatch.
    const std::string tar = tar_of(list, end_blocks);
    const std::string archive = gzip_of(tar);
    return unpack(archive, manifest_for(archive, tar));
  }
  fs::path source;
  fs::path dest = temp_path() / "staging" / "image-dir";
};

TEST_F(ImageArchiveTest, TheAcceptedShapeUnpacksToTheListedFiles) {
  EXPECT_EQ(unpack_entries(entries()), "ok");
  for (const auto& e : entries()) {
    if (e.type == '5') continue;
    EXPECT_EQ(read_file(dest / e.name), e.data) << e.name;
  }
  // Unpacking alone writes no manifest files, so the image folder is the only entry.
  EXPECT_EQ(nuvra::testing::names_in(dest), (std::set<std::string>{"image"}));
  // The execute permission comes from the mode in the tar header.
  EXPECT_EQ(nuvra::testing::permissions_of(dest / "image" / "nuvra-guest-command-runner"), "0755");
  // No folder entry at all, and more zero padding than two blocks.
  auto files = entries();
  // Folder entries are optional, since writing a file creates its parent folders.
  files.erase(files.begin());
  // With seven end blocks the first is read as a header and the other six count as 3072 zero
  // bytes, above the minimum of 512.
  EXPECT_EQ(unpack_entries(files, 7), "ok");
}

TEST_F(ImageArchiveTest, DeparturesFromTheShapeAreRefused) {
  // Edits work on a fresh copy in which index 0 is the folder, 1 is image/initrd and 2 is
  // image/kernel.
  const auto edited = [&](const std::function<void(std::vector<Entry>&)>& edit) {
    auto list = entries();
    edit(list);
    return list;
  };
  // Each case is meant to reach one check, so inserted entries keep the order valid:
  // "image/initrd2" sorts between initrd and kernel, and "extra/" before "image/". Flipping one
  // bit of the content keeps its size, so only the file digest can notice. Wrong order, owner,
  // date or type count as layout errors, while wrong content, file mode or file set count as file
  // mismatches.
  const struct {
    const char* name;
    std::vector<Entry> list;
    std::size_t end_blocks;
    std::string expected;
  } cases[] = {
      {"unsorted", edited([](auto& l) { std::swap(l[1], l[2]); }), 2, "ArchiveLayoutInvalid"},
      {"a repeated path", edited([](auto& l) { l.insert(l.begin() + 2, l[1]); }), 2,
       "ArchiveLayoutInvalid"},
      {"date off by one", edited([](auto& l) { l[2].mtime = kEpoch + 1; }), 2,
       "ArchiveLayoutInvalid"},
      {"owned by 1000", edited([](auto& l) { l[2].uid = 1000; }), 2, "ArchiveLayoutInvalid"},
      {"a user name", edited([](auto& l) { l[2].uname = "root"; }), 2, "ArchiveLayoutInvalid"},
      {"a symbolic link",
       edited([](auto& l) { l.insert(l.begin() + 2, Entry{"image/initrd2", "", '2', 0777}); }), 2,
       "ArchiveLayoutInvalid"},
      {"a hard link",
       edited([](auto& l) { l.insert(l.begin() + 2, Entry{"image/initrd2", "", '1'}); }), 2,
       "ArchiveLayoutInvalid"},
      {"an unlisted file",
       edited([](auto& l) { l.insert(l.begin() + 2, Entry{"image/initrd2", "x"}); }), 2,
       "ArchiveFileMismatch"},
      {"a listed file missing", edited([](auto& l) { l.erase(l.begin() + 2); }), 2,
       "ArchiveFileMismatch"},
      {"another mode", edited([](auto& l) { l[2].mode = 0600; }), 2, "ArchiveFileMismatch"},
      {"other content", edited([](auto& l) { l[2].data[0] ^= 1; }), 2, "ArchiveFileMismatch"},
      {"a folder with no listed file",
       edited([](auto& l) { l.insert(l.begin(), Entry{"extra/", "", '5', 0755}); }), 2,
       "ArchiveLayoutInvalid"},
      {"a folder of another mode", edited([](auto& l) { l[0].mode = 0700; }), 2,
       "ArchiveLayoutInvalid"},
      {"a path out of the folder",
       edited([](auto& l) { l.insert(l.begin(), Entry{"../image/kernel", "x"}); }), 2,
       "ArchiveLayoutInvalid"},
      {"an absolute path", edited([](auto& l) { l.insert(l.begin(), Entry{"/etc/x", "x"}); }), 2,
       "ArchiveLayoutInvalid"},
      {"one end block", entries(), 1, "ArchiveLayoutInvalid"},
      {"no end block", entries(), 0, "ArchiveLayoutInvalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(unpack_entries(c.list, c.end_blocks), c.expected) << c.name;
  EXPECT_FALSE(fs::exists(temp_path() / "etc"));
  // Joined to the destination, "../image/kernel" would land in staging/image, so the absence of
  // that folder shows the path was refused before anything was written.
  EXPECT_FALSE(fs::exists(temp_path() / "staging" / "image"));
}

TEST_F(ImageArchiveTest, TheWholeArchiveIsCheckedAgainstTheManifest) {
  const std::string tar = tar_of(entries());
  const std::string archive = gzip_of(tar);
  const auto manifest = manifest_for(archive, tar);
  // The member itself unpacks completely; the extra byte is found when the remainder of the file
  // is read and the size comes out one too large.
  EXPECT_EQ(unpack(archive + "x", manifest), "ArchiveDigestMismatch");
  // Half an archive is also a broken stream, but the digest comparison is made first and decides
  // the kind.
  EXPECT_EQ(unpack(archive.substr(0, archive.size() / 2), manifest), "ArchiveDigestMismatch");
  // A named gzip header is refused even when the manifest announces exactly that file.
  const std::string named = gzip_of(tar, true);
  // The stored name sets a flag in the gzip header, so byte 3 is no longer zero.
  EXPECT_EQ(unpack(named, manifest_for(named, tar)), "ArchiveLayoutInvalid");
  // A truncated download announced as it is: the stream itself is broken.
  const std::string cut = archive.substr(0, archive.size() - 20);
  // The digest matches this time, so the broken stream is what gets reported.
  EXPECT_EQ(unpack(cut, manifest_for(cut, tar)), "ArchiveLayoutInvalid");
  // Right archive, wrong decompressed digest.
  EXPECT_EQ(unpack(archive, manifest_for(archive, tar + "x")), "ArchiveDigestMismatch");
  // These 15 bytes are fewer than the 18 read for the header check, which covers the short-file
  // path.
  EXPECT_EQ(unpack("not gzip at all", manifest_for("not gzip at all", tar)),
            "ArchiveLayoutInvalid");
}

// GNU tar and gzip, told to make a reproducible archive, make exactly the accepted shape.
TEST_F(ImageArchiveTest, AReproducibleArchiveOfTheRealToolsUnpacks) {
  // tar records the modes found on disk, and the walk compares them with the manifest, so they are
  // set explicitly instead of depending on the umask.
  fs::permissions(source / "image" / "nuvra-guest-command-runner", fs::perms(0755));
  for (const char* name : {"initrd", "kernel", "licenses.tar", "root-disk.vhdx", "sbom.spdx.json"})
    fs::permissions(source / "image" / name, fs::perms(0644));
  fs::permissions(source / "image", fs::perms(0755));
  const fs::path tar_file = temp_path() / "real.tar";
  // Each option meets one rule of the walk: sorted names, owner and group 0, no user or group
  // names, the fixed date and plain ustar headers. For gzip, -n leaves the name and time out of
  // the header, and -k keeps the tar, whose digest is needed below.
  const std::string command = fmt::format(
      "cd '{}' && tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@{} "
      "--format=ustar -cf '{}' image && gzip -n -k '{}'",
      source.string(), kEpoch, tar_file.string(), tar_file.string());
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string archive = read_file(temp_path() / "real.tar.gz");
  EXPECT_EQ(unpack(archive, manifest_for(archive, read_file(tar_file))), "ok");
  EXPECT_EQ(read_file(dest / "image" / "kernel"), "kernel bytes");
}

TEST_F(ImageArchiveTest, ExtractionAddsTheManifestFiles) {
  const std::string tar = tar_of(entries());
  const std::string archive = gzip_of(tar);
  write_file(temp_path() / "a.tar.gz", archive);
  // The manifest and signature texts are arbitrary here because extraction copies them without
  // parsing or checking them.
  VerifiedSandboxImage image{"id", manifest_for(archive, tar), "{\"manifest\":1}", "signature"};
  auto r = extract_sandbox_image_archive(image, temp_path() / "a.tar.gz", dest);
  ASSERT_TRUE(r.has_value()) << image_error_kind_name(r.error());
  EXPECT_EQ(read_file(dest / "manifest.json"), "{\"manifest\":1}");
  EXPECT_EQ(read_file(dest / "manifest.sig"), "signature");
  // Both files exist by now, and creating them new fails instead of overwriting them.
  EXPECT_EQ(write_image_manifest_files(dest, "a", "b").error(), SandboxImageErrorKind::kStoreIo);
  EXPECT_EQ(extract_sandbox_image_archive(image, temp_path() / "missing", dest).error(),
            SandboxImageErrorKind::kStoreIo);
}

}  // namespace
}  // namespace nuvra::sandbox
