// The sandbox preferences file: what loads as the defaults, the host rules, the validation
// messages, the written bytes, the settings change, the allow-list digest and two writers at
// once.
#include "domain/sandbox/settings.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::sandbox {
namespace {

namespace fs = std::filesystem;
using nuvra::testing::read_file;
using nuvra::testing::write_file;

// Every case goes through a real file below the test's temporary folder, so reading and parsing
// are exercised together. load_text replaces the whole file before it reads, so nothing from an
// earlier case in the same test carries over.
class SandboxSettingsTest : public nuvra::testing::TestEnvironment {
 protected:
  fs::path file() const { return temp_path() / "state" / "sandbox-settings.json"; }
  SandboxSettings load_text(std::string_view text) {
    write_file(file(), text);
    return read_sandbox_settings(file());
  }
};

// Just the keys whose record fields are neither defaulted nor optional. Both "none" and 10 differ
// from the defaults, so a successful load can be told apart from the fallback.
constexpr std::string_view kMinimal =
    R"({"schemaVersion":1,"defaultNetwork":"none","maxCommandMinutes":10})";

TEST_F(SandboxSettingsTest, BrokenOrInvalidFilesLoadAsTheDefaults) {
  const SandboxSettings defaults;
  EXPECT_EQ(read_sandbox_settings(file()), defaults);  // missing
  // Apart from the empty and cut-off texts, each case carries "none", which is not the default
  // network, so keeping even the good part of a broken file would fail the comparison.
  // "Example.com" is refused because the file must hold hosts already normalized, and 45 minutes
  // and 3 hours because they lie outside the permitted values.
  const char* cases[] = {
      "",
      "{",
      R"({"schemaVersion":1,"defaultNetwork":"none"})",
      R"({"schemaVersion":1,"defaultNetwork":"none","maxCommandMinutes":45})",
      R"({"schemaVersion":1,"defaultNetwork":"open","maxCommandMinutes":10})",
      R"({"schemaVersion":1,"defaultNetwork":"none","maxCommandMinutes":10,"userHosts":["Example.com"]})",
      R"({"schemaVersion":1,"defaultNetwork":"none","maxCommandMinutes":10,"storageRoot":"relative/x"})",
      R"({"schemaVersion":1,"defaultNetwork":"none","maxCommandMinutes":10,"desktopMaxHours":3})",
      R"({"schemaVersion":1,"defaultNetwork":"none","maxCommandMinutes":10,"keepToolCache":"yes"})",
      R"({"schemaVersion":1,"defaultNetwork":"none","maxCommandMinutes":10,"desktopResolution":"4k"})",
  };
  for (const char* text : cases) EXPECT_EQ(load_text(text), defaults) << text;

  // The counterpart to the loop: a reader that returned the defaults for everything would pass all
  // the cases above but not this one.
  const SandboxSettings minimal = load_text(kMinimal);
  EXPECT_EQ(minimal.default_network, SandboxNetwork::kNone);
  EXPECT_EQ(minimal.max_command_minutes, 10u);
  EXPECT_TRUE(minimal.keep_tool_cache);
  EXPECT_EQ(minimal.desktop_idle_minutes, 30u);
  // Unknown keys are ignored; the schema version read is not kept.
  const SandboxSettings odd = load_text(
      R"({"schemaVersion":7,"defaultNetwork":"none","maxCommandMinutes":10,"future":[1]})");
  EXPECT_EQ(odd.schema_version, 1u);
  // The default schema version is 1 too, so only this value shows that the file was really read
  // and not replaced by the defaults.
  EXPECT_EQ(odd.default_network, SandboxNetwork::kNone);
}

TEST_F(SandboxSettingsTest, TheOlderSingleStorageFolderFoldsIntoTheList) {
  // The text stops after a comma, so each case appends its own folder keys and the closing brace.
  const std::string head =
      R"({"schemaVersion":1,"defaultNetwork":"allowlist","maxCommandMinutes":60,)";
  // "/b" is already in the list, so folding it in must not add it a second time.
  auto both = load_text(head + R"("previousStorageRoots":["/a","/b"],"previousStorageRoot":"/b"})");
  EXPECT_EQ(both.previous_storage_roots, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_FALSE(both.previous_storage_root);
  auto single = load_text(head + R"("previousStorageRoot":"/old"})");
  EXPECT_EQ(single.previous_storage_roots, (std::vector<std::string>{"/old"}));
  ASSERT_TRUE(write_sandbox_settings(file(), single).has_value());
  // The closing quote belongs to the search text. Without it the search would also match
  // "previousStorageRoots", which is expected in the file.
  EXPECT_EQ(read_file(file()).find("previousStorageRoot\""), std::string::npos);
  EXPECT_EQ(read_sandbox_settings(file()).previous_storage_roots, single.previous_storage_roots);
  // A relative older folder must not reach the list. The other values in the head equal the
  // defaults, so the list is the only thing to check here.
  auto relative = load_text(head + R"("previousStorageRoot":"old"})");
  EXPECT_TRUE(relative.previous_storage_roots.empty());
}

TEST(SandboxHostRules, NormalizedInvalidAndPrivateHosts) {
  const std::string label64(64, 'a');
  // Three labels of 63 bytes with their dots make 192 bytes. Adding 57 and the 4 of ".com" gives
  // 253, the longest name accepted, and adding 58 gives 254. The fourth label stays below 63
  // bytes, so total length alone decides between the two.
  const std::string three_labels =
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + ".";
  const std::string name253 = three_labels + std::string(57, 'd') + ".com";
  const std::string name254 = three_labels + std::string(58, 'd') + ".com";
  // `expected` holds either the normalized host or the error code. The two cannot be confused,
  // since the codes contain "_", which no valid host may. Plain "localhost" is invalid and not
  // private because the single-label rule is applied first, while "my.localhost" gets as far as
  // the reserved names. "notlocal.com" and "maintest.com" guard against matching a reserved name
  // as a mere piece of text within a label.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"  Registry.Example.COM.. ", "registry.example.com"},
      {"a-b.example.org", "a-b.example.org"},
      {"localhost", "sandbox_host_invalid"},
      {"example", "sandbox_host_invalid"},
      {"192.168.1.1", "sandbox_host_invalid"},
      {"::1", "sandbox_host_invalid"},
      {"-a.example.com", "sandbox_host_invalid"},
      {"a-.example.com", "sandbox_host_invalid"},
      {"a_b.example.com", "sandbox_host_invalid"},
      {label64 + ".com", "sandbox_host_invalid"},
      {std::string(63, 'a') + ".com", std::string(63, 'a') + ".com"},
      {name254, "sandbox_host_invalid"},
      {name253, name253},
      {"example.123", "sandbox_host_invalid"},
      {"a..b.com", "sandbox_host_invalid"},
      {"", "sandbox_host_invalid"},
      {"home.arpa", "sandbox_host_private"},
      {"printer.home.arpa", "sandbox_host_private"},
      {"nas.local", "sandbox_host_private"},
      {"x.lan", "sandbox_host_private"},
      {"svc.internal", "sandbox_host_private"},
      {"a.test", "sandbox_host_private"},
      {"a.invalid", "sandbox_host_private"},
      {"my.localhost", "sandbox_host_private"},
      {"notlocal.com", "notlocal.com"},
      {"maintest.com", "maintest.com"},
  };
  for (const auto& c : cases) {
    auto got = normalize_user_host(c.text);
    // The error is a string_view, so it is turned into a string to give both branches one type.
    EXPECT_EQ(got ? *got : std::string(got.error()), c.expected) << c.text;
  }
  // A single label is refused by the user-host rules only, so the basic check lets "localhost"
  // through. An IP address already fails the basic check.
  EXPECT_EQ(validate_allowlist_host("localhost"), "localhost");
  EXPECT_EQ(validate_allowlist_host("10.0.0.1"), std::nullopt);
}

TEST(SandboxSettingsValidation, FirstFailingCheckWins) {
  // Applies one edit to otherwise default settings and returns the message, or "ok" when there is
  // none. As the defaults pass, a failure below can only come from the edit.
  const auto with = [](auto edit) {
    SandboxSettings s;
    edit(s);
    return validate_sandbox_settings(s).value_or("ok");
  };
  EXPECT_EQ(with([](SandboxSettings&) {}), "ok");
  // Two fields are wrong here and only the command minutes are reported, which pins the order of
  // the checks.
  EXPECT_EQ(with([](SandboxSettings& s) {
              s.max_command_minutes = 45;
              s.desktop_max_hours = 3;
            }),
            "[sandbox_settings_invalid] maxCommandMinutes must be one of [10, 30, 60].");
  const std::string desktop =
      "[sandbox_settings_invalid] desktopIdleMinutes must be one of [15, 30, 60, 120] and "
      "desktopMaxHours one of [2, 4, 8, 12].";
  EXPECT_EQ(with([](SandboxSettings& s) { s.desktop_idle_minutes = 20; }), desktop);
  EXPECT_EQ(with([](SandboxSettings& s) { s.desktop_max_hours = 24; }), desktop);
  // Builds distinct hosts that are already normalized, h0.example.com, h1.example.com and so on,
  // so that their number is the only thing that can be refused.
  const auto hosts = [](std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("h" + std::to_string(i) + ".example.com");
    return out;
  };
  EXPECT_EQ(with([&](SandboxSettings& s) { s.user_hosts = hosts(50); }), "ok");
  EXPECT_EQ(with([&](SandboxSettings& s) { s.user_hosts = hosts(51); }),
            "[sandbox_hosts_too_many] At most 50 hosts can be added.");
  // Validation compares hosts but does not repair them, and the message quotes the host as given.
  // Its leading space is why two spaces follow the bracket.
  EXPECT_EQ(with([](SandboxSettings& s) { s.user_hosts = {"ok.example.com", " Bad.com"}; }),
            "[sandbox_settings_invalid]  Bad.com is not a normalized host.");
  const std::string absolute = "[sandbox_settings_invalid] storage folders must be absolute.";
  EXPECT_EQ(with([](SandboxSettings& s) { s.storage_root = "x"; }), absolute);
  EXPECT_EQ(with([](SandboxSettings& s) { s.previous_storage_roots = {"/a", "b"}; }), absolute);
  // An optional that holds an empty string still holds a value, so it is checked, and an empty
  // path is not absolute.
  EXPECT_EQ(with([](SandboxSettings& s) { s.previous_storage_root = ""; }), absolute);
}

TEST_F(SandboxSettingsTest, TheWrittenFormIsPrettyInTheFixedOrder) {
  SandboxSettings s;
  // The version 9 here and the older folder "/older" below must both be missing from the output:
  // the writer puts in version 1, drops the single folder and does not fold it into the list.
  s.schema_version = 9;
  s.user_hosts = {"a.example.com"};
  s.desktop_resolution = DesktopResolution::k720p;
  s.storage_root = "/vm";
  s.previous_storage_roots = {"/old"};
  s.previous_storage_root = "/older";
  ASSERT_TRUE(write_sandbox_settings(file(), s).has_value());
  // The comparison covers every byte, so the key order, the indentation and the missing final
  // newline are all part of the expected form.
  EXPECT_EQ(read_file(file()), R"({
  "schemaVersion": 1,
  "defaultNetwork": "allowlist",
  "maxCommandMinutes": 60,
  "userHosts": [
    "a.example.com"
  ],
  "keepToolCache": true,
  "desktopIdleMinutes": 30,
  "desktopMaxHours": 8,
  "desktopResolution": "720p",
  "storageRoot": "/vm",
  "previousStorageRoots": [
    "/old"
  ]
})");
  ASSERT_TRUE(write_sandbox_settings(file(), SandboxSettings{}).has_value());
  // Unset storage folders leave their keys out altogether, whereas an empty host list is still
  // written as [].
  EXPECT_EQ(read_file(file()), R"({
  "schemaVersion": 1,
  "defaultNetwork": "allowlist",
  "maxCommandMinutes": 60,
  "userHosts": [],
  "keepToolCache": true,
  "desktopIdleMinutes": 30,
  "desktopMaxHours": 8,
  "desktopResolution": "1080p"
})");
  // An invalid change writes nothing; the folder holds no temporary file afterwards.
  SandboxSettings bad;
  bad.max_command_minutes = 5;
  EXPECT_FALSE(write_sandbox_settings(file(), bad).has_value());
  EXPECT_EQ(nuvra::testing::names_in(file().parent_path()),
            (std::set<std::string>{"sandbox-settings.json"}));
  // A bare file name has no parent folder to write into. The settings themselves are valid, so the
  // error comes from the path.
  EXPECT_EQ(write_sandbox_settings("sandbox-settings.json", SandboxSettings{}).error().text(),
            "[sandbox_settings_write_failed] no state directory");
  // A regular file stands where the folder would have to be, so the write cannot succeed. Only the
  // code is compared, not the detail that follows it.
  write_file(temp_path() / "blocker", "");
  EXPECT_TRUE(write_sandbox_settings(temp_path() / "blocker" / "s.json", SandboxSettings{})
                  .error()
                  .text()
                  .starts_with("[sandbox_settings_write_failed] "));
}

TEST_F(SandboxSettingsTest, TheChangeNormalizesHostsAndKeepsStorageFolders) {
  write_file(file(), R"({"schemaVersion":1,"defaultNetwork":"allowlist","maxCommandMinutes":60,
    "storageRoot":"/vm","previousStorageRoots":["/old"]})");
  SandboxSettings change;
  change.default_network = SandboxNetwork::kNone;
  // Three of the four spellings normalize to mirror.example.com. One copy remains, at the place of
  // its first appearance, ahead of b.example.com.
  change.user_hosts = {" Mirror.Example.com ", "mirror.example.com.", "b.example.com",
                       "MIRROR.example.com"};
  // These folders differ from the stored ones on purpose: the change must ignore them and keep
  // "/vm" and "/old".
  change.storage_root = "/elsewhere";
  change.previous_storage_roots = {};
  auto stored = update_sandbox_settings(file(), change);
  ASSERT_TRUE(stored.has_value()) << stored.error().text();
  EXPECT_EQ(stored->user_hosts, (std::vector<std::string>{"mirror.example.com", "b.example.com"}));
  EXPECT_EQ(stored->storage_root, "/vm");
  EXPECT_EQ(stored->previous_storage_roots, (std::vector<std::string>{"/old"}));
  EXPECT_EQ(stored->default_network, SandboxNetwork::kNone);
  EXPECT_EQ(read_sandbox_settings(file()), *stored);

  // Each change from here on is refused, and the comparison at the end shows that none of them
  // touched the file.
  const std::string before = read_file(file());
  // One bad host refuses the whole change although the other is fine, and the message names it
  // without its surrounding spaces.
  change.user_hosts = {"ok.example.com", "  nas.local  "};
  EXPECT_EQ(update_sandbox_settings(file(), change).error().text(),
            "[sandbox_host_private] nas.local");
  change.user_hosts = {"single"};
  EXPECT_EQ(update_sandbox_settings(file(), change).error().text(),
            "[sandbox_host_invalid] single");
  // The bad host is removed first, otherwise its error could hide the one about the minutes.
  change.user_hosts = {};
  change.max_command_minutes = 15;
  EXPECT_EQ(update_sandbox_settings(file(), change).error().text(),
            "[sandbox_settings_invalid] maxCommandMinutes must be one of [10, 30, 60].");
  EXPECT_EQ(read_file(file()), before);
}

TEST(SandboxAllowlist, TheShippedDocumentAndTheDigest) {
  // Parsed as plain JSON because the BundledAllowlist record skips "schemaVersion" and "port",
  // which would leave them unchecked.
  const auto doc = boost::json::parse(shipped_allowlist_document()).as_object();
  EXPECT_EQ(doc.size(), 4u);
  EXPECT_EQ(doc.at("schemaVersion"), 1);
  EXPECT_EQ(doc.at("port"), 443);
  const auto& hosts = doc.at("hosts").as_array();
  EXPECT_EQ(hosts.size(), 15u);
  for (const auto& h : hosts) {
    const std::string host(h.as_string());
    // Getting the same text back means that each shipped host is already in normalized form.
    EXPECT_EQ(validate_allowlist_host(host), host);
  }
  EXPECT_TRUE(doc.at("subdomainSuffixes").as_array().empty());

  const std::string empty = egress_allowlist_digest({});
  // "sha256:" takes 7 characters and the hex digits 64, which makes 71.
  EXPECT_EQ(empty.size(), 71u);
  EXPECT_TRUE(empty.starts_with("sha256:"));
  // A user host that is already shipped leaves the digest unchanged, and so do the order and
  // repetition of hosts in the next check. Only the effective set of hosts counts.
  EXPECT_EQ(egress_allowlist_digest({"github.com"}), empty);
  EXPECT_EQ(egress_allowlist_digest({"b.example.com", "a.example.com"}),
            egress_allowlist_digest({"a.example.com", "b.example.com", "a.example.com"}));
  EXPECT_NE(egress_allowlist_digest({"a.example.com"}), empty);
}

TEST(SandboxAllowlist, TheRecordOfAnAllowListDocument) {
  const BundledAllowlist& shipped = shipped_allowlist();
  EXPECT_EQ(shipped.hosts.size(), 15u);
  EXPECT_TRUE(shipped.subdomain_suffixes.empty());
  EXPECT_EQ(shipped.hosts.front(), "registry.npmjs.org");

  // The second text is the record written back as JSON or, after a "!", the error. A record also
  // reads from an array, with its elements taken in field order, so [["a.example"],[]] fills hosts
  // and then the suffixes.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"schemaVersion":1,"port":443,"hosts":["a.example"],"subdomainSuffixes":["b"]})",
       R"({"hosts":["a.example"],"subdomainSuffixes":["b"]})"},
      {R"([["a.example"],[]])", R"({"hosts":["a.example"],"subdomainSuffixes":[]})"},
      {R"({"hosts":[]})", "!missing field `subdomainSuffixes`"},
      {R"({"subdomainSuffixes":[]})", "!missing field `hosts`"},
      {R"([[]])", "!invalid length 1, expected struct BundledAllowlist with 2 elements"},
      {R"({"hosts":null,"subdomainSuffixes":[]})", "!invalid type: null, expected a sequence"},
  };
  for (const auto& [in, out] : cases) {
    auto read = from_json_value<BundledAllowlist>(boost::json::parse(in));
    const std::string got = read ? to_json_text(*read) : "!" + read.error().text();
    EXPECT_EQ(got, out) << in;
  }
}

// Two writers at once: every read finds a whole file holding one of the two.
TEST_F(SandboxSettingsTest, ConcurrentWritersNeverLeaveAHalfFile) {
  SandboxSettings first;
  first.user_hosts = {"first.example.com"};
  SandboxSettings second;
  second.user_hosts = {"second.example.com"};
  second.max_command_minutes = 10;
  // The file has to exist before the reader starts, or its first reads could find nothing and
  // count as failures.
  ASSERT_TRUE(write_sandbox_settings(file(), first).has_value());
  const std::string a = sandbox_settings_text(first);
  const std::string b = sandbox_settings_text(second);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  // Reads without pause while the writers run. A mixed or shortened text equals neither complete
  // form and is counted.
  std::thread reader([&] {
    while (!stop) {
      const std::string text = read_file(file());
      if (text != a && text != b) ++failures;
    }
  });
  // Each round starts both writers together and waits for both, so their writes to the same path
  // can overlap in each of the 50 rounds.
  for (int round = 0; round < 50; ++round) {
    std::thread one([&] { EXPECT_TRUE(write_sandbox_settings(file(), first).has_value()); });
    std::thread two([&] { EXPECT_TRUE(write_sandbox_settings(file(), second).has_value()); });
    one.join();
    two.join();
  }
  // Must be set before the join, since the reader loops until it sees the flag.
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(nuvra::testing::names_in(file().parent_path()),
            (std::set<std::string>{"sandbox-settings.json"}));
}

}  // namespace
}  // namespace nuvra::sandbox
