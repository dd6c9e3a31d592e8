// The harness profile scan: profile names, bundles kept inside their folders, patch reading and
// merging, the acceptance of MCP client entries with the secrets they must not carry, and the
// skill roots with their limits and digests.
#include "domain/plugins/dsh_profile_scan.h"

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::domain::plugins {
namespace {

namespace fs = std::filesystem;
using nuvra::testing::write_file;

// Only "_" is folded into "-" before the search, so "--api_key" becomes "--api-key" and matches,
// while "api key" with a space does not. A bare "key" is no secret word, which keeps "--key" out.
// "Passwd" needs its own word because "password" does not contain it.
TEST(SecretOptionNames, SpellingsOfSecretWords) {
  const std::pair<const char*, bool> cases[] = {
      {"--api_key", true}, {"--API-KEY", true}, {"apikey", true},  {"--access_token", true},
      {"Passwd", true},    {"client_secret", true}, {"--port", false}, {"--key", false},
      {"", false},         {"api key", false},
  };
  for (const auto& [name, secret] : cases) EXPECT_EQ(is_secret_option_name(name), secret) << name;
}

// The harness home sits under the environment's temp path, with one profile named "work". Scanning
// tests write something into that profile first, since a profile that is not a folder is refused.
class HarnessScanTest : public nuvra::testing::TestEnvironment {
 protected:
  fs::path home() const { return temp_path() / "dsh"; }
  fs::path profile() const { return home() / "profiles" / "work"; }
  void patch(std::string_view text) { write_file(profile() / "cordis.patch.yml", text); }
  // A refused profile fails the expectation but yields an empty scan, so the caller's own checks
  // still run instead of reading a value that is absent.
  HarnessProfileScan scan() {
    auto result = scan_harness_profile(home(), "work");
    EXPECT_TRUE(result) << result.error().text();
    return result ? *result : HarnessProfileScan{};
  }
  // One MCP client entry with the given config lines (indented by four spaces).
  static std::string mcp(std::string_view id, std::string_view config) {
    // The entry starts at column zero, so several results joined together form one YAML sequence.
    // The config lines must end in a newline, and a line indented by two spaces appended
    // afterwards, such as "  disabled: true", becomes a key of the entry beside config, not a part
    // of config.
    return "- id: " + std::string(id) + "\n  name: \"@deepseek-ai/dsh-mcp-client\"\n  config:\n" +
           std::string(config);
  }
};

TEST_F(HarnessScanTest, NamesThatAreNotOneProfileFolderAreRefused) {
  fs::create_directories(profile());
  // A plain file in the place of a profile has an acceptable name, so its refusal comes from the
  // folder check and not from the name rules.
  write_file(home() / "profiles" / "file", "x");
  for (const char* name : {"", ".work", "a/b", "a\\b", "file", "absent"}) {
    auto result = scan_harness_profile(home(), name);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().text(), "plugin_import_plan_invalid_package") << name;
  }
  // The same home with a proper name succeeds, which ties the refusals above to the names.
  EXPECT_TRUE(scan_harness_profile(home(), "work"));
}

// Six levels of ten aliases each: a few hundred bytes that unfold into a million nodes.
std::string alias_bomb() {
  // Each line defines its anchor before the next one refers to it. The first list counts 11 nodes
  // unfolded (itself and ten items), and each further level is one plus ten times the one before:
  // 111, 1111, up to 1,111,111 at level 5.
  std::string text = "- &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level < 6; ++level) {
    text += "- &l" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i) text += (i ? ", *l" : "*l") + std::to_string(level - 1);
    text += "]\n";
  }
  return text;
}

TEST_F(HarnessScanTest, PatchEntriesMergeByIdAndUnreadableOnesAreSetAside) {
  // A text that cannot be used as a whole is reported under the caller's subject "p", while one
  // bad item is reported under "entry" and its neighbours are still read. Only the first document
  // counts once content has begun, so "b" after the marker is dropped without a report. Under
  // "insert" the items are read like top-level ones. In a merge, a key the later entry lacks keeps
  // its old value: x stays "first" and only gains disabled. The quoted 'yes' is a string, hence
  // "other".
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> names;  // "<subject>:<name>:<disabled>"
    std::vector<HarnessSkipped> skipped;
  } cases[] = {
      {"blank", "  \n\n", {}, {}},
      {"comment then marker", "# header\n---\n- name: a\n", {"a:a:absent"}, {}},
      {"marker kept after content", "- name: a\n---\n- name: b\n", {"a:a:absent"}, {}},
      {"empty document", "---\n", {}, {}},
      {"not a sequence", "name: a\n", {}, {{"config", "p", "unknown_entry"}}},
      {"bad yaml", "- name: [a\n", {}, {{"config", "p", "config_not_readable"}}},
      {"unknown tag", "- !!js/function name\n", {}, {{"config", "entry", "unknown_entry"}}},
      {"no id or name", "- config: {}\n- name: 3\n", {},
       {{"config", "entry", "unknown_entry"}, {"config", "entry", "unknown_entry"}}},
      {"merge by id", "- id: x\n  name: first\n- id: x\n  disabled: true\n- name: free\n",
       {"x:first:true", "free:free:absent"}, {}},
      {"merged name replaces", "- id: x\n  name: a\n  disabled: true\n- id: x\n  name: b\n  "
       "disabled: false\n",
       {"x:b:false"}, {}},
      {"insert lists", "- insert:\n    - name: a\n    - 7\n", {"a:a:absent"},
       {{"config", "entry", "unknown_entry"}}},
      {"disabled not boolean", "- name: a\n  disabled: 'yes'\n", {"a:a:other"}, {}},
      {"aliases unfolding past a million nodes", alias_bomb(), {},
       {{"config", "p", "config_not_readable"}}},
  };
  for (const Case& c : cases) {
    // Both lists are fresh for each case because the reader appends to them, and an entry left
    // from an earlier case could be merged into by id.
    std::vector<HarnessPatchEntry> entries;
    std::vector<HarnessSkipped> skipped;
    read_patch_entries(c.text, false, "p", entries, skipped);
    std::vector<std::string> names;
    for (const HarnessPatchEntry& e : entries) {
      const char* d = e.disabled == HarnessDisabled::kAbsent  ? "absent"
                      : e.disabled == HarnessDisabled::kTrue  ? "true"
                      : e.disabled == HarnessDisabled::kFalse ? "false"
                                                              : "other";
      names.push_back(e.subject() + ":" + e.name.value_or("") + ":" + d);
    }
    EXPECT_EQ(names, c.names) << c.name;
    EXPECT_EQ(skipped, c.skipped) << c.name;
  }
}

TEST_F(HarnessScanTest, McpClientEntriesAreAcceptedOrBlockedWithTheirReason) {
  const fs::path folder = temp_path() / "srv";
  fs::create_directories(folder);
  // For arguments, what follows a secret option decides: "--api_key, abc" is blocked, and so is
  // "--password" before an empty string, but "--token" at the end or before "--verbose" carries no
  // value and passes. Written inline, "--token=abc" is blocked and "--api-key=" passes. In a URL,
  // query names are judged like option names, so "access_token" blocks and "q" does not, and "@"
  // counts only before the host, not in the path.
  struct Case {
    const char* name;
    std::string config;
    std::optional<std::string> reason;  // none: accepted
    // Compared for accepted cases only. A host setting alone, such as a relative cwd, does not
    // stop the server from being offered.
    std::vector<HarnessHostSetting> settings = {};
  } cases[] = {
      {"stdio", "    serverName: s\n    transport: stdio\n    command: node\n    args: [a.js, "
                "--port=1]\n    env: {B: x, A: y}\n    cwd: " + folder.string() + "\n",
       std::nullopt},
      {"http", "    serverName: s\n    transport: streamable-http\n    url: "
               "https://h.test/mcp?q=1\n    headers: {}\n",
       std::nullopt},
      {"no server name", "    transport: stdio\n", "dynamic_config"},
      {"name not a string", "    serverName: 7\n    transport: stdio\n", "dynamic_config"},
      {"no transport", "    serverName: s\n", "dynamic_config"},
      {"other transport", "    serverName: s\n    transport: sse\n", "transport_not_supported"},
      {"args not strings", "    serverName: s\n    transport: stdio\n    command: n\n    args: "
                           "[1]\n",
       "dynamic_config"},
      {"env a list", "    serverName: s\n    transport: stdio\n    command: n\n    env: [A]\n",
       "dynamic_config"},
      {"secret pair", "    serverName: s\n    transport: stdio\n    command: n\n    args: "
                      "[--api_key, abc]\n",
       "secret_in_launch"},
      {"secret inline", "    serverName: s\n    transport: stdio\n    command: n\n    args: "
                        "[--token=abc]\n",
       "secret_in_launch"},
      {"secret before an empty one", "    serverName: s\n    transport: stdio\n    command: n\n"
                                     "    args: [--password, '']\n",
       "secret_in_launch"},
      {"empty inline value", "    serverName: s\n    transport: stdio\n    command: n\n    args: "
                             "[--api-key=]\n",
       std::nullopt},
      {"secret flag last", "    serverName: s\n    transport: stdio\n    command: n\n    args: "
                           "[--token]\n",
       std::nullopt},
      {"secret flag then option", "    serverName: s\n    transport: stdio\n    command: n\n"
                                  "    args: [--token, --verbose]\n",
       std::nullopt},
      {"relative cwd", "    serverName: s\n    transport: stdio\n    command: n\n    cwd: rel\n",
       std::nullopt, {{"host_setting", "s", "cwd"}}},
      {"harness runtime", "    serverName: s\n    transport: stdio\n    command: "
                          "/A.app/Contents/Resources/runtime/node\n",
       std::nullopt, {{"host_setting", "s", "DeepSeek Harness runtime"}}},
      {"headers", "    serverName: s\n    transport: streamable-http\n    url: u\n    headers: "
                  "{X: y}\n",
       "headers_required"},
      {"secret query", "    serverName: s\n    transport: streamable-http\n    url: "
                       "https://h.test/mcp?access_token=1\n",
       "secret_in_launch"},
      {"user in url", "    serverName: s\n    transport: streamable-http\n    url: "
                      "https://me:pw@h.test/mcp\n",
       "secret_in_launch"},
      {"at sign in the path", "    serverName: s\n    transport: streamable-http\n    url: "
                              "https://h.test/@me\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same patch file, so every scan sees exactly one entry, with the id
    // "m".
    patch(mcp("m", c.config));
    const HarnessProfileScan s = scan();
    if (c.reason) {
      EXPECT_TRUE(s.mcp_servers.empty()) << c.name;
      // A blocked server is reported under its serverName, or under the entry id when that name is
      // missing or not a string, as with the number 7. The choice hangs on how the case names
      // begin, so a new case without a usable serverName needs a matching prefix here.
      const std::string server = std::string(c.name).starts_with("no server") ||
                                         std::string(c.name).starts_with("name not")
                                     ? "m"
                                     : "s";
      EXPECT_EQ(s.skipped, (std::vector<HarnessSkipped>{{"mcp", server, *c.reason}})) << c.name;
      // The other reasons show up twice, as the skip reason and as the code of a host setting with
      // an empty detail. For an unsupported transport the host settings are not compared.
      if (*c.reason != "transport_not_supported") {
        EXPECT_EQ(s.host_settings, (std::vector<HarnessHostSetting>{{*c.reason, server, ""}}))
            << c.name;
      }
    } else {
      ASSERT_EQ(s.mcp_servers.size(), 1u) << c.name;
      EXPECT_TRUE(s.skipped.empty()) << c.name;
      EXPECT_EQ(s.host_settings, c.settings) << c.name;
    }
  }
  // The loop leaves the last case on disk, so the first one is written again before its fields are
  // examined.
  patch(mcp("m", cases[0].config));
  // Held as a copy, because the scan it comes from is a temporary that ends with this statement.
  const HarnessMcpServerCandidate stdio = scan().mcp_servers.at(0);
  EXPECT_EQ(stdio.transport, "stdio");
  EXPECT_EQ(stdio.command, "node");
  EXPECT_EQ(stdio.args, (std::vector<std::string>{"a.js", "--port=1"}));
  // The config lists B before A, so this shows the sorting, and that the names are kept without
  // their values x and y.
  EXPECT_EQ(stdio.env_names, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(stdio.cwd, folder.string());
  EXPECT_EQ(stdio.url, std::nullopt);
}

TEST_F(HarnessScanTest, DisabledDuplicateAndOtherEntriesAndPackages) {
  const std::string stdio = "    serverName: s\n    transport: stdio\n    command: n\n";
  // The entry "off" has no transport, yet is reported as "disabled" and not "dynamic_config", so
  // the disabled flag is judged first. "maybe" is no boolean: that server stays on offer and gains
  // a host setting. The second "s" is a duplicate and is set aside.
  patch(mcp("one", stdio) + mcp("two", stdio) + mcp("off", "    serverName: o\n") +
        "  disabled: true\n" + mcp("odd", "    serverName: d\n    transport: stdio\n    command: n\n") +
        "  disabled: maybe\n- name: cordis:theme\n- name: left-pad\n- name: left-pad\n"
        "- name: \"@deepseek-ai/core\"\n- name: gone\n  disabled: true\n");
  // The number 3 is passed over without a report. "../../escape" is not followed out of the
  // profile, though its name still appears among the packages.
  write_file(profile() / "package.json",
             R"({"dsh":{"profile":{"bundles":["kit", 3, "../../escape", "nopatch"]}}})");
  write_file(profile() / "node_modules" / "kit" / "package.json",
             R"({"dsh":{"bundle":{"patch":"patch.yml"}}})");
  write_file(profile() / "node_modules" / "kit" / "patch.yml", "- name: from-bundle\n");
  write_file(profile() / "node_modules" / "nopatch" / "package.json", "{}");
  // Not named by the profile yet, so the first scan ignores it. Its patch path points at a file
  // that exists, which makes the later refusal one of location and not of a missing file.
  write_file(profile() / "node_modules" / "outside" / "package.json",
             R"({"dsh":{"bundle":{"patch":"../kit/patch.yml"}}})");
  const HarnessProfileScan s = scan();
  ASSERT_EQ(s.mcp_servers.size(), 2u);
  EXPECT_EQ(s.mcp_servers[0].name, "s");
  EXPECT_EQ(s.mcp_servers[1].name, "d");
  EXPECT_EQ(s.skipped, (std::vector<HarnessSkipped>{{"bundle", "../../escape", "config_not_readable"},
                                                    {"mcp", "s", "unknown_entry"},
                                                    {"mcp", "o", "disabled"},
                                                    {"config", "cordis:theme", "unknown_entry"}}));
  EXPECT_EQ(s.host_settings, (std::vector<HarnessHostSetting>{{"dynamic_config", "d", "disabled"}}));
  // "left-pad" is listed once despite two entries. The disabled "gone", the "@deepseek-ai" names
  // and the entry inside the bundle's own patch add nothing here.
  EXPECT_EQ(s.packages,
            (std::vector<std::string>{"kit", "../../escape", "nopatch", "left-pad"}));

  // A bundle whose patch lies outside its folder through "..".
  write_file(profile() / "package.json", R"({"dsh":{"profile":{"bundles":["outside"]}}})");
  // An empty patch reports nothing itself, leaving the bundle's skip as the only one.
  patch("");
  EXPECT_EQ(scan().skipped,
            (std::vector<HarnessSkipped>{{"bundle", "outside", "config_not_readable"}}));
}

TEST_F(HarnessScanTest, SkillRootsLimitsAndDigests) {
  const fs::path shared = home() / "skills";
  const fs::path own = temp_path() / "own-skills";
  const std::string front = "---\nname: N\ndescription: D\n---\nbody";
  write_file(shared / "writer" / "SKILL.md", front);
  write_file(shared / "writer" / "refs" / "a.md", "alpha");
  write_file(shared / "note.md", front);
  // A loose Markdown file without front matter is ignored silently, whereas the folder "broken",
  // whose SKILL.md lacks it too, is reported as skipped.
  write_file(shared / "plain.md", "no front matter");
  write_file(shared / "image.png", "x");
  write_file(shared / ".hidden" / "SKILL.md", front);
  write_file(shared / "broken" / "SKILL.md", "none");
  fs::create_directories(shared / "no-skill");
  write_file(shared / "wide" / "SKILL.md", front);
  // With SKILL.md these make 501 entries, one above the limit of 500.
  for (int i = 0; i < 500; ++i) write_file(shared / "wide" / ("f" + std::to_string(i)), "");
  fs::path deep = shared / "deep";
  write_file(deep / "SKILL.md", front);
  // The path variable itself moves down, so SKILL.md had to be written before this loop. The
  // eighth "d" lies at level 8, still allowed, and the leaf below it at level 9.
  for (int i = 0; i < 8; ++i) deep /= "d";
  write_file(deep / "leaf", "x");
  // Past 32 MiB of content together with its SKILL.md.
  write_file(shared / "huge" / "SKILL.md", front);
  write_file(shared / "huge" / "blob", std::string(kHarnessSkillContentLimit, 'x'));
  write_file(shared / "linked" / "SKILL.md", front);
  // The link's target is a readable file, yet one link inside is enough to set the whole skill
  // aside.
  fs::create_symlink(shared / "writer" / "SKILL.md", shared / "linked" / "ref.md");
  fs::create_directory_symlink(shared / "writer", shared / "alias");
  write_file(own / "writer" / "SKILL.md", front);
  write_file(own / "extra" / "SKILL.md", front);
  patch("- id: p\n  name: pack\n  config:\n    customSkillDirs: [" + own.string() +
        ", relative/dir]\n- id: q\n  name: other\n  config:\n    customSkillDirs: 7\n");

  const HarnessProfileScan s = scan();
  std::vector<std::string> names;
  for (const HarnessSkillCandidate& c : s.skills) names.push_back(c.name);
  // Roots keep their order and names are sorted within each, so "extra" comes last although it
  // sorts first.
  EXPECT_EQ(names, (std::vector<std::string>{"note", "writer", "extra"}));
  EXPECT_EQ(s.skipped, (std::vector<HarnessSkipped>{{"skill_root", "p", "relative_path"},
                                                    {"config", "q", "dynamic_config"},
                                                    {"skill", "alias", "skill_not_readable"},
                                                    {"skill", "broken", "skill_not_projectable"},
                                                    {"skill", "deep", "skill_not_readable"},
                                                    {"skill", "huge", "skill_not_readable"},
                                                    {"skill", "linked", "skill_not_readable"},
                                                    {"skill", "wide", "skill_not_readable"}}));
  const HarnessSkillCandidate& writer = s.skills[1];
  EXPECT_TRUE(writer.folder_skill);
  EXPECT_EQ(writer.path, shared / "writer" / "SKILL.md");
  EXPECT_EQ(writer.front_name, "N");
  // A folder's digest covers, for each file in path order, the path relative to the folder, a NUL,
  // the bytes and another NUL. The NUL is built as a one-character string because a "\0" literal
  // would convert to an empty one.
  EXPECT_EQ(writer.digest, "sha256:" + sha256_hex_of_bytes("SKILL.md" + std::string(1, '\0') +
                                                           front + std::string(1, '\0') +
                                                           "refs/a.md" + std::string(1, '\0') +
                                                           "alpha" + std::string(1, '\0')));
  EXPECT_FALSE(s.skills[0].folder_skill);
  // A single-file skill is hashed over its bytes alone, without name or separators.
  EXPECT_EQ(s.skills[0].digest, "sha256:" + sha256_hex_of_bytes(front));
  // The same name in a later root is offered from the first one only.
  EXPECT_EQ(s.skills[2].path, own / "extra" / "SKILL.md");
}

TEST_F(HarnessScanTest, FilesPastOneMebibyteAreNotRead) {
  write_file(temp_path() / "small", std::string(kHarnessFileLimit, 'a'));
  write_file(temp_path() / "large", std::string(kHarnessFileLimit + 1, 'a'));
  EXPECT_EQ(read_small_text_file(temp_path() / "small")->size(), kHarnessFileLimit);
  EXPECT_FALSE(read_small_text_file(temp_path() / "large"));
  EXPECT_FALSE(read_small_text_file(temp_path() / "missing"));
  // A text made only of "#" is a valid YAML comment, so the skip can come only from its size.
  patch(std::string(kHarnessFileLimit + 1, '#'));
  EXPECT_EQ(scan().skipped,
            (std::vector<HarnessSkipped>{{"config", "cordis.patch.yml", "config_not_readable"}}));
}

}  // namespace
}  // namespace nuvra::domain::plugins
