// The artifact template host's checks: each request rule at its edge, entrypoints that leave
// the package or are no file, and the package fingerprint over real folders and links.
#include "domain/plugins/artifact_template_host.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::domain::plugins {
namespace {

namespace fs = std::filesystem;

// These bytes double as the shortest preview that passes; the table below cuts them to seven to
// get one that fails.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8);

// A valid create request that the cases alter. The gallery kind and both targets stay unset, as a
// presentation and a create require, and the paths and digests stay empty because the validator
// does not read them.
ArtifactTemplateOperation request() {
  ArtifactTemplateOperation r;
  r.tool_id = "create";
  r.idempotency_key = "req-1.a_b";
  r.display_name = "Quarterly deck";
  r.description = "A deck template.";
  r.kind = "presentation";
  r.reference_file_name = "deck.pptx";
  r.reference_bytes = "PK";
  r.preview_bytes = kPng + "rest";
  return r;
}

TEST(ArtifactTemplateRequestTest, EachRuleAtItsEdge) {
  struct Case {
    std::string name;
    std::function<void(ArtifactTemplateOperation&)> change;
    bool passes;
  };
  // Both target fields are set together, since an update needs both. The folder does not have to
  // exist: the validator checks its presence in the request and does not touch the disk.
  const auto update = [](ArtifactTemplateOperation& r) {
    r.tool_id = "update";
    r.target_skill_id = "deck-skill";
    r.target_skill_dir = fs::path("/skills/deck-skill");
  };
  const std::vector<Case> cases = {
      {"as built", [](auto&) {}, true},
      {"other operation", [](auto& r) { r.tool_id = "delete"; }, false},
      {"request id with slash", [](auto& r) { r.idempotency_key = "a/b"; }, false},
      {"request id of 129", [](auto& r) { r.idempotency_key = std::string(129, 'a'); }, false},
      {"name of 64 bytes", [](auto& r) { r.display_name = std::string(64, 'n'); }, true},
      {"name of 65 bytes", [](auto& r) { r.display_name = std::string(65, 'n'); }, false},
      {"blank description", [](auto& r) { r.description = "  \u3000 "; }, false},
      {"description of 601", [](auto& r) { r.description = std::string(601, 'd'); }, false},
      {"unknown kind", [](auto& r) { r.kind = "video"; }, false},
      {"upper-case extension", [](auto& r) { r.reference_file_name = "DECK.PPTX"; }, true},
      {"extension of another kind", [](auto& r) { r.reference_file_name = "deck.docx"; }, false},
      {"no extension", [](auto& r) { r.reference_file_name = "pptx"; }, false},
      {"directory part", [](auto& r) { r.reference_file_name = "a/deck.pptx"; }, false},
      {"backslash part", [](auto& r) { r.reference_file_name = "a\\deck.pptx"; }, false},
      {"empty reference", [](auto& r) { r.reference_bytes.clear(); }, false},
      {"reference at 8 MiB",
       [](auto& r) { r.reference_bytes.assign(kArtifactTemplateFileLimit, 'x'); }, true},
      {"reference past 8 MiB",
       [](auto& r) { r.reference_bytes.assign(kArtifactTemplateFileLimit + 1, 'x'); }, false},
      {"bare signature", [](auto& r) { r.preview_bytes = kPng; }, true},
      {"seven bytes", [](auto& r) { r.preview_bytes = kPng.substr(0, 7); }, false},
      {"not a PNG", [](auto& r) { r.preview_bytes = "GIF89a.."; }, false},
      {"image without gallery",
       [](auto& r) {
         // The file name changes along with the kind. With "deck.pptx" left in place the extension
         // rule would refuse the request first, and the gallery rule would go untested.
         r.kind = "image";
         r.reference_file_name = "a.png";
       },
       false},
      {"image with gallery",
       [](auto& r) {
         r.kind = "image";
         r.reference_file_name = "a.png";
         r.gallery_kind = "imagegen";
       },
       true},
      {"document with gallery", [](auto& r) { r.gallery_kind = "imagegen"; }, false},
      {"create with target", [](auto& r) { r.target_skill_id = "deck"; }, false},
      {"update", update, true},
      {"update without folder",
       [&](auto& r) {
         // Starting from a complete update and removing one field leaves the missing folder as the
         // sole reason for refusal.
         update(r);
         r.target_skill_dir.reset();
       },
       false},
      {"update with long target",
       [&](auto& r) {
         // 65 bytes is one over the limit for a skill id, although the same text would pass as an
         // idempotency key, whose limit is 128.
         update(r);
         r.target_skill_id = std::string(65, 's');
       },
       false},
  };
  // Each case gets a fresh request, so changes do not pile up from one case to the next.
  for (const Case& c : cases) {
    ArtifactTemplateOperation r = request();
    c.change(r);
    const Status checked = validate_artifact_template_operation(r);
    EXPECT_EQ(static_cast<bool>(checked), c.passes) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().text(), "provider_request_invalid") << c.name;
    }
  }
}

// Gives each test an empty package folder under the temporary path, with room beside it for files
// that lie outside the package.
class ProviderPackageTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    fs::create_directories(temp_path() / "pkg");
    // The folder is created first because canonical() needs it to exist. The canonical form
    // matters because the entrypoint check compares `root_` with a resolved path, and the
    // temporary folder may itself be reached through a link.
    root_ = fs::canonical(temp_path() / "pkg");
  }
  // An error becomes "failed", which cannot equal any "sha256:" string, so equality checks report
  // it as an ordinary mismatch.
  std::string digest() { return plugin_package_tree_digest(root_).value_or("failed"); }
  fs::path root_;
};

TEST_F(ProviderPackageTest, EntrypointsStayInsideThePackage) {
  testing::write_file(root_ / "bin" / "run.py", "print()");
  testing::write_file(temp_path() / "outside.py", "x");
  // By name this link lies inside the package, so the lexical checks let it through; it is refused
  // after canonical() has followed it outside.
  fs::create_symlink(temp_path() / "outside.py", root_ / "bin" / "escape.py");
  EXPECT_EQ(resolve_provider_entrypoint(root_, "bin/run.py").value_or(""),
            root_ / "bin" / "run.py");
  EXPECT_EQ(resolve_provider_entrypoint(root_, "bin/./run.py").value_or(""),
            root_ / "bin" / "run.py");
  // Between them these reach the different refusals: the two with ".." fail in the component loop,
  // the absolute, leading-dot and empty paths before it, "bin" because it is a folder, and
  // "bin/escape.py" in the containment test.
  for (const std::string& invalid :
       {std::string("../outside.py"), std::string("bin/../bin/run.py"), std::string("/etc/passwd"),
        std::string("./bin/run.py"), std::string("bin"), std::string("bin/escape.py"),
        std::string("")}) {
    auto refused = resolve_provider_entrypoint(root_, invalid);
    // The error below may be read only from a failed result, so a wrongly accepted path ends the
    // test here.
    ASSERT_FALSE(refused) << invalid;
    EXPECT_EQ(refused.error().text(), "provider_entrypoint_invalid") << invalid;
  }
  EXPECT_EQ(resolve_provider_entrypoint(root_, "bin/missing.py").error().text(),
            "provider_entrypoint_unavailable");
}

TEST_F(ProviderPackageTest, FingerprintOfFilesAndLinks) {
  // With no entries the serialized list is "[]", so an empty package still has a digest and is not
  // an error.
  EXPECT_EQ(digest(), "sha256:" + sha256_hex_of_bytes(std::string_view("[]")));
  // The files are created in the reverse of their listing order, so the digest cannot rest on
  // creation order.
  testing::write_file(root_ / "b.txt", "b");
  testing::write_file(root_ / "a" / "z.txt", "z");
  // The target is relative and is stored exactly as written, which is why the expected text holds
  // "b.txt" and not a full path.
  fs::create_symlink("b.txt", root_ / "link");
  // By hand: the subfolder's file first, then the folder's own entries in name order.
  const std::string expected = R"([{"path":"a/z.txt","type":"file","digest":")" +
                               sha256_hex_of_bytes(std::string_view("z")) +
                               R"("},{"path":"b.txt","type":"file","digest":")" +
                               sha256_hex_of_bytes(std::string_view("b")) +
                               R"("},{"path":"link","type":"symlink","target":"b.txt"}])";
  const std::string base = digest();
  // Comparing with a hand-built string pins the field names, their order and the compact JSON
  // form, not merely that the digest is stable.
  EXPECT_EQ(base, "sha256:" + sha256_hex_of_bytes(expected));

  fs::create_directories(root_ / "empty");
  EXPECT_EQ(digest(), base) << "an empty folder adds nothing";
  // create_symlink does not replace an existing entry, so the old link has to go first.
  fs::remove(root_ / "link");
  fs::create_symlink("a/z.txt", root_ / "link");
  EXPECT_NE(digest(), base) << "a changed link target";
  fs::remove(root_ / "link");
  fs::create_symlink("b.txt", root_ / "link");
  // Putting the old target back restores the digest even though the link was newly created, so
  // timestamps play no part.
  EXPECT_EQ(digest(), base);
  // The link to "b.txt" dangles while the file is renamed. The walk still succeeds, because it
  // reads the link's text and not the file behind it.
  fs::rename(root_ / "b.txt", root_ / "c.txt");
  EXPECT_NE(digest(), base) << "a renamed file";
  fs::rename(root_ / "c.txt", root_ / "b.txt");
  // The new file is empty on purpose: its path and the digest of zero bytes still make an entry,
  // unlike the empty folder above.
  testing::write_file(root_ / "a" / "new.txt", "");
  EXPECT_NE(digest(), base) << "an added file";
  fs::remove(root_ / "a" / "new.txt");
  EXPECT_EQ(digest(), base);
  // A link to a folder is listed as a link, never walked.
  fs::create_directories(temp_path() / "elsewhere");
  testing::write_file(temp_path() / "elsewhere" / "secret", "s");
  fs::create_directory_symlink(temp_path() / "elsewhere", root_ / "a" / "dir-link");
  // The result is taken directly and success asserted first, because an inequality with `base`
  // would hold for an error as well.
  auto linked = plugin_package_tree_digest(root_);
  ASSERT_TRUE(linked);
  EXPECT_NE(*linked, base);
  EXPECT_EQ(plugin_package_tree_digest(temp_path() / "none").error().text(),
            "provider_package_unavailable");
}

TEST_F(ProviderPackageTest, AFileThatCannotBeReadLeavesThePackageUnavailable) {
  // "a.txt" sorts before the socket "s", so one entry has already been collected when the walk
  // fails, and the failure must still discard the whole result.
  testing::write_file(root_ / "a.txt", "a");
  // A socket is listed like a file but cannot be opened for reading, even by root.
  const std::string socket_path = (root_ / "s").string();
  sockaddr_un address{};
  // sun_path is a fixed array. Refusing a length equal to its size leaves room for the terminating
  // zero that the memcpy below copies as the extra byte.
  if (socket_path.size() >= sizeof(address.sun_path)) GTEST_SKIP() << "temp path too long";
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // bind() is what creates the entry "s" in the package folder; the socket call alone leaves
  // nothing on disk.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  // The result is kept and the descriptor closed before the assertion, which would otherwise
  // return early and leak it.
  auto digest = plugin_package_tree_digest(root_);
  ::close(fd);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().text(), "provider_package_unavailable");
  testing::write_file(temp_path() / "plain", "x");
  // A plain file has a canonical form, so this case reaches the folder test, whereas the missing
  // path in the previous test already fails in canonical().
  EXPECT_EQ(plugin_package_tree_digest(temp_path() / "plain").error().text(),
            "provider_package_unavailable")
      << "a file is no package folder";
}

}  // namespace
}  // namespace nuvra::domain::plugins
