// Template installs: the order of the sources and which failures move on, archives served by a
// loopback server (named by their address, checked by digest), the unpacked root, and the git
// clone at the end of the line with the real git on a file:// repository.
#include <cctype>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "commands/skills/blocking_commands/blocking_test_fixture.h"
#include "commands/skills/blocking_commands/template_install.h"
#include "commands/skills/skills_registry.h"
#include "testing/fake_oauth_server.h"
#include "utils/hash.h"

namespace nuvra::commands::skills::blocking_commands {
namespace {

namespace fs = std::filesystem;
using nuvra::testing::OAuthScriptedReply;
using testing::write_skill;
using testing::write_text;

// Compares digests without regard to case. The cast to unsigned char is needed because toupper has
// no defined result for a negative char, which a byte above 127 is where char is signed.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Reads in binary mode so that the served body and its digest match the file byte for byte. A file
// that cannot be opened gives an empty string instead of an error.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds real archives with the system tar and serves them from a server owned by the fixture.
// gtest makes a new fixture for each test, so routes and recorded requests start empty every time.
class TemplateInstallTest : public testing::InstallTest {
 protected:
  // A gzip tar whose top folder holds one skill.
  std::string skill_tarball(const std::string& name) {
    const fs::path src = temp_path() / ("tar-" + name);
    write_skill(src / "pack-main", name, "From an archive");
    write_text(src / "pack-main" / "notes.md", "notes");
    const fs::path out = temp_path() / (name + ".tar.gz");
    // With -C the member names start at pack-main instead of the full path, which makes it the
    // lone top folder. The quotes keep a name with a space, such as "Mirror Skill", in one
    // argument.
    const std::string command =
        "tar -czf '" + out.string() + "' -C '" + src.string() + "' pack-main";
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning a
    // string cannot do.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return file_bytes(out);
  }
  // Sets no source at all. Each test adds the addresses it needs, so the order of the sources is
  // visible in the test itself.
  SkillTemplate base(std::string id) {
    SkillTemplate t;
    t.id = std::move(id);
    t.name = "Template";
    t.category = "writing";
    t.tags = {"a", "b"};
    return t;
  }
  // Counts the unpack folders left under the test's tmp folder. The iterator throws when that
  // folder does not exist.
  std::size_t archive_folders() const {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(temp_path() / "tmp")) {
      if (entry.path().filename().string().starts_with("openclaw-skill-archive-")) ++count;
    }
    return count;
  }
  nuvra::testing::FakeOAuthServer server_;
};

TEST_F(TemplateInstallTest, BlankMirrorsAreSkippedAndTheFirstWorkingOneInstalls) {
  const std::string tarball = skill_tarball("Mirror Skill");
  server_.route("/m/pack.tar.gz", {200, "application/gzip", tarball});
  SkillTemplate t = base("mirror-skill");
  // The empty and the blank address must be passed over without ending the install, so only the
  // third mirror is requested.
  t.mirror_archive_urls = {"", "  ", server_.origin() + "/m/pack.tar.gz"};
  // No route is set for this address. The test relies on the server's record of requests to show
  // that a working mirror ends the search before the archive is tried.
  t.archive_url = server_.origin() + "/never.tar.gz";
  // Upper case with blanks around it still has to match, since the expected digest is trimmed and
  // lowered before the comparison.
  t.checksum_sha256 = "  " + upper(sha256_hex_of_bytes(tarball)) + " ";
  auto entry = resolve_skill_template(nullptr, t, std::nullopt);
  ASSERT_TRUE(entry) << entry.error().text();
  EXPECT_EQ(entry->name, "Mirror Skill");
  EXPECT_EQ(entry->category, "writing");
  EXPECT_EQ(entry->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(fs::exists(fs::path(entry->path) / "notes.md"));
  EXPECT_EQ(server_.requests_to("/m/pack.tar.gz").size(), 1u);
  EXPECT_EQ(server_.requests_to("/m/pack.tar.gz")[0].header("User-Agent"), "Nuvra/1.1");
  EXPECT_TRUE(server_.requests_to("/never.tar.gz").empty());
  // The temporary folder has to be gone once the install has copied what it needs.
  EXPECT_EQ(archive_folders(), 0u);
  auto registry = read_skills_registry();
  ASSERT_TRUE(registry);
  // The install must also be registered, once, under the same id as the returned entry.
  ASSERT_EQ(registry->skills.size(), 1u);
  EXPECT_EQ(registry->skills[0].id, entry->id);
}

TEST_F(TemplateInstallTest, ArchiveNamesPickTheUnpackerAndABadDigestFallsBackToGit) {
  const std::string tarball = skill_tarball("Archive Skill");
  server_.route("/a/PACK.TGZ", {200, "application/gzip", tarball});
  server_.route("/a/pack.bin", {200, "application/octet-stream", tarball});
  server_.route("/a/missing.zip", {404, "text/plain", "no"});
  struct Case {
    std::string address;
    std::string requested;
  };
  // PACK.TGZ shows that the case of the ending does not matter. The ending .bin names no format,
  // so the unpackers are tried in turn until the gzip tar one works.
  for (const Case& c : {Case{"/a/PACK.TGZ", "caps"}, Case{"/a/pack.bin", "guessed"}}) {
    SCOPED_TRACE(c.address);
    SkillTemplate t = base("t-" + c.requested);
    // The blanks around the address have to be trimmed before it is requested.
    t.archive_url = "  " + server_.origin() + c.address + " ";
    auto entry = resolve_skill_template(nullptr, t, c.requested);
    ASSERT_TRUE(entry) << entry.error().text();
    // A requested id takes precedence over the template's own, which is "t-caps" in the first
    // case.
    EXPECT_EQ(entry->id, c.requested);
  }
  auto missing = download_template_archive(server_.origin() + "/a/missing.zip", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "归档下载失败：HTTP 404 Not Found");

  // A digest that does not match moves on to the clone.
  const fs::path dir = repo("fallback");
  write_skill(dir, "Cloned Skill");
  commit(dir);
  SkillTemplate t = base("cloned");
  // This route worked in the loop above, so only the digest can turn the archive down here.
  t.archive_url = server_.origin() + "/a/PACK.TGZ";
  t.checksum_sha256 = std::string(64, '0');
  t.repo_url = url(dir);
  auto cloned = resolve_skill_template(nullptr, t, std::nullopt);
  ASSERT_TRUE(cloned) << cloned.error().text();
  // The archive holds "Archive Skill", so this name proves that the files came from the clone.
  EXPECT_EQ(cloned->name, "Cloned Skill");
  EXPECT_EQ(cloned->category, "writing");
}

TEST_F(TemplateInstallTest, LocalSourcesThatFailEndTheInstallAndLocalArchivesAreCopied) {
  // A local folder without SKILL.md: its error stands, no archive is fetched.
  const fs::path empty = temp_path() / "empty-repo";
  fs::create_directories(empty / "a");
  fs::create_directories(empty / "b");
  SkillTemplate t = base("local");
  t.repo_url = empty.string();
  // The address would be recorded by the server if the install moved on after the failed local
  // folder.
  t.archive_url = server_.origin() + "/x.tar.gz";
  auto refused = resolve_skill_template(nullptr, t, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(server_.requests().empty());

  // An archive address that is a file here is copied and still checked.
  const std::string tarball = skill_tarball("Local Archive");
  const fs::path file = temp_path() / "local.tgz";
  std::ofstream(file, std::ios::binary) << tarball;
  // Calls the download step directly, because an install would hide the checksum error by moving
  // on to the next source.
  auto bad = download_template_archive(file.string(), std::string(64, 'f'));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("归档校验失败: 期望 ffff")) << bad.error().text();
  auto good = download_template_archive(file.string(), sha256_hex_of_bytes(tarball));
  ASSERT_TRUE(good) << good.error().text();
  // The local file is unpacked like a downloaded one, and its single top folder becomes the root.
  EXPECT_EQ(good->root.filename(), "pack-main");
  EXPECT_TRUE(server_.requests().empty());
  // A blank address is refused with its own message before any copy or download.
  EXPECT_EQ(download_template_archive("  ", std::nullopt).error().text(), "模板归档地址不能为空");
}

TEST_F(TemplateInstallTest, OnlyALoneTopFolderIsTheRoot) {
  struct Case {
    std::vector<std::string> folders, files;
    bool root_is_folder;
  };
  // Files beside a single folder do not count: "one" with readme.txt still gives "one" as the
  // root. Two folders, or none, leave the unpack folder itself as the root.
  const std::vector<Case> cases = {
      {{"one"}, {"readme.txt"}, true},
      {{"one", "two"}, {}, false},
      {{}, {"a.md"}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives each case a new folder, so nothing from an earlier case changes the count
    // of top folders.
    const fs::path at = temp_path() / ("extracted-" + std::to_string(n++));
    for (const auto& f : c.folders) fs::create_directories(at / f);
    for (const auto& f : c.files) write_text(at / f, "x");
    fs::create_directories(at);
    const fs::path root = find_extracted_root(at);
    EXPECT_EQ(root, c.root_is_folder ? at / c.folders[0] : at);
  }
}

// Members that would leave the unpack folder: "..", an absolute path, a link pointing out and a
// file written through that link. Nothing lands outside; the skill itself still installs.
TEST_F(TemplateInstallTest, ArchiveMembersNeverLeaveTheUnpackFolder) {
  const fs::path outside = temp_path() / "outside";
  fs::create_directories(outside);
  const fs::path script = temp_path() / "make.py";
  // The order of the tar members matters: the link "pack/out" comes before
  // "pack/out/through-link.txt", so an unpacker that followed the link would write into the
  // outside folder. The zip repeats the ".." and absolute names.
  write_text(script, R"py(import io, sys, tarfile, zipfile
out, outside = sys.argv[1], sys.argv[2]
skill = b"---\nname: Safe\n---\n"
def add(t, name, data=b"", link=None):
    info = tarfile.TarInfo(name)
    if link is not None:
        info.type, info.linkname = tarfile.SYMTYPE, link
    else:
        info.size = len(data)
    t.addfile(info, io.BytesIO(data) if link is None else None)
with tarfile.open(out + ".tar.gz", "w:gz") as t:
    add(t, "pack/SKILL.md", skill)
    add(t, "pack/../../outside/dotdot.txt", b"x")
    add(t, outside + "/absolute.txt", b"x")
    add(t, "pack/out", link=outside)
    add(t, "pack/out/through-link.txt", b"x")
with zipfile.ZipFile(out + ".zip", "w") as z:
    z.writestr("pack/SKILL.md", skill)
    z.writestr("pack/../../outside/zip-dotdot.txt", "x")
    z.writestr(outside + "/zip-absolute.txt", "x")
)py");
  const fs::path base_name = temp_path() / "evil";
  // Needs python3 on the PATH. ASSERT stops the test here, since without the archives the checks
  // below would mean nothing.
  ASSERT_EQ(std::system(("python3 '" + script.string() + "' '" + base_name.string() + "' '" +
                         outside.string() + "'")
                            .c_str()),
            0);
  server_.route("/evil.tar.gz",
                {200, "application/gzip", file_bytes(base_name.string() + ".tar.gz")});
  server_.route("/evil.zip", {200, "application/zip", file_bytes(base_name.string() + ".zip")});
  for (const char* address : {"/evil.tar.gz", "/evil.zip"}) {
    SCOPED_TRACE(address);
    auto downloaded = download_template_archive(server_.origin() + address, std::nullopt);
    ASSERT_TRUE(downloaded) << downloaded.error().text();
    // Unpacking has to succeed and still deliver the good member, not turn down the whole archive.
    EXPECT_TRUE(fs::exists(downloaded->root / "SKILL.md"));
    // Checked after each archive, so the trace names the format that wrote outside.
    EXPECT_TRUE(fs::is_empty(outside));
    // Download leaves its temporary folder to the caller, and here the test is the caller.
    fs::remove_all(downloaded->temporary);
  }
}

}  // namespace
}  // namespace nuvra::commands::skills::blocking_commands
