// The offline extension package: manifests and digests, unsafe names and links refused before
// anything is written, installs that swap whole folders, version order, updates that never
// make a first install, guarded removal, and an install killed at any moment.
#include "domain/browser_extension/offline_package.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::domain::browser_extension {
namespace {

namespace fs = std::filesystem;

// Builds shipped packages under temp_path() and installs them at target(). Digests are computed
// from the bytes unless a test passes its own, so a case can break one thing and keep the rest
// valid.
class OfflinePackageTest : public nuvra::testing::TestEnvironment {
 protected:
  // A shipped package of `version` holding the files, with a manifest of their digests.
  fs::path make_source(const std::string& name, const std::string& version,
                       std::map<std::string, std::string> files,
                       std::map<std::string, std::string> digests = {}) {
    const fs::path source = temp_path() / name;
    // The same name can be built twice in a test, as with 1.9.9 in VersionsAndUpdates; each build
    // starts from an empty folder.
    fs::remove_all(source);
    std::string listed;
    for (const auto& [path, bytes] : files) {
      nuvra::testing::write_file(source / "package" / path, bytes);
      // A digest passed for a written file replaces the computed one, which is how the upper-case
      // case is made.
      const std::string digest =
          digests.contains(path) ? digests[path] : sha256_hex_of_bytes(bytes);
      listed += fmt::format("{}\"{}\":\"{}\"", listed.empty() ? "" : ",", path, digest);
    }
    // A digest for a path not in `files` lists a file that is not written. Unsafe names and
    // missing files enter the manifest this way.
    for (const auto& [path, digest] : digests) {
      if (!files.contains(path)) {
        listed += fmt::format("{}\"{}\":\"{}\"", listed.empty() ? "" : ",", path, digest);
      }
    }
    // Paths go into the JSON without escaping, so callers escape them. The literal "js\\\\..\\\\x"
    // is written as js\\..\\x and parsed as js\..\x.
    nuvra::testing::write_file(
        source / "offline-manifest.json",
        fmt::format(R"({{"version":"{}","files":{{{}}}}})", version, listed));
    return source;
  }
  // manifest.json and js/background.js contain the version, so files mixed from two versions fail
  // a digest. The icon depends only on the length of the version text: 1.0.0 and 2.0.0 share its
  // bytes. The "key" member is what remove_offline_package looks for.
  fs::path extension_files(const std::string& version) {
    return make_source("ship-" + version, version,
                       {{"manifest.json", fmt::format(R"({{"key":"k","version":"{}"}})", version)},
                        {"js/background.js", "// " + version + std::string(4000, 'x')},
                        {"icons/icon.png", std::string(2000, static_cast<char>(version.size()))}});
  }
  fs::path target() { return work_root() / "Extensions" / "Nuvra Browser Use"; }
  // Names that start with a dot beside the target, the form given to staging and old copies.
  // Before the parent folder exists the list is empty.
  std::vector<std::string> siblings() {
    std::vector<std::string> out;
    if (!fs::exists(target().parent_path())) return out;
    for (const auto& e : fs::directory_iterator(target().parent_path())) {
      if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename());
    }
    return out;
  }
};

TEST_F(OfflinePackageTest, ManifestsThatAreRefusedBeforeAnythingIsWritten) {
  // The digest of "a", the content of a.js. The listed digests are therefore plausible, and the
  // unsafe names are refused for the name alone.
  const std::string good = sha256_hex_of_bytes("a");
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> digests;
    std::string error;
  };
  std::string upper = good;
  // Same value in upper case. The cast matters because toupper is undefined for negative char
  // values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"empty", {}, {}, "offline package is empty"},
      {"dotdot",
       {{"a.js", "a"}},
       {{"../evil.js", good}},
       "offline package has an unsafe path: ../evil.js"},
      {"absolute",
       {{"a.js", "a"}},
       {{"/etc/passwd", good}},
       "offline package has an unsafe path: /etc/passwd"},
      {"backslash",
       {{"a.js", "a"}},
       {{"js\\\\..\\\\x", good}},
       "offline package has an unsafe path: js\\..\\x"},
      {"drive", {{"a.js", "a"}}, {{"C:x.js", good}}, "offline package has an unsafe path: C:x.js"},
      {"dot", {{"a.js", "a"}}, {{"./a.js", good}}, "offline package has an unsafe path: ./a.js"},
      {"upper", {{"a.js", "a"}}, {{"a.js", upper}}, "offline package digest mismatch: a.js"},
      {"missing", {{"a.js", "a"}}, {{"b.js", good}}, "offline package file unavailable (b.js): "},
  };
  for (const Case& c : cases) {
    const fs::path source = make_source(c.name, "1.0.0", c.files, c.digests);
    auto got = install_offline_package(source, target());
    ASSERT_FALSE(got) << c.name;
    // Only the start is compared because the "missing" case ends with the system's own message.
    EXPECT_TRUE(got.error().text().starts_with(c.error)) << c.name << ": " << got.error().text();
    // Tests the parent folder, so an install that created "Extensions" and then failed would be
    // noticed too.
    EXPECT_FALSE(fs::exists(target().parent_path())) << c.name << ": something was written";
  }
  // Valid JSON without "files" has to be refused as invalid and not read as an empty package.
  nuvra::testing::write_file(temp_path() / "bad" / "offline-manifest.json", R"({"version":"1"})");
  auto invalid = install_offline_package(temp_path() / "bad", target());
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().text().starts_with("offline package manifest is invalid: "));
  // Nothing was ever written under "none", so this is the absent manifest and not the malformed
  // one.
  EXPECT_TRUE(install_offline_package(temp_path() / "none", target())
                  .error()
                  .text()
                  .starts_with("offline package manifest unavailable: "));
}

TEST_F(OfflinePackageTest, AListedFileReachedThroughALinkIsRefused) {
  nuvra::testing::write_file(temp_path() / "outside" / "secret.txt", "secret");
  // The listed digest matches the outside file exactly, so only the link test can refuse it. The
  // file goes in through the digests, which leaves "lib" free to be made a link below.
  const fs::path source = make_source("linked", "1.0.0", {{"a.js", "a"}},
                                      {{"lib/secret.txt", sha256_hex_of_bytes("secret")}});
  fs::create_directory_symlink(temp_path() / "outside", source / "package" / "lib");
  auto got = install_offline_package(source, target());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "offline package has an unsafe path: lib/secret.txt");
  EXPECT_FALSE(fs::exists(target()));

  // The refused install created no folders, so the parent is made by hand before the target itself
  // becomes a link.
  fs::create_directories(target().parent_path());
  fs::create_directory_symlink(temp_path() / "outside", target());
  EXPECT_EQ(install_offline_package(extension_files("1.0.0"), target()).error().text(),
            "offline package folder is a symbolic link");
  EXPECT_EQ(remove_offline_package(target()).error().text(),
            "offline package folder is a symbolic link");
  // Neither the install nor the removal may reach through the link.
  EXPECT_TRUE(fs::exists(temp_path() / "outside" / "secret.txt"));
}

TEST_F(OfflinePackageTest, InstallsReplaceTheWholeFolderAndLeaveNoSiblings) {
  auto first = install_offline_package(extension_files("1.0.0"), target());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, "1.0.0");
  EXPECT_EQ(installed_offline_version(target()), "1.0.0");
  // A file the user or an old version left there goes with the old copy.
  nuvra::testing::write_file(target() / "stale.js", "old");
  // The target exists now, so this install takes the replacing path of the swap and not the plain
  // rename.
  auto second = install_offline_package(extension_files("1.1.0"), target());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(installed_offline_version(target()), "1.1.0");
  EXPECT_FALSE(fs::exists(target() / "stale.js"));
  EXPECT_TRUE(fs::exists(target() / "js" / "background.js"));
  // Neither a staging folder nor an old copy may remain after a finished install.
  EXPECT_TRUE(siblings().empty());
  // Files the manifest does not list are never installed.
  nuvra::testing::write_file(temp_path() / "ship-1.1.0" / "package" / "extra.js", "x");
  // Installing the version already present works: install does not compare versions, only the
  // update does.
  ASSERT_TRUE(install_offline_package(temp_path() / "ship-1.1.0", target()));
  EXPECT_FALSE(fs::exists(target() / "extra.js"));
}

TEST_F(OfflinePackageTest, VersionsAndUpdates) {
  struct Case {
    std::string candidate, installed;
    bool newer;
  };
  // "1.2" and "1.2.0" appear in both directions because neither may be newer. "1..2" reads as
  // {1,0,2} and beats {1,0,1}, a leading plus is accepted, and "" equals "0".
  const Case cases[] = {
      {"1.10.0", "1.9.9", true}, {"1.9.9", "1.10.0", false}, {"1.10.1", "1.10.0", true},
      {"1.2.0", "1.2", false},   {"1.2", "1.2.0", false},    {"+2.0", "1.9", true},
      {"1.x.1", "1.0.0", true},  {"1..2", "1.0.1", true},    {"", "0", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(offline_version_is_newer(c.candidate, c.installed), c.newer)
        << c.candidate << " vs " << c.installed;
  }
  // No installed copy: an update never installs.
  auto none = update_offline_package_if_newer(extension_files("2.0.0"), target());
  // The call succeeds and the optional inside it is empty: nothing to do is not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(target()));
  ASSERT_TRUE(install_offline_package(extension_files("1.9.9"), target()));
  auto same = update_offline_package_if_newer(extension_files("1.9.9"), target());
  ASSERT_TRUE(same);
  // An equal version reports no update, so the folder is not replaced.
  EXPECT_FALSE(*same);
  auto newer = update_offline_package_if_newer(extension_files("1.10.0"), target());
  ASSERT_TRUE(newer);
  EXPECT_EQ(*newer, "1.10.0");
  EXPECT_EQ(installed_offline_version(target()), "1.10.0");
}

TEST_F(OfflinePackageTest, RemovalOnlyTakesAnOfflinePackageFolder) {
  // Removing what is not there succeeds.
  EXPECT_TRUE(remove_offline_package(target()));
  // Empty text stands for a folder without manifest.json. The others are broken JSON, an object
  // without "key", and JSON that is not an object.
  for (std::string manifest : {"", "{not json", R"({"version":"1"})", "[1]"}) {
    fs::remove_all(target());
    fs::create_directories(target());
    if (!manifest.empty()) nuvra::testing::write_file(target() / "manifest.json", manifest);
    EXPECT_EQ(remove_offline_package(target()).error().text(),
              "this folder is not a Nuvra offline package")
        << manifest;
    // A refused removal must leave the folder standing.
    EXPECT_TRUE(fs::exists(target()));
  }
  fs::remove_all(target());
  ASSERT_TRUE(install_offline_package(extension_files("1.0.0"), target()));
  EXPECT_TRUE(remove_offline_package(target()));
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(OfflinePackageTest, ChannelsOfExtensionIds) {
  EXPECT_EQ(extension_channel(kStoreExtensionIds[0]), "store");
  EXPECT_EQ(extension_channel(kStoreExtensionIds[1]), "store");
  EXPECT_EQ(extension_channel(kOfflineExtensionId), "offline");
  // These are 31, then 33, then 32 characters: the first two fail on length, the last is long
  // enough but unknown.
  EXPECT_EQ(extension_channel(std::string(kOfflineExtensionId).substr(1)), std::nullopt);
  EXPECT_EQ(extension_channel(std::string(kOfflineExtensionId) + "a"), std::nullopt);
  EXPECT_EQ(extension_channel(std::string(32, 'a')), std::nullopt);
}

// An installer killed at any moment leaves one whole copy: every listed file of one version.
TEST_F(OfflinePackageTest, AnInstallKilledAtAnyMomentLeavesAWholeFolder) {
  const fs::path one = extension_files("1.0.0");
  const fs::path two = extension_files("2.0.0");
  ASSERT_TRUE(install_offline_package(one, target()));
  // Both manifests are read before any child starts, so the checks below have a fixed reference.
  const auto manifest_one = read_offline_manifest(one);
  const auto manifest_two = read_offline_manifest(two);
  ASSERT_TRUE(manifest_one && manifest_two);
  for (int round = 0; round < 10; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child loops until it is killed, so it does not return into the test runner. Even turns
      // install 2.0.0 and odd turns 1.0.0, so the folder keeps changing.
      for (int i = 0;; ++i) (void)install_offline_package(i % 2 ? one : two, target());
    }
    // Waits 10, 16, 22 and so on up to 64 milliseconds, to hit different steps of the install.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + 6 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    // Once the child is reaped it can no longer change the folder under the checks.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const auto version = installed_offline_version(target());
    ASSERT_TRUE(version) << "round " << round << ": no installed copy";
    // Either version is a valid outcome, but the files have to match the one that manifest.json
    // names.
    const BundleManifest& expected = *version == "1.0.0" ? *manifest_one : *manifest_two;
    EXPECT_TRUE(verify_offline_package(target(), expected)) << "round " << round;
    // Verification looks only at listed files, so the count is what finds extra ones. A whole copy
    // has three.
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(target())) files += e.is_regular_file();
    EXPECT_EQ(files, expected.files.size()) << "round " << round;
  }
  // Leftover siblings of a killed install do not stop the next one, which cleans its own.
  ASSERT_TRUE(install_offline_package(one, target()));
  EXPECT_EQ(installed_offline_version(target()), "1.0.0");
}

}  // namespace
}  // namespace nuvra::domain::browser_extension
