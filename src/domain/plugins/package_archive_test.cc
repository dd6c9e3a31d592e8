// Package archives: the public address table, commit texts, and extraction of real zip archives
// (built with libzip and with the zip program) under the entry rules and limits.
#include "domain/plugins/package_archive.h"

#include <zip.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "domain/plugins/package_test_zip.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "testing/tls_server.h"
#include "utils/http_client/http_client.h"

namespace nuvra::domain::plugins {
namespace {

namespace fs = std::filesystem;

// Tests package archives in three groups: pure checks of addresses and commit texts, extraction of
// zip files built on the spot, and fetches from a fake TLS server on loopback. The fixtures turn
// each result into "ok", a commit or the bare error code, so that one comparison covers success
// and failure. In the fetch tests the injected resolver supplies the addresses to be judged, while
// a connect override leads the real HTTP client to the fake server.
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
      // Only 0.0.0.0 itself of its block is refused; the neighbours of refused ranges pass.
      {"0.1.2.3", true},          {"172.15.255.255", true},  {"100.63.255.255", true},
      {"::ffff:10.1.2.3", false},
  };
  for (const auto& [address, expected] : cases) {
    EXPECT_EQ(is_public_ip_address(address), expected) << address;
  }
}

TEST(PackageAddressTest, CommitTexts) {
  EXPECT_TRUE(is_full_commit_sha(std::string(40, 'a')));
  // Digits and both letter cases mix here, 16 + 6 + 16 + 2 = 40 characters.
  EXPECT_TRUE(is_full_commit_sha("0123456789abcdefABCDEF0123456789abcdef01"));
  EXPECT_FALSE(is_full_commit_sha(std::string(39, 'a')));
  EXPECT_FALSE(is_full_commit_sha(std::string(41, 'a')));
  EXPECT_FALSE(is_full_commit_sha(std::string(39, 'a') + "g"));
  // A trailing newline makes 41 characters. This is why the commit lookup trims the reply before
  // checking it.
  EXPECT_FALSE(is_full_commit_sha(std::string(40, 'a') + "\n"));
}

class PackageArchiveTest : public testing::TestEnvironment {
 protected:
  fs::path archive(const std::vector<std::pair<std::string, std::string>>& members) {
    // The counter moves on with each archive, and extract() uses the same number for its output
    // folder. In extract(archive(...)) the argument is built first, so each new archive gets a
    // fresh folder and no file left by an earlier case can collide.
    const fs::path file = temp_path() / fmt::format("a{}.zip", ++n_);
    // libzip writes nothing for an archive without members: the bare end record stands in.
    testing::write_file(file, members.empty() ? std::string("PK\x05\x06", 4) + std::string(18, '\0')
                                              : zip_bytes(members));
    return file;
  }
  std::string extract(const fs::path& file, std::optional<std::string> subfolder = std::nullopt,
                      bool always_strip = false) {
    // A file not made by archive() reuses the current number, so its output folder may be the one
    // of the previous archive.
    out_ = temp_path() / fmt::format("out{}", n_);
    Status done = extract_package_archive(file, out_, subfolder, always_strip);
    return done ? "ok" : done.error().text();
  }
  // Every file below the output folder, relative, "/"-joined.
  std::set<std::string> written() const {
    std::set<std::string> out;
    // The iterator throws when the folder does not exist, so call this only after an extraction
    // that got as far as creating it. Folders are left out of the set, so empty ones go unnoticed.
    for (const auto& e : fs::recursive_directory_iterator(out_)) {
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), out_).generic_string());
    }
    return out;
  }
  int n_ = 0;
  fs::path out_;
};

TEST_F(PackageArchiveTest, EntryRulesAndTopFolders) {
  // verdict is "ok" or the expected error code, and files is compared only for "ok".
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> members;
    std::optional<std::string> subfolder;
    bool always_strip;
    std::string verdict;
    std::set<std::string> files;
  };
  // The ".." cases differ in when the name breaks out. "../evil" fails as it stands. "top/../b"
  // resolves to b as a whole but leaves "../b" once its first component is stripped.
  // "top/sub/../../b" loses top and sub, and "../../b" is left. In the duplicate case the
  // backslash name has no "/", so no top folder is stripped and both entries resolve to a/x.md.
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
    // A refused archive may have written some entries already or never made the folder, so its
    // output is not compared.
    if (verdict == "ok") {
      EXPECT_EQ(written(), c.files) << c.name;
    }
  }
  // The text begins like a zip but has no end record, so opening it fails before any output folder
  // is made.
  testing::write_file(temp_path() / "not.zip", "PK but not a zip");
  EXPECT_EQ(extract(temp_path() / "not.zip"), "plugin_package_not_recognized");
}

TEST_F(PackageArchiveTest, LinksFromTheZipProgramAreRefused) {
  const fs::path src = temp_path() / "src";
  testing::write_file(src / "pkg" / "a.md", "a");
  // The link is only stored, never followed, so its target does not matter to the test.
  fs::create_symlink("/etc/passwd", src / "pkg" / "link");
  const fs::path file = temp_path() / "links.zip";
  // The option -y stores a link as a link, where zip would otherwise pack the content it points
  // to. Changing into the source folder first makes the entry names start with "pkg/".
  const std::string command =
      fmt::format("cd '{}' && zip -q -y -r '{}' pkg", src.string(), file.string());
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(extract(file), "plugin_package_unsafe");
  // The shared folder "pkg" is stripped, so an extracted link would appear directly below the
  // output folder.
  EXPECT_FALSE(fs::is_symlink(out_ / "link"));
}

TEST_F(PackageArchiveTest, CountSizeAndCompressionLimits) {
  std::vector<std::pair<std::string, std::string>> many;
  // All names share the folder f, which is stripped, so the files land directly in the output
  // folder. The count reaches the limit of 5000 exactly, and the entry added next is the first one
  // over it.
  for (int i = 0; i < 5000; ++i) many.push_back({fmt::format("f/{}.md", i), "x"});
  EXPECT_EQ(extract(archive(many)), "ok");
  EXPECT_EQ(written().size(), 5000u);
  many.push_back({"f/one-more.md", "x"});
  EXPECT_EQ(extract(archive(many)), "plugin_package_too_large");

  // Two MiB of one byte deflate far below a hundredth of their size; one MiB is not checked.
  EXPECT_EQ(extract(archive({{"bomb.bin", std::string(2 * 1048576, 'a')}})),
            "plugin_package_unsafe");
  // The ratio check applies only above 1048576 bytes, so this equally compressible entry of
  // exactly that size passes.
  EXPECT_EQ(extract(archive({{"fine.bin", std::string(1048576, 'a')}})), "ok");

  // A member that claims more than the whole allowance is refused before it is read.
  std::string claims = zip_bytes({{"small.md", "x"}, {"big.bin", std::string(4096, 'b')}});
  // The claimed size is 134217728, exactly the total allowed, so it goes over only because
  // small.md has already used one byte: 1 + 134217728. The order of the members matters. With
  // big.bin first the total would fit, and the compression check would answer with another code.
  ASSERT_TRUE(set_declared_size(claims, "big.bin", 134217729u - 1u));
  testing::write_file(temp_path() / "claims.zip", claims);
  EXPECT_EQ(extract(temp_path() / "claims.zip"), "plugin_package_too_large");
}

// A fake GitHub over TLS on loopback, reached behind a public-looking address: the shipped
// address check runs on what the injected resolver answers.
class PackageFetchTest : public testing::TestEnvironment {
 protected:
  // The server certificate, the API root, the connect override and the download links all use this
  // name and must agree, or the client would not reach the server or accept its certificate.
  static constexpr std::string_view kHost = "github.fake.test";
  void SetUp() override {
    TestEnvironment::SetUp();
    utils::http_client::use_ca_bundle_for_testing(server_.certificate_file().string());
    // The path ends in "/" on purpose, so the lookup has to drop the empty last segment before it
    // adds its own.
    network_.github_api_root = fmt::format("https://{}/api/", kHost);
    // Sends connections for the fake host on port 443 to the server's real loopback port. The
    // public-looking address from the resolver is checked but never dialled.
    network_.connect_to = {fmt::format("{}:443:127.0.0.1:{}", kHost, server_.port())};
    // Reads addresses_ at the time of the call, so a test can change the answer after SetUp. Each
    // question is recorded in asked_.
    network_.resolve = [this](const std::string& host, std::uint16_t port)
        -> Result<std::vector<std::string>> {
      asked_.push_back(fmt::format("{}:{}", host, port));
      return addresses_;
    };
  }
  void TearDown() override { utils::http_client::use_ca_bundle_for_testing(""); }
  static std::string answer(int status, std::string_view body, bool with_length = true) {
    // Without a Content-Length the closing of the connection marks the end of the body, so the
    // client cannot know the size beforehand.
    return fmt::format("HTTP/1.1 {} X\r\n{}Connection: close\r\n\r\n{}", status,
                       with_length ? fmt::format("Content-Length: {}\r\n", body.size()) : "",
                       body);
  }
  std::string commit(std::string_view reference) {
    auto r = resolve_github_commit(network_, "acme", "tools", reference);
    return r ? *r : r.error().text();
  }
  std::string download(std::string_view path, const fs::path& to) {
    Status s = download_package_archive(network_, fmt::format("https://{}{}", kHost, path), to);
    return s ? "ok" : s.error().text();
  }
  testing::TlsServer server_{std::string(kHost)};
  PackageNetwork network_;
  std::vector<std::string> addresses_{"93.184.216.34"};
  std::vector<std::string> asked_;
};

TEST_F(PackageFetchTest, CommitLookup) {
  const std::string sha = "0123456789abcdef0123456789abcdef01234567";
  // The route holds the encoded slash, so a reference sent as two path segments would not match
  // it. The newline after the commit shows that the reply is trimmed.
  server_.set_answer_for("/api/repos/acme/tools/commits/feature%2Fx", answer(200, sha + "\n"));
  server_.set_answer_for("/api/repos/acme/tools/commits/v1.0", answer(200, sha));
  server_.set_answer_for("/api/repos/acme/tools/commits/gone", answer(404, "{}"));
  server_.set_answer_for("/api/repos/acme/tools/commits/bad", answer(422, "{}"));
  // A successful status is not enough: three characters are no full commit, so the lookup fails.
  server_.set_answer_for("/api/repos/acme/tools/commits/short", answer(200, "abc"));
  // A 302 is outside 200 to 299 and counts as a failed download; the lookup does not go on to the
  // other host.
  server_.set_answer_for("/api/repos/acme/tools/commits/moved",
                         "HTTP/1.1 302 Found\r\nLocation: https://elsewhere.test/\r\n"
                         "Content-Length: 0\r\nConnection: close\r\n\r\n");
  server_.set_answer_for("/api/repos/acme/tools/commits/broken", answer(500, "x"));
  EXPECT_EQ(commit("feature/x"), sha);
  EXPECT_EQ(commit("v1.0"), sha);
  EXPECT_EQ(commit("gone"), "plugin_package_not_found");
  EXPECT_EQ(commit("bad"), "plugin_package_not_found");
  EXPECT_EQ(commit("short"), "plugin_package_download_failed");
  EXPECT_EQ(commit("moved"), "plugin_package_download_failed");
  EXPECT_EQ(commit("broken"), "plugin_package_download_failed");
  // Relies on "feature/x" having been the first lookup above, so new lookups belong after it.
  const std::string first = server_.requests().front();
  EXPECT_TRUE(first.starts_with("GET /api/repos/acme/tools/commits/feature%2Fx HTTP/1.1")) << first;
  EXPECT_NE(first.find("Accept: application/vnd.github.sha\r\n"), std::string::npos);
  EXPECT_NE(first.find("User-Agent: Nuvra\r\n"), std::string::npos);
  // The API root names no port, so the resolver is asked for the https default.
  EXPECT_EQ(asked_.front(), fmt::format("{}:443", kHost));
}

TEST_F(PackageFetchTest, NonPublicAddressesAreNeverAsked) {
  for (const std::vector<std::string>& addresses :
       std::vector<std::vector<std::string>>{{"127.0.0.1"},
                                             {"10.1.2.3"},
                                             {"169.254.169.254"},
                                             {"::1"},
                                             {"::ffff:192.168.1.1"},
                                             {"93.184.216.34", "192.168.0.2"},
                                             {}}) {
    // The mixed set shows that one private address spoils a public one, and the empty set that a
    // host without addresses is refused with the same code.
    addresses_ = addresses;
    EXPECT_EQ(commit("main"), "plugin_package_link_invalid") << addresses.size();
    EXPECT_EQ(download("/a.zip", temp_path() / "never.zip"), "plugin_package_link_invalid");
  }
  // The refusal comes before any connection, so the server must have answered nothing.
  EXPECT_EQ(server_.answered(), 0u);
  EXPECT_FALSE(fs::exists(temp_path() / "never.zip"));
  // The program's own resolver is what the shipped client asks: loopback stays refused.
  EXPECT_EQ(download_package_archive(system_package_network(), "https://127.0.0.1/a.zip",
                                     temp_path() / "never.zip")
                .error()
                .text(),
            "plugin_package_link_invalid");
  // Relies on the system resolving localhost to loopback addresses. The name itself is not on any
  // list.
  EXPECT_EQ(download_package_archive(system_package_network(), "https://localhost/a.zip",
                                     temp_path() / "never.zip")
                .error()
                .text(),
            "plugin_package_link_invalid");
  // Only https is accepted for archives, and the scheme is tested before the resolver is asked.
  EXPECT_EQ(download_package_archive(network_, "http://x/a.zip", temp_path() / "n.zip").error().text(),
            "plugin_package_link_invalid");
}

TEST_F(PackageFetchTest, ArchiveDownloads) {
  const std::string body = zip_bytes({{"r/manifest.json", std::string(kManifest)}});
  server_.set_answer_for("/ok.zip", answer(200, body));
  server_.set_answer_for("/gone.zip", answer(404, ""));
  // The announced 68157440 bytes exceed the limit of 67108864. No body is sent, so the refusal has
  // to come from the header alone.
  server_.set_answer_for("/huge.zip",
                         "HTTP/1.1 200 OK\r\nContent-Length: 68157440\r\nConnection: "
                         "close\r\n\r\n");
  // One byte over the limit and no announced length, so only the counting in the read loop can
  // catch it.
  server_.set_answer_for("/stream.zip", answer(200, std::string(kPackageArchiveLimit + 1, 'z'),
                                               /*with_length=*/false));
  EXPECT_EQ(download("/ok.zip", temp_path() / "ok.zip"), "ok");
  EXPECT_EQ(testing::read_file(temp_path() / "ok.zip"), body);
  EXPECT_NE(server_.requests().back().find("Accept-Encoding: identity\r\n"), std::string::npos);
  // The same link now fails only because the destination exists: a download creates its file and
  // does not replace one.
  EXPECT_EQ(download("/ok.zip", temp_path() / "ok.zip"), "plugin_package_download_failed")
      << "the file exists already";
  EXPECT_EQ(download("/gone.zip", temp_path() / "gone.zip"), "plugin_package_not_found");
  EXPECT_EQ(download("/huge.zip", temp_path() / "huge.zip"), "plugin_package_too_large");
  // The announced length is checked before the file is created, so nothing is left behind.
  EXPECT_FALSE(fs::exists(temp_path() / "huge.zip"));
  EXPECT_EQ(download("/stream.zip", temp_path() / "stream.zip"), "plugin_package_too_large");
  // Here the limit is passed while writing, so the file exists and may hold the one byte over that
  // proves the overrun.
  EXPECT_LE(fs::file_size(temp_path() / "stream.zip"), kPackageArchiveLimit + 1);
  // Joins both halves: the file just downloaded is a readable archive, and stripping the first
  // component turns r/manifest.json into manifest.json.
  EXPECT_EQ(extract_package_archive(temp_path() / "ok.zip", temp_path() / "pkg", std::nullopt,
                                    true)
                .has_value(),
            true);
  EXPECT_TRUE(fs::exists(temp_path() / "pkg" / "manifest.json"));
}

}  // namespace
}  // namespace nuvra::domain::plugins
