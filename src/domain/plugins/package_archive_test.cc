// Package archives: the public address table, commit texts, and extraction of real zip archives
// (built with libzip and with the zip program) under the entry rules and limits.
#include "domain/plugins/package_archive.h"

#include <zip.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "domain/plugins/package_test_zip.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::plugins {
namespace {

namespace fs = std::filesystem;

TEST(PackageAddressTest, OnlyPublicAddressesPass) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"8.8.8.8", true},          {"1.1.1.1", true},         {"0.0.0.0", false},
      {"10.1.2.3", false},        {"127.0.0.1", false},      {"127.255.0.9", false},
      {"169.254.169.254", false}, {"172.16.0.1", false},     {"172.31.255.255", false},
      {"172.32.0.1", true},       {"192.168.1.1", false},    {"100.64.0.1", false},
      {"100.128.0.1", true},      {"192.0.2.7", false},      {"198.51.100.7", false},
      {"203.0.113.7", false},     {"224.0.0.1", false},      {"239.255.255.255", false},
      {"255.255.255.255", false}, {"240.0.0.1", true},       {"192.0.0.8", true},
      {"198.18.0.1", true},       {"::", false},             {"::1", false},
      {"ff02::1", false},         {"fc00::1", false},        {"fd12::1", false},
      {"fe80::1", false},         {"febf::1", false},        {"fec0::1", true},
      {"2606:4700::1111", true},  {"::ffff:192.168.1.1", false}, {"::ffff:8.8.8.8", true},
      {"localhost", false},       {"", false},               {"1.2.3", false},
  };
  for (const auto& [address, expected] : cases) {
    EXPECT_EQ(is_public_ip_address(address), expected) << address;
  }
}

TEST(PackageAddressTest, CommitTexts) {
  EXPECT_TRUE(is_full_commit_sha(std::string(40, 'a')));
  EXPECT_TRUE(is_full_commit_sha("0123456789abcdefABCDEF0123456789abcdef01"));
  EXPECT_FALSE(is_full_commit_sha(std::string(39, 'a')));
  EXPECT_FALSE(is_full_commit_sha(std::string(41, 'a')));
  EXPECT_FALSE(is_full_commit_sha(std::string(39, 'a') + "g"));
  EXPECT_FALSE(is_full_commit_sha(std::string(40, 'a') + "\n"));
}

class PackageArchiveTest : public testing::TestEnvironment {
 protected:
  fs::path archive(const std::vector<std::pair<std::string, std::string>>& members) {
    const fs::path file = temp_path() / fmt::format("a{}.zip", ++n_);
    // libzip writes nothing for an archive without members: the bare end record stands in.
    testing::write_file(file, members.empty() ? std::string("PK\x05\x06", 4) + std::string(18, '\0')
                                              : zip_bytes(members));
    return file;
  }
  std::string extract(const fs::path& file, std::optional<std::string> subfolder = std::nullopt,
                      bool always_strip = false) {
    out_ = temp_path() / fmt::format("out{}", n_);
    Status done = extract_package_archive(file, out_, subfolder, always_strip);
    return done ? "ok" : done.error().text();
  }
  // Every file below the output folder, relative, "/"-joined.
  std::set<std::string> written() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(out_)) {
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), out_).generic_string());
    }
    return out;
  }
  int n_ = 0;
  fs::path out_;
};

TEST_F(PackageArchiveTest, EntryRulesAndTopFolders) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> members;
    std::optional<std::string> subfolder;
    bool always_strip;
    std::string verdict;
    std::set<std::string> files;
  };
  const std::vector<Case> cases = {
      {"one shared top folder is left out",
       {{"plugin-1.0/manifest.json", "{}"}, {"plugin-1.0/docs/a.md", "a"}},
       std::nullopt, false, "ok", {"manifest.json", "docs/a.md"}},
      {"two top folders are kept",
       {{"a/x.md", "x"}, {"b/y.md", "y"}}, std::nullopt, false, "ok", {"a/x.md", "b/y.md"}},
      {"a top-level file keeps the folders",
       {{"top/x.md", "x"}, {"y.md", "y"}}, std::nullopt, false, "ok", {"top/x.md", "y.md"}},
      {"always strip drops every first component",
       {{"repo-abc/x.md", "x"}, {"other/y.md", "y"}}, std::nullopt, true, "ok", {"x.md", "y.md"}},
      {"a subfolder only, without its prefix",
       {{"r/sub/x.md", "x"}, {"r/other/y.md", "y"}}, "sub", true, "ok", {"x.md"}},
      {"a subfolder that matches nothing",
       {{"r/other/y.md", "y"}}, "sub", true, "plugin_package_not_found", {}},
      {"dot-dot inside entered folders", {{"a/../b.md", "b"}, {"c/d.md", "d"}}, std::nullopt,
       false, "ok", {"b.md", "c/d.md"}},
      {"dot-dot after the strip", {{"top/a/../b.md", "b"}}, std::nullopt, true, "ok", {"b.md"}},
      {"leaving the destination", {{"../evil", "x"}}, std::nullopt, false,
       "plugin_package_unsafe", {}},
      {"leaving it once stripped", {{"top/../b", "x"}}, std::nullopt, true,
       "plugin_package_unsafe", {}},
      {"leaving the subfolder", {{"top/sub/../../b", "x"}, {"top/sub/k.md", "k"}}, "sub", true,
       "plugin_package_unsafe", {}},
      {"absolute", {{"/etc/x", "x"}}, std::nullopt, false, "plugin_package_unsafe", {}},
      {"a drive", {{"C:\\x", "x"}}, std::nullopt, false, "plugin_package_unsafe", {}},
      {"the same file twice", {{"a/x.md", "1"}, {"a\\x.md", "2"}}, std::nullopt, false,
       "plugin_package_unsafe", {}},
      {".git is skipped", {{"r/.git/config", "c"}, {"r/x.md", "x"}}, std::nullopt, false, "ok",
       {"x.md"}},
      {"only .git content", {{"r/.git/config", "c"}, {"r/.git/HEAD", "h"}}, std::nullopt, false,
       "plugin_package_not_found", {}},
      {"only folders", {{"a/", ""}, {"a/b/", ""}}, std::nullopt, false,
       "plugin_package_not_found", {}},
      {"empty", {}, std::nullopt, false, "plugin_package_not_found", {}},
  };
  for (const Case& c : cases) {
    const std::string verdict = extract(archive(c.members), c.subfolder, c.always_strip);
    EXPECT_EQ(verdict, c.verdict) << c.name;
    if (verdict == "ok") {
      EXPECT_EQ(written(), c.files) << c.name;
    }
  }
  testing::write_file(temp_path() / "not.zip", "PK but not a zip");
  EXPECT_EQ(extract(temp_path() / "not.zip"), "plugin_package_not_recognized");
}

TEST_F(PackageArchiveTest, LinksFromTheZipProgramAreRefused) {
  const fs::path src = temp_path() / "src";
  testing::write_file(src / "pkg" / "a.md", "a");
  fs::create_symlink("/etc/passwd", src / "pkg" / "link");
  const fs::path file = temp_path() / "links.zip";
  const std::string command =
      fmt::format("cd '{}' && zip -q -y -r '{}' pkg", src.string(), file.string());
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(extract(file), "plugin_package_unsafe");
  EXPECT_FALSE(fs::is_symlink(out_ / "link"));
}

TEST_F(PackageArchiveTest, CountSizeAndCompressionLimits) {
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 5000; ++i) many.push_back({fmt::format("f/{}.md", i), "x"});
  EXPECT_EQ(extract(archive(many)), "ok");
  EXPECT_EQ(written().size(), 5000u);
  many.push_back({"f/one-more.md", "x"});
  EXPECT_EQ(extract(archive(many)), "plugin_package_too_large");

  // Two MiB of one byte deflate far below a hundredth of their size; one MiB is not checked.
  EXPECT_EQ(extract(archive({{"bomb.bin", std::string(2 * 1048576, 'a')}})),
            "plugin_package_unsafe");
  EXPECT_EQ(extract(archive({{"fine.bin", std::string(1048576, 'a')}})), "ok");

  // A member that claims more than the whole allowance is refused before it is read.
  std::string claims = zip_bytes({{"small.md", "x"}, {"big.bin", std::string(4096, 'b')}});
  ASSERT_TRUE(set_declared_size(claims, "big.bin", 134217729u - 1u));
  testing::write_file(temp_path() / "claims.zip", claims);
  EXPECT_EQ(extract(temp_path() / "claims.zip"), "plugin_package_too_large");
}

}  // namespace
}  // namespace nuvra::domain::plugins
