// When the cached template pack registry counts as stale, and the archive names of releases.
#include "commands/template_packs/template_pack_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "commands/template_packs/template_pack_install.h"
#include "testing/test_environment.h"

namespace nuvra::commands::template_packs {
namespace {

// Checks the template pack code against expected values and exact error texts, mostly through
// tables of cases that a loop runs one by one. The first tests work on plain values: the age of
// the cached registry, archive names, and registry and cache records read from JSON and written
// back. The later two share the PackManifestTest fixture and build small pack folders on disk,
// then check a manifest against its registry release and resolve the folder that holds the
// templates. The error texts are compared whole, so a change of wording or of a reported column
// fails here.
TEST(TemplatePackRegistryTest, StaleFromADayOld) {
  const Timestamp now = *parse_rfc3339("2026-03-07T09:00:00Z");
  const struct {
    // No value means there is no cache record at all, which differs from a record whose time can't
    // be read, as in the "yesterday" row. Both count as stale.
    std::optional<std::string> fetched_at;
    bool stale;
  } cases[] = {
      {std::nullopt, true},
      {"2026-03-06T09:00:01Z", false},       // 86,399 s
      {"2026-03-06T09:00:00.5+00:00", false},  // 86,399.5 s: whole seconds count
      {"2026-03-06T09:00:00Z", true},        // 86,400 s
      {"2026-03-08T09:00:00Z", false},       // ahead of now
      {"yesterday", true},
  };
  for (const auto& c : cases) {
    std::optional<OpcTemplatePackRegistryCacheMeta> meta;
    // Only the fetch time varies between the rows; the remaining optional fields stay empty, so
    // the verdict can come only from the age.
    if (c.fetched_at) meta = OpcTemplatePackRegistryCacheMeta{"u", *c.fetched_at, {}, {}, {}};
    EXPECT_EQ(template_pack_registry_is_stale(meta, now), c.stale)
        << c.fetched_at.value_or("no record");
  }
}

TEST(TemplatePackRegistryTest, ArchiveNameFollowsTheAddress) {
  // The name is pack, locale and version joined by hyphens, plus an ending taken from the address
  // without regard to case. A bare ".gz" is not one of the known endings, so "a.gz" gets ".zip"
  // just like an address with no ending or an empty one.
  const struct {
    const char* url;
    const char* name;
  } cases[] = {
      {"https://x/pack.TAR.GZ", "p-en-1.tar.gz"}, {"https://x/pack.tgz", "p-en-1.tgz"},
      {"https://x/pack.tar", "p-en-1.tar"},       {"https://x/pack.zip", "p-en-1.zip"},
      {"https://x/pack", "p-en-1.zip"},           {".tar.gz", "p-en-1.tar.gz"},
      {"a.gz", "p-en-1.zip"},                     {"", "p-en-1.zip"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(template_pack_archive_file_name("p", "en", "1", c.url), c.name) << c.url;
  }
}

// The registry and its cache record as stored files give them: every key in table order on the
// way back, unknown keys dropped, integers within their range only, nothing after the value.
TEST(TemplatePackRegistryTest, RegistryAndCacheRecordsReadFromTheirFiles) {
  // Stops right after "sizeBytes": so that each case can splice in its own number text. The
  // underscore in "zh_CN" and the blank sha256 must come back unchanged, which shows that reading
  // does not tidy values.
  const std::string release =
      R"({"locale":"zh_CN","label":"L","version":"1","url":"u","sha256":" ","sizeBytes":)";
  // The expected output up to the same point. Compared with the input, "extra" is gone, and
  // "source" and "icon", which the input leaves out, appear as null.
  const std::string written_head =
      R"({"version":0,"generatedAt":"g","registryVersion":"r","source":null,"packs":[)"
      R"({"id":"p","title":"T","summary":"S","defaultLocale":"en","icon":null,)"
      R"("categories":[],"locales":[{"locale":"zh_CN","label":"L","version":"1","url":"u",)"
      R"("sha256":" ","sizeBytes":)";
  // The text before the size is 246 characters long, which fixes the columns in the errors below:
  // "-1" ends at column 248, and "1.5" and "1e3" at 249. Any edit to this text or to the release
  // text shifts them.
  auto registry_with = [&](std::string_view size) {
    return R"({"version":0,"generatedAt":"g","registryVersion":"r","extra":{"a":[1,{}]},)"
           R"("packs":[{"id":"p","title":"T","summary":"S","defaultLocale":"en",)"
           R"("categories":[],"locales":[)" +
           release + std::string(size) + "}]}]}";
  };
  // The integer rows sit on the limits: 18446744073709551615 is the largest u64 and 4294967296 is
  // one past the largest u32. "1e3" is refused although its value is whole, because an exponent
  // makes it a floating point number. The rows starting with a bracket give the fields by
  // position, and there even the optional source needs its place.
  const struct {
    std::string text;
    std::string expect;  // the error, or the compact text written back
  } registries[] = {
      {registry_with("18446744073709551615"),
       written_head + R"(18446744073709551615,"publishedAt":null,"minAppVersion":null}]}]})"},
      {registry_with("null"), written_head + R"(null,"publishedAt":null,"minAppVersion":null}]}]})"},
      {registry_with("-1"),
       "invalid value: integer `-1`, expected u64 at line 1 column 248"},
      {registry_with("1.5"),
       "invalid type: floating point `1.5`, expected u64 at line 1 column 249"},
      {registry_with("1e3"),
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 249"},
      {R"({"version":4294967296,"generatedAt":"g","registryVersion":"r","packs":[]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"([7,"g","r",null,[]])",
       R"({"version":7,"generatedAt":"g","registryVersion":"r","source":null,"packs":[]})"},
      {R"([7,"g","r",null])",
       "invalid length 4, expected struct OpcTemplatePackRegistry with 5 elements at line 1 "
       "column 16"},
      {R"([7,"g","r",null,[],1])", "trailing characters at line 1 column 20"},
      {R"({"version":1,"generatedAt":"g","registryVersion":"r","packs":[]} {})",
       "trailing characters at line 1 column 66"},
      {R"({"version":1,"generatedAt":null,"registryVersion":"r","packs":[]})",
       "invalid type: null, expected a string at line 1 column 31"},
      {R"({"version":1,"source":null,"source":"s"})",
       "duplicate field `source` at line 1 column 35"},
      {R"({"version":1,"generatedAt":"g","registryVersion":"r","packs":[{"id":"p"}]})",
       "missing field `title` at line 1 column 72"},
  };
  for (const auto& c : registries) {
    auto read = from_json_text<OpcTemplatePackRegistry>(c.text);
    // A single comparison serves both outcomes: a successful read is written back as compact text,
    // a failed one gives its error text.
    EXPECT_EQ(read ? to_json_text(*read) : read.error().text(), c.expect) << c.text;
  }

  // Only the address and the fetch time are required. A missing field is noticed when the object
  // closes, so the second row reports column 28, its closing brace.
  const struct {
    std::string text;
    std::string expect;
  } metas[] = {
      {R"({"sourceUrl":"s","fetchedAt":"f"})",
       R"({"sourceUrl":"s","fetchedAt":"f","etag":null,"lastModified":null,)"
       R"("registryVersion":null})"},
      {R"({"sourceUrl":"s","etag":"e"})", "missing field `fetchedAt` at line 1 column 28"},
  };
  for (const auto& c : metas) {
    auto read = from_json_text<OpcTemplatePackRegistryCacheMeta>(c.text);
    EXPECT_EQ(read ? to_json_text(*read) : read.error().text(), c.expect) << c.text;
  }

  // The stored files are pretty: two spaces, "[]" for an empty list, no final line break.
  const OpcTemplatePackRegistry empty{1, "g", "r", std::nullopt, {}};
  // The absent source is still written as null in the pretty style, so the key is present in the
  // stored file too.
  EXPECT_EQ(to_json_text(empty, json::Style::kPretty),
            "{\n  \"version\": 1,\n  \"generatedAt\": \"g\",\n  \"registryVersion\": \"r\",\n"
            "  \"source\": null,\n  \"packs\": []\n}");
}

class PackManifestTest : public testing::TestEnvironment {};

// A manifest against its registry release; the pack keeps its templates at its top.
TEST_F(PackManifestTest, ValidatedAgainstTheRegistry) {
  // This pack has no "templates" folder, although the manifest names one. The first case is
  // accepted only because lead.md lies at the top of the pack.
  const std::filesystem::path root = temp_path() / "pack";
  std::filesystem::create_directories(root / "docs");
  std::ofstream(root / "lead.md") << "x";
  std::ofstream(root / "docs" / "notes.MD") << "x";
  std::ofstream(root / "docs" / "._hidden.md") << "x";
  OpcTemplatePackRegistryEntry entry;
  entry.id = "studio";
  OpcTemplatePackLocaleRelease release;
  release.locale = "zh-CN";
  release.version = "1.0.0";
  // Starts from a manifest that passes and applies one change, so a failing case can be traced to
  // that single field. The spaces around the format are deliberate: they have to be ignored for
  // the unchanged manifest to pass.
  auto manifest = [](auto change) {
    domain::company::OpcTemplatePackManifest m;
    m.schema_version = 1;
    m.pack_id = "studio";
    m.locale = "zh-CN";
    m.version = "1.0.0";
    m.template_root = "templates";
    m.template_format = " markdown-directory ";
    change(m);
    return m;
  };
  using M = domain::company::OpcTemplatePackManifest;
  // Locales match by a normalised key, so " ZH_cn" equals "zh-CN", while pack id and version must
  // match exactly, including case. Backslashes count as separators and a drive letter as absolute
  // on every platform, and the errors quote the text as the manifest gave it.
  const struct {
    const char* name;
    M m;
    std::string error;  // empty: accepted
  } cases[] = {
      {"templates falls back to the top", manifest([](M&) {}), ""},
      {"locale by key", manifest([](M& m) { m.locale = " ZH_cn"; }), ""},
      {"schema", manifest([](M& m) { m.schema_version = 2; }),
       "模板包 manifest schemaVersion 不受支持: 2"},
      {"pack id", manifest([](M& m) { m.pack_id = "Studio"; }),
       "模板包 manifest.packId 与 registry 不一致: Studio != studio"},
      {"locale", manifest([](M& m) { m.locale = "en"; }),
       "模板包 manifest.locale 与 registry 不一致: en != zh-CN"},
      {"version case", manifest([](M& m) { m.version = "1.0.0-RC"; }),
       "模板包 manifest.version 与 registry 不一致: 1.0.0-RC != 1.0.0"},
      {"format", manifest([](M& m) { m.template_format = "html"; }),
       "模板包 templateFormat 不受支持: html"},
      {"dot dot", manifest([](M& m) { m.template_root = "docs\\..\\.."; }),
       "templateRoot 不允许包含 .. : docs\\..\\.."},
      {"drive", manifest([](M& m) { m.template_root = "C:/packs"; }),
       "templateRoot 不允许绝对路径: C:/packs"},
      {"backslash", manifest([](M& m) { m.template_root = "\\share"; }),
       "templateRoot 不允许绝对路径: \\share"},
  };
  for (const auto& c : cases) {
    Status checked = check_template_pack_manifest(root, c.m, entry.id, release);
    EXPECT_EQ(checked ? std::string() : checked.error().text(), c.error) << c.name;
  }
  auto counted = count_markdown_templates(root);
  ASSERT_TRUE(counted);
  // Counts lead.md and docs/notes.MD: sub-folders are searched, the extension matches in either
  // case, and the "._" file is left out.
  EXPECT_EQ(*counted, 2u);
}

// The templates folder of a pack: the root itself, a sub-folder, the top-level fallback, and
// texts refused before anything is looked at.
TEST_F(PackManifestTest, TheTemplateRootResolvesBelowThePackOnly) {
  namespace fs = std::filesystem;
  const fs::path flat = temp_path() / "flat";
  fs::create_directories(flat / "__MACOSX");
  std::ofstream(flat / "README.MD") << "x";
  const fs::path junk_only = temp_path() / "junk";
  // All the markdown here is junk, either inside __MACOSX or with a "._" name. It must not trigger
  // the top-level fallback that README.MD allows for the flat pack.
  fs::create_directories(junk_only / "__MACOSX");
  std::ofstream(junk_only / "__MACOSX" / "lead.md") << "x";
  std::ofstream(junk_only / "._lead.md") << "x";
  const fs::path nested = temp_path() / "nested";
  // The team folder stays empty, so the case that resolves to it shows that an existing folder is
  // enough, with or without templates in it.
  fs::create_directories(nested / "templates" / "team");
  const struct {
    fs::path root;
    const char* text;
    std::string resolved;  // empty: refused with `error`
    std::string error;
  } cases[] = {
      {flat, "", flat.string(), ""},
      {flat, " . ", flat.string(), ""},
      {flat, "templates", flat.string(), ""},
      {nested, "templates/team", (nested / "templates/team").string(), ""},
      {junk_only, "templates", "", "模板根目录不存在: " + (junk_only / "templates").string()},
      {nested, "team", "", "模板根目录不存在: " + (nested / "team").string()},
      {temp_path() / "none", ".", "", "模板根目录不存在: " + (temp_path() / "none").string()},
      {nested, "templates/../x", "", "templateRoot 不允许包含 .. : templates/../x"},
      {nested, "templates\\..\\x", "", "templateRoot 不允许包含 .. : templates\\..\\x"},
      {nested, "D:\\packs", "", "templateRoot 不允许绝对路径: D:\\packs"},
      {nested, "/etc", "", "templateRoot 不允许绝对路径: /etc"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_template_root(c.root, c.text);
    if (c.resolved.empty()) {
      // The "<ok>" marker never equals an expected error, so a path that is wrongly accepted shows
      // up as a mismatch.
      EXPECT_EQ(resolved ? "<ok>" : resolved.error().text(), c.error) << c.text;
    } else {
      ASSERT_TRUE(resolved) << c.text << ": " << resolved.error().text();
      EXPECT_EQ(resolved->string(), c.resolved) << c.text;
    }
  }
  EXPECT_EQ(count_markdown_templates(junk_only).value(), 0u);
  EXPECT_EQ(resolve_template_pack_root(flat), flat);  // only junk beside the files
  // The only entry at the top is a folder, so the pack root moves into it. It goes down one level
  // only: "templates" also holds a single folder, yet the result stops there.
  EXPECT_EQ(resolve_template_pack_root(nested), nested / "templates");
  EXPECT_TRUE(is_template_pack_junk_path("a/__MACOSX/b.md"));
  EXPECT_TRUE(is_template_pack_junk_path("a/._b.md"));
  // The "._" counts only at the start of a name, not in the middle.
  EXPECT_FALSE(is_template_pack_junk_path("a/b._md"));
}

}  // namespace
}  // namespace nuvra::commands::template_packs
