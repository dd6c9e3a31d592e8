// The managed package store: install ids, source.json records, listing in ecosystem order,
// discarding staged packages, package references and their removal.
#include "domain/plugins/managed_packages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "domain/plugins/package_test_zip.h"
#include "storage_plane/data_dir.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_writer.h"

namespace nuvra::domain::plugins {
namespace {

namespace fs = std::filesystem;

// Exercises the managed package store against real folders: records are written, listed, resolved
// and removed, links are fetched through a fake source, and staged trees are promoted, then
// committed or rolled back. ManagedPackagesTest lays installed packages straight into
// <root>/<ecosystem>/<id>. ManagedFetchTest adds a fake network whose archive a test can swap, and
// ManagedPromotionTest writes <root>/staging/<id> itself, without a fetch. State passes between
// calls through the disk, so order matters: the digest of staged content has to be taken before
// promotion, which clears staging. Refusals are compared by their bare code text.
const std::string kDigest(64, 'a');

// Builds a complete record from an id and an ecosystem. install() turns both into folder names, so
// a test that wants the package found has to pass one of the searched ecosystems.
SourceRecord record(std::string id, std::string ecosystem) {
  SourceRecord r;
  r.package.install_id = std::move(id);
  r.package.ecosystem = std::move(ecosystem);
  r.package.name = "tools";
  r.package.origin.url = "https://github.com/acme/tools";
  r.package.origin.commit = std::string(40, 'c');
  // Has the shape of a real digest, 64 hex digits, so resolving the package accepts it and returns
  // the folder of that name.
  r.digest = kDigest;
  return r;
}

// Fixture for tests that need a store on disk; the fetch and promotion fixtures derive from it.
class ManagedPackagesTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Runs after the base set-up and before the test body first asks for managed_package_root(),
    // so nothing cached by an earlier test in the same process is carried over.
    storage_plane::reset_caches_for_testing();
  }
  // Puts a package in place without staging or promotion: the empty version folder named by the
  // digest, and source.json beside it. Returns the package folder, not the version folder.
  fs::path install(const SourceRecord& r) {
    const fs::path folder = managed_package_root() / r.package.ecosystem / r.package.install_id;
    fs::create_directories(folder / r.digest);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void and
    // this one returns the path.
    EXPECT_TRUE(write_managed_package_source(folder, r));
    return folder;
  }
};

// The fetched package and its source record as exact JSON: every key written, nulls for what
// is absent, unknown keys dropped, "origin" required.
TEST(ManagedPackageRecordsTest, ExactForms) {
  // The canonical output shared by the first two cases, and reused below as the nested package of
  // a SourceRecord.
  const std::string bare =
      R"({"installId":"notes-1","ecosystem":"codex","name":"notes","displayName":null,)"
      R"("version":null,"origin":{"url":"https://github.com/acme/notes","commit":null},)"
      R"("iconSrc":null})";
  struct Case {
    std::string in, out;
  };
  // `out` is either the rewritten JSON or the error text. Columns count from 1 and point at the
  // last byte read: the missing "origin" is noticed at the closing brace, byte 58, the null name
  // at the final "l" of null, byte 54, and the duplicate at the closing quote of the second
  // "origin" key, byte 77.
  const std::vector<Case> cases = {
      {R"({"installId":"notes-1","ecosystem":"codex","name":"notes",)"
       R"("origin":{"url":"https://github.com/acme/notes"}})",
       bare},
      {R"({"installId":"notes-1","ecosystem":"codex","name":"notes","stars":5,)"
       R"("origin":{"commit":null,"url":"https://github.com/acme/notes"},"iconSrc":null})",
       bare},
      {R"({"installId":"notes-1","ecosystem":"codex","name":"notes"})",
       "missing field `origin` at line 1 column 58"},
      {R"({"installId":"notes-1","ecosystem":"codex","name":null,"origin":{"url":"u"}})",
       "invalid type: null, expected a string at line 1 column 54"},
      {R"({"installId":"n","ecosystem":"agent","name":"n","origin":{"url":"u"},"origin":{"url":"v"}})",
       "duplicate field `origin` at line 1 column 77"},
  };
  for (const Case& c : cases) {
    auto read = from_json_text<FetchedPackage>(c.in);
    // One comparison serves both outcomes, so a case expected to fail that parses after all shows
    // its JSON in the failure message.
    EXPECT_EQ(read ? to_json_text(*read) : read.error().text(), c.out) << c.in;
  }
  // "digest" comes first and an unknown "note" last, so the output check below also proves that
  // the declared field order is restored and the extra key dropped.
  auto source = from_json_text<SourceRecord>(R"({"digest":")" + std::string(64, 'a') +
                                             R"(","package":)" + bare + R"(,"note":1})");
  ASSERT_TRUE(source) << source.error().text();
  EXPECT_EQ(to_json_text(*source),
            R"({"package":)" + bare + R"(,"digest":")" + std::string(64, 'a') + R"("})");
  // The missing digest is reported at the closing brace: 11 bytes for {"package": plus the nested
  // text plus 1 for the brace, hence size + 12.
  EXPECT_EQ(from_json_text<SourceRecord>(R"({"package":)" + bare + "}").error().text(),
            "missing field `digest` at line 1 column " + std::to_string(bare.size() + 12));
}

// The origin's text forms share keys and order; the indented one puts each key on its line.
TEST_F(ManagedPackagesTest, OriginTextForms) {
  const PackageOrigin zip{"https://x.example/a.zip", std::nullopt};
  EXPECT_EQ(to_json_text(zip), R"({"url":"https://x.example/a.zip","commit":null})");
  const PackageOrigin tree{"https://github.com/acme/notes/tree/" + std::string(40, 'f'),
                           std::string(40, 'f')};
  EXPECT_EQ(to_json_text(tree, ::nuvra::json::Style::kPretty),
            "{\n  \"url\": \"" + tree.url + "\",\n  \"commit\": \"" + *tree.commit + "\"\n}");
}

// Checks the id rule at both ends of its length range, 96 accepted against 0 and 97 refused. The
// other refusals carry a byte outside the permitted set; "a/b" and ".." matter most, since an id
// becomes a folder name.
TEST_F(ManagedPackagesTest, InstallIds) {
  for (const std::string_view id : {"a", "acme-tools-1f2e", "0-9"}) {
    EXPECT_TRUE(validate_managed_package_id(id)) << id;
  }
  const std::string longest(96, 'a');
  EXPECT_TRUE(validate_managed_package_id(longest));
  for (const std::string& id : {std::string(), std::string(97, 'a'), std::string("Acme"),
                                std::string("a_b"), std::string("a.b"), std::string("a/b"),
                                std::string(".."), std::string("é")}) {
    auto checked = validate_managed_package_id(id);
    ASSERT_FALSE(checked) << id;
    EXPECT_EQ(checked.error().text(), "plugin_package_unavailable");
  }
  EXPECT_EQ(managed_package_url("codex", "acme-tools"), "nuvra-package://codex/acme-tools");
}

// Follows installed packages through writing, listing, searching by id and resolving a reference.
// "tools" exists under two ecosystems so that the search order shows.
TEST_F(ManagedPackagesTest, SourceRecordsListAndResolve) {
  const fs::path codex = install(record("tools", "codex"));
  // Agent is installed before claude on purpose: the listing must still give codex, claude, agent,
  // so creation order cannot pass the check.
  install(record("tools", "agent"));
  install(record("other", "claude"));
  // An unreadable record is left out of the list and counts as absent.
  fs::create_directories(managed_package_root() / "claude" / "broken");
  testing::write_file(managed_package_root() / "claude" / "broken" / "source.json", "{");

  const std::string written = testing::read_file(codex / "source.json");
  // The record is written indented, with the package ahead of the digest. The missing .tmp file
  // checked next shows that the rename finished.
  EXPECT_TRUE(written.starts_with("{\n  \"package\": {\n    \"installId\": \"tools\",")) << written;
  EXPECT_FALSE(fs::exists(codex / "source.json.tmp"));

  const auto listed = list_managed_packages();
  // Three of the four folders: "broken" holds a lone brace, does not parse, and is skipped without
  // failing the whole listing.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].ecosystem, "codex");
  EXPECT_EQ(listed[1].ecosystem, "claude");
  EXPECT_EQ(listed[2].ecosystem, "agent");

  auto found = find_installed_managed_package("tools");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->folder, codex) << "codex is searched first";
  EXPECT_FALSE(find_installed_managed_package("broken"));
  // Joined to an ecosystem folder, this text would lead back to a package that does exist, so it
  // has to be refused as an id and not looked up as a path.
  EXPECT_FALSE(find_installed_managed_package("../codex/tools"));

  auto content = resolve_managed_package_url("nuvra-package://codex/tools");
  ASSERT_TRUE(content) << content.error().text();
  // Dereferenced twice, once for the Result and once for the optional inside it. The content
  // folder is the version folder, not the package folder holding source.json.
  EXPECT_EQ(**content, codex / kDigest);
  // A plain path is a success holding no value, which lets callers tell "not a package reference"
  // from "a reference that cannot be resolved".
  auto plain = resolve_managed_package_url("/home/me/plugin");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_value());
  // In order: no id, an upper-case id, an unknown ecosystem, a record that does not parse, and a
  // package that is not installed. All five give the same code.
  for (const char* bad : {"nuvra-package://codex", "nuvra-package://codex/Tools",
                          "nuvra-package://other/tools", "nuvra-package://claude/broken",
                          "nuvra-package://claude/missing"}) {
    auto refused = resolve_managed_package_url(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text(), "plugin_package_unavailable");
  }
  // A digest that is not one cannot lead the content folder elsewhere.
  SourceRecord sly = record("sly", "codex");
  // Joined to codex/sly this would climb three levels and end beside the store's root. The write
  // accepts it, so the refusal has to come when the record is used.
  sly.digest = "../../../outside";
  fs::create_directories(managed_package_root() / "codex" / "sly");
  ASSERT_TRUE(write_managed_package_source(managed_package_root() / "codex" / "sly", sly));
  EXPECT_FALSE(resolve_managed_package_url("nuvra-package://codex/sly"));
}

// Two writers of one package's record at once each report what happened to their own write, and
// the record left is one of theirs, whole.
TEST_F(ManagedPackagesTest, TwoWritersOfOneRecordAtOnce) {
  // Installed first, so both threads replace an existing record and the folder is there before
  // either starts.
  const fs::path folder = install(record("tools", "codex"));
  // Atomic because both threads count into it; it is compared only after both joins.
  std::atomic<int> failures = 0;
  const auto writer = [&](const char* name) {
    // Many rounds make the two writes likely to overlap. If both went through one temporary file,
    // a writer could rename or truncate the other's, which would show as a failed write or a torn
    // record.
    for (int i = 0; i < 300; ++i) {
      if (!write_managed_package_source(folder, record(name, "codex"))) ++failures;
    }
  };
  std::thread a(writer, "tools");
  std::thread b(writer, "other");
  a.join();
  b.join();
  EXPECT_EQ(failures, 0);
  auto kept = read_managed_package_source(folder);
  ASSERT_TRUE(kept);
  // Either writer may come last, so both names are accepted; what must not happen is a record that
  // fails to read.
  EXPECT_TRUE(kept->package.install_id == "tools" || kept->package.install_id == "other");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_TRUE(std::find(names.begin(), names.end(), "source.json") != names.end());
  EXPECT_TRUE(std::none_of(names.begin(), names.end(),
                           [](const std::string& n) { return n.ends_with(".tmp"); }));
}

// Covers the two ways a package leaves the store: discarding by id in staging, and removal by a
// plugin's source for an installed one.
TEST_F(ManagedPackagesTest, DiscardAndRemoval) {
  const fs::path staged = managed_package_root() / "staging" / "tools";
  testing::write_file(staged / "package" / "a.md", "a");
  EXPECT_TRUE(discard_staged_managed_package("tools"));
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(discard_staged_managed_package("tools")) << "nothing staged is no error";
  // Unlike an absent package, a malformed id is an error, because joined to the staging folder it
  // would name something outside it.
  EXPECT_EQ(discard_staged_managed_package("../x").error().text(), "plugin_package_unavailable");

  const fs::path codex = install(record("tools", "codex"));
  const fs::path agent = install(record("tools", "agent"));
  // The last two are the risky ones: "codex/../agent" would normalise to the agent folder, and an
  // empty id would name the whole codex folder. Removal returns nothing, so the folders still
  // being there is the only evidence.
  for (const char* ignored : {"/home/me/plugin", "nuvra-package://codex", "nuvra-package://x/tools",
                              "nuvra-package://codex/../agent", "nuvra-package://codex/"}) {
    remove_managed_package_for_source(ignored);
  }
  EXPECT_TRUE(fs::exists(codex));
  EXPECT_TRUE(fs::exists(agent));
  // Both ecosystems hold an id "tools", so the removal has to honour the ecosystem in the
  // reference and not take the first match.
  remove_managed_package_for_source("nuvra-package://agent/tools");
  EXPECT_FALSE(fs::exists(agent));
  EXPECT_TRUE(fs::exists(codex));
}

// A fake GitHub and zip host: commits by reference, and archives with what a snapshot holds.
class ManagedFetchTest : public ManagedPackagesTest {
 protected:
  static constexpr std::string_view kCodexManifest =
      R"({"name":"tools","version":"2.0.0","interface":{"displayName":"Acme Tools"}})";
  // Both callbacks capture `this`, so the source must not outlive the fixture. The archive is read
  // when the download runs, which is why a test can assign archive_ just before fetch().
  PackageSource source() {
    return PackageSource{
        [this](std::string_view owner, std::string_view repository,
               std::string_view reference) -> Result<std::string> {
          asked_.push_back(fmt::format("{}/{}@{}", owner, repository, reference));
          if (reference == "missing") return fail("plugin_package_not_found");
          // HEAD and named references give different 40-character commits, so the origin of a
          // fetched package tells which lookup produced it.
          return std::string(40, reference == "HEAD" ? 'h' : 'b');
        },
        [this](std::string_view url, const fs::path& destination) -> Status {
          downloaded_.emplace_back(url);
          testing::write_file(destination, archive_);
          return ok();
        }};
  }
  // Folds a fetch into "ok" or its error code. last_ is set on success only, so after a failure it
  // still describes the previous package.
  std::string fetch(std::string_view link) {
    auto fetched = fetch_managed_package(link, source());
    if (!fetched) return fetched.error().text();
    last_ = *fetched;
    return "ok";
  }
  // Shaped like a GitHub snapshot, with one top folder around everything. The second manifest
  // under sub/dir lets a subfolder link find a package of its own.
  std::string archive_ = zip_bytes({{"tools-sha/.codex-plugin/plugin.json",
                                     std::string(kCodexManifest)},
                                    {"tools-sha/skills/a/SKILL.md", "---\nname: a\n---\n"},
                                    {"tools-sha/sub/dir/.codex-plugin/plugin.json",
                                     std::string(kCodexManifest)}});
  std::vector<std::string> asked_, downloaded_;
  FetchedPackage last_;
};

// The fetches share one store and run in sequence; later checks compare against the id and lookup
// count left by earlier ones.
TEST_F(ManagedFetchTest, GitHubLinksByBranchTagCommitAndSubfolder) {
  ASSERT_EQ(fetch("https://github.com/acme/tools"), "ok");
  EXPECT_EQ(asked_.back(), "acme/tools@HEAD");
  // The download address carries the resolved commit, not the reference, so what is fetched
  // matches the commit recorded in the origin.
  EXPECT_EQ(downloaded_.back(), "https://codeload.github.com/acme/tools/zip/" + std::string(40, 'h'));
  EXPECT_EQ(last_.ecosystem, "codex");
  EXPECT_EQ(last_.name, "tools");
  EXPECT_EQ(last_.display_name, "Acme Tools");
  EXPECT_EQ(last_.version, "2.0.0");
  EXPECT_EQ(last_.origin.url, "https://github.com/acme/tools/tree/" + std::string(40, 'h'));
  EXPECT_EQ(last_.origin.commit, std::string(40, 'h'));
  const std::string id = last_.install_id;
  // The key holds host, owner, repository and, after "#", the subfolder, here none. No reference
  // or commit is in it, so fetching a newer state gives the same id and can act as an update.
  EXPECT_EQ(id, managed_package_install_id("github.com/acme/tools#", "tools"));
  EXPECT_TRUE(id.starts_with("tools-")) << id;
  const fs::path staged = managed_package_root() / "staging" / id;
  EXPECT_TRUE(fs::exists(staged / "package" / ".codex-plugin" / "plugin.json"));
  // The staged source.json is a bare FetchedPackage. The digest is added when promotion writes the
  // installed SourceRecord.
  auto written = from_json_text<FetchedPackage>(testing::read_file(staged / "source.json"));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->install_id, id);

  // A branch or tag is looked up; a full commit is not; both keep the install id.
  ASSERT_EQ(fetch("https://github.com/acme/tools.git/tree/v1.0"), "ok");
  EXPECT_EQ(asked_.back(), "acme/tools@v1.0");
  EXPECT_EQ(last_.install_id, id);
  // Remembering the count shows that a full 40-digit commit skips the lookup: the fake logs its
  // calls, even those it refuses.
  const std::size_t asked = asked_.size();
  const std::string sha = "0123456789abcdef0123456789abcdef01234567";
  ASSERT_EQ(fetch("https://github.com/acme/tools/tree/" + sha), "ok");
  EXPECT_EQ(asked_.size(), asked);
  EXPECT_EQ(last_.origin.commit, sha);

  // The text after "tree/" splits into the reference "main" and the folder "sub/dir". In the
  // origin the reference is replaced by the commit while the folder stays.
  ASSERT_EQ(fetch("https://github.com/acme/tools/tree/main/sub/dir"), "ok");
  EXPECT_EQ(last_.origin.url,
            "https://github.com/acme/tools/tree/" + std::string(40, 'b') + "/sub/dir");
  // The id takes its name from the last folder of the link, "dir", although the manifest found
  // there says "tools".
  EXPECT_EQ(last_.install_id, managed_package_install_id("github.com/acme/tools#sub/dir", "dir"));
  // The same code from two different steps: here the archive lacks the folder, while in the next
  // line the lookup itself fails.
  EXPECT_EQ(fetch("https://github.com/acme/tools/tree/main/nowhere"), "plugin_package_not_found");
  EXPECT_EQ(fetch("https://github.com/acme/tools/tree/missing"), "plugin_package_not_found");

  // Only the staged packages remain: every work folder went.
  for (const auto& e : fs::directory_iterator(managed_package_root() / "staging")) {
    EXPECT_FALSE(e.path().filename().string().starts_with("tmp-")) << e.path();
  }
}

// Plain archive links have no commit to resolve. The refusals split into links turned down as such
// and archives turned down for their contents.
TEST_F(ManagedFetchTest, ZipLinksAndRefusals) {
  archive_ = zip_bytes({{"bundle/plugin.json",
                         R"({"$schema":"https://agentplugins.org/schemas/1.0.0/plugin.schema.json",)"
                         R"("name":"helper","version":"1.0.0"})"},
                        {"bundle/skills/h/SKILL.md", "---\nname: h\n---\n"}});
  // The query is sent with the download but left out of the id's key. The key keeps both ".zip"
  // endings, while the name that becomes the slug has neither.
  ASSERT_EQ(fetch("https://files.example.test/dl/Helper.zip.zip?x=1"), "ok");
  EXPECT_EQ(downloaded_.back(), "https://files.example.test/dl/Helper.zip.zip?x=1");
  EXPECT_EQ(last_.ecosystem, "agent");
  EXPECT_EQ(last_.origin.commit, std::nullopt);
  EXPECT_EQ(last_.install_id,
            managed_package_install_id("files.example.test/dl/Helper.zip.zip", "Helper"));

  // The fake would serve an archive for any address, so these refusals come from reading the link.
  // The list includes a plain http scheme, embedded credentials, "tree" with no reference, a
  // trailing slash and an upper-case ".ZIP".
  for (const char* link : {"http://github.com/acme/tools", "https://u:p@github.com/acme/tools",
                           "https://github.com/acme", "https://github.com/acme/tools/tree",
                           "https://github.com/acme/tools/blob/main/x",
                           "https://github.com/acme/tools/", "https://github.com/ac me/tools",
                           "https://example.test/a.ZIP", "not a link"}) {
    EXPECT_EQ(fetch(link), "plugin_package_link_invalid") << link;
  }
  // From here the links are valid and the archive decides: a manifest.json, a marketplace file and
  // a lone README each give their own code, so the caller can tell the user what to do instead.
  archive_ = zip_bytes({{"p/manifest.json", "{}"}});
  EXPECT_EQ(fetch("https://example.test/native.zip"), "plugin_package_use_file_install");
  archive_ = zip_bytes({{"p/.claude-plugin/marketplace.json", "{}"}});
  EXPECT_EQ(fetch("https://example.test/market.zip"), "plugin_package_is_marketplace");
  archive_ = zip_bytes({{"p/README.md", "# hi"}});
  EXPECT_EQ(fetch("https://example.test/plain.zip"), "plugin_package_not_recognized");
}

TEST_F(ManagedFetchTest, IconOfTheFetchedPackage) {
  const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg'/>";
  archive_ = zip_bytes(
      {{"t/.codex-plugin/plugin.json",
        R"({"name":"tools","interface":{"composerIcon":"./assets/icon.svg"}})"},
       {"t/assets/icon.svg", svg}});
  ASSERT_EQ(fetch("https://example.test/tools.zip"), "ok");
  // The icon travels inside the record as a data URL, so showing it needs neither the staged files
  // nor the network.
  EXPECT_EQ(last_.icon_src, "data:image/svg+xml;base64," + base64_encode(svg));
  // An icon beyond 128 KiB is not embedded.
  archive_ = zip_bytes(
      {{"t/.codex-plugin/plugin.json",
        R"({"name":"tools","interface":{"composerIcon":"./assets/icon.svg"}})"},
       {"t/assets/icon.svg", std::string(131073, 'x')}});
  // The limit is 131072 bytes and this icon has one more. The fetch still succeeds and only the
  // icon is missing; the same link gives the same id, so this also replaces a package already
  // staged.
  ASSERT_EQ(fetch("https://example.test/tools.zip"), "ok");
  EXPECT_EQ(last_.icon_src, std::nullopt);
}

// Pins the digest's byte layout. Version folders are named by this digest, so a change to the
// layout would give the same content a different folder name.
TEST_F(ManagedPackagesTest, TreeDigest) {
  const fs::path a = temp_path() / "tree-a";
  testing::write_file(a / "x.txt", "one");
  testing::write_file(a / "sub" / "y.txt", "two");
  auto base = digest_managed_package_tree(a);
  ASSERT_TRUE(base) << base.error().text();
  // By hand: the records in byte order of their paths ("sub/y.txt" before "x.txt").
  const auto record = [](std::string_view path, std::string_view content) {
    std::string out;
    for (const std::uint64_t n : {std::uint64_t(path.size())}) {
      // Most significant byte first, by shifting from 56 down to 0: a length of 5 becomes seven
      // zero bytes and then 05.
      for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((n >> s) & 0xFF));
    }
    out += path;
    for (int s = 56; s >= 0; s -= 8) {
      out.push_back(static_cast<char>((std::uint64_t(content.size()) >> s) & 0xFF));
    }
    out += content;
    return out;
  };
  EXPECT_EQ(*base, sha256_hex_of_bytes(record("sub/y.txt", "two") + record("x.txt", "one")));

  // The same files created in another order give the same digest; each change gives another.
  const fs::path b = temp_path() / "tree-b";
  testing::write_file(b / "sub" / "y.txt", "two");
  testing::write_file(b / "x.txt", "one");
  EXPECT_EQ(digest_managed_package_tree(b).value_or(""), *base);
  // Each change works on a fresh copy of the first tree, so the differences do not add up. The
  // empty file counts because its path and two lengths are hashed even with no content: 8 + 1 + 8
  // = 17 bytes.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> changes = {
      {"renamed", [](const fs::path& d) { fs::rename(d / "x.txt", d / "z.txt"); }},
      {"one byte", [](const fs::path& d) { testing::write_file(d / "x.txt", "onE"); }},
      {"empty file", [](const fs::path& d) { testing::write_file(d / "e", ""); }},
      {"moved", [](const fs::path& d) {
         fs::create_directories(d / "s");
         fs::rename(d / "x.txt", d / "s" / "x.txt");
       }}};
  for (const auto& [name, change] : changes) {
    const fs::path c = temp_path() / ("tree-" + name);
    fs::copy(a, c, fs::copy_options::recursive);
    change(c);
    auto changed = digest_managed_package_tree(c);
    ASSERT_TRUE(changed) << name;
    EXPECT_NE(*changed, *base) << name;
  }
  EXPECT_EQ(digest_managed_package_tree(temp_path() / "none").error().text(),
            "plugin_package_unavailable");
}

// Promotion moves a staged package into its version folder; commit and rollback settle it.
class ManagedPromotionTest : public ManagedPackagesTest {
 protected:
  fs::path staging(std::string_view id) { return managed_package_root() / "staging" / id; }
  fs::path package_dir(std::string_view id) { return managed_package_root() / "codex" / id; }
  // Writes what a fetch would leave in staging. The old folder goes first, or files from an
  // earlier call would enter the new digest. source.json lies beside "package", so changing only
  // the name leaves the digest alone.
  void stage(const std::string& id, std::string_view content, std::string name = "tools") {
    FetchedPackage fetched;
    fetched.install_id = id;
    fetched.ecosystem = "codex";
    fetched.name = std::move(name);
    fetched.origin.url = "https://example.test/tools.zip";
    fs::remove_all(staging(id));
    testing::write_file(staging(id) / "package" / "skills" / "a" / "SKILL.md", content);
    testing::write_file(staging(id) / "source.json", to_json_text(fetched));
  }
  // Has to be called before promotion, which takes the staged folder away. A failed digest comes
  // back as an empty string and fails the later comparison.
  std::string staged_digest(std::string_view id) {
    return digest_managed_package_tree(staging(id) / "package").value_or("");
  }
  // Names of the version folders on disk. Files such as source.json are skipped, and a package
  // folder that does not exist gives an empty set instead of throwing.
  std::set<std::string> versions(std::string_view id) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(package_dir(id), ec), end; !ec && it != end; ++it) {
      if (it->is_directory()) out.insert(it->path().filename().string());
    }
    return out;
  }
};

TEST_F(ManagedPromotionTest, FirstInstallCommitAndRollback) {
  stage("tools", "v1");
  const std::string v1 = staged_digest("tools");
  // While a package is staged its content is read from staging, so it can be looked at before it
  // is installed; after promotion the same call returns the version folder.
  EXPECT_EQ(managed_package_content_dir("tools").value_or(""), staging("tools") / "package");
  EXPECT_EQ(managed_package_ecosystem("tools").value_or(""), "codex");
  EXPECT_FALSE(resolve_managed_package_url("nuvra-package://codex/tools")) << "not installed yet";

  auto promoted = promote_staged_managed_package("tools");
  ASSERT_TRUE(promoted) << promoted.error().text();
  EXPECT_EQ(promoted->package_directory, package_dir("tools"));
  EXPECT_EQ(promoted->new_digest, v1);
  // No previous record marks a first install, which is what makes the rollback below remove the
  // whole package folder and not just the version.
  EXPECT_FALSE(promoted->previous_record);
  EXPECT_FALSE(fs::exists(staging("tools")));
  auto record = read_managed_package_source(package_dir("tools"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->digest, v1);
  EXPECT_EQ(record->package.name, "tools");
  EXPECT_EQ(managed_package_content_dir("tools").value_or(""), package_dir("tools") / v1);
  EXPECT_EQ(testing::read_file(package_dir("tools") / v1 / "skills" / "a" / "SKILL.md"), "v1");

  // A first install that is rolled back leaves no package at all.
  rollback_managed_package_install(*promoted);
  EXPECT_FALSE(fs::exists(package_dir("tools")));
  EXPECT_EQ(managed_package_content_dir("tools").error().text(), "plugin_package_unavailable");
  EXPECT_EQ(managed_package_ecosystem("tools").error().text(), "plugin_package_unavailable");

  // Staged again with the same content: the rollback left nothing behind, so this promotion is a
  // first install too.
  stage("tools", "v1");
  promoted = promote_staged_managed_package("tools");
  ASSERT_TRUE(promoted);
  commit_managed_package_install(*promoted);
  EXPECT_EQ(versions("tools"), std::set<std::string>{v1});
}

// One package goes through a chain of promotions, each starting from the state the last one left,
// so the blocks cannot be reordered.
TEST_F(ManagedPromotionTest, UpdatesSameContentAndInstalledOnly) {
  stage("tools", "v1");
  const std::string v1 = staged_digest("tools");
  // Neither committed nor rolled back; the version and its record are already in place when
  // promotion returns.
  ASSERT_TRUE(promote_staged_managed_package("tools"));

  // An update that is committed keeps only the new version.
  stage("tools", "v2", "tools two");
  const std::string v2 = staged_digest("tools");
  auto update = promote_staged_managed_package("tools");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->new_digest, v2);
  ASSERT_TRUE(update->previous_record);
  EXPECT_EQ(update->previous_record->digest, v1);
  // Both versions stay on disk until the install is settled, which is what lets a rollback return
  // to the old one.
  EXPECT_EQ(versions("tools"), (std::set<std::string>{v1, v2}));
  commit_managed_package_install(*update);
  EXPECT_EQ(versions("tools"), std::set<std::string>{v2});

  // An update that is rolled back puts the old record and version back.
  const std::string before = testing::read_file(package_dir("tools") / "source.json");
  stage("tools", "v3");
  const std::string v3 = staged_digest("tools");
  update = promote_staged_managed_package("tools");
  ASSERT_TRUE(update);
  EXPECT_EQ(read_managed_package_source(package_dir("tools"))->digest, v3);
  rollback_managed_package_install(*update);
  EXPECT_EQ(testing::read_file(package_dir("tools") / "source.json"), before);
  EXPECT_EQ(versions("tools"), std::set<std::string>{v2});

  // The same content again makes no version folder, rewrites the record and clears staging.
  stage("tools", "v2", "renamed");
  update = promote_staged_managed_package("tools");
  ASSERT_TRUE(update);
  // No digest here means no folder was created, so a rollback has none to remove. Reporting v2
  // would let it delete the version that was already installed.
  EXPECT_EQ(update->new_digest, std::nullopt);
  EXPECT_FALSE(fs::exists(staging("tools")));
  EXPECT_EQ(read_managed_package_source(package_dir("tools"))->package.name, "renamed");
  // The previous record names v2 as well, so commit must not take it for an older version. Both
  // calls receive a copy of `update`, which is why it can be settled twice here.
  commit_managed_package_install(*update);
  rollback_managed_package_install(*update);
  EXPECT_EQ(versions("tools"), std::set<std::string>{v2});

  // Installed and not staged: taken as it is; commit and rollback change nothing.
  update = promote_staged_managed_package("tools");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->package_directory, package_dir("tools"));
  EXPECT_EQ(update->new_digest, std::nullopt);
  rollback_managed_package_install(*update);
  EXPECT_EQ(versions("tools"), std::set<std::string>{v2});

  // "missing" is a well-formed id that is neither staged nor installed; the other two already fail
  // the id check.
  for (const char* id : {"missing", "Bad_Id", ""}) {
    auto refused = promote_staged_managed_package(id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().text(), "plugin_package_unavailable");
  }
}

TEST_F(ManagedPromotionTest, RecordsThatDoNotReadAreRefused) {
  // A staged package whose record does not parse is not promoted, and stays staged.
  stage("tools", "v1");
  testing::write_file(staging("tools") / "source.json", "{");
  EXPECT_EQ(promote_staged_managed_package("tools").error().text(), "plugin_package_unavailable");
  // The refusal comes before anything is moved, so the staged content is still there afterwards.
  EXPECT_TRUE(fs::exists(staging("tools") / "package"));

  // A previous record whose digest is no digest cannot make commit remove anything else.
  stage("other", "v1");
  const fs::path dir = package_dir("other");
  fs::create_directories(dir / "keep");
  SourceRecord sly = record("other", "codex");
  // Joined to the package folder, ".." is the codex folder itself, so a commit that removed the
  // previous version unchecked would take every codex package with it.
  sly.digest = "..";
  ASSERT_TRUE(write_managed_package_source(dir, sly));
  auto promoted = promote_staged_managed_package("other");
  ASSERT_TRUE(promoted);
  commit_managed_package_install(*promoted);
  EXPECT_TRUE(fs::exists(dir / "keep"));
  EXPECT_TRUE(fs::exists(managed_package_root()));
}

// An install id is a readable slug plus a hash of the key alone, so the name changes only the
// front part.
TEST(ManagedInstallIdTest, SlugsAndHashes) {
  const std::string hash = sha256_hex_of_bytes(std::string_view("key")).substr(0, 16);
  EXPECT_EQ(managed_package_install_id("key", "My Plugin"), "my-plugin-" + hash);
  // Bytes outside ASCII act as separators and not as letters, and a separator at the start is
  // dropped: "Über" becomes "ber".
  EXPECT_EQ(managed_package_install_id("key", "Über Tool"), "ber-tool-" + hash);
  EXPECT_EQ(managed_package_install_id("key", "--"), hash);
  // The slug is shortened, and a dash left at the cut is not doubled: 47 letters, one dash and 16
  // hash digits make 64 bytes, well inside the 96 an id may have.
  EXPECT_EQ(managed_package_install_id("key", std::string(47, 'a') + "-b"),
            std::string(47, 'a') + "-" + hash);
  // Nothing in this name survives as a slug, so the id is the hash part alone, which still meets
  // the id rule.
  EXPECT_TRUE(validate_managed_package_id(managed_package_install_id("k", "ÄÖÜ ??")));
}

}  // namespace
}  // namespace nuvra::domain::plugins
