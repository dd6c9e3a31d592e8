// Tests of the skill store's JSON records: defaults on read, every key on write, the refusals
// of the common reading rules, and the transaction and marker records.
#include <gtest/gtest.h>

#include "commands/skills/skill_events.h"
#include "commands/skills/skill_governance.h"
#include "commands/skills/skill_records.h"
#include "invoke/app_handle.h"

namespace nuvra::commands::skills {
namespace {

// Pins the JSON form of the skill records by reading literal texts with from_json_text, checking
// fields or error text, and comparing to_json_text output character for character. Because whole
// strings are compared, key order and the choice between writing null and leaving a key out are
// part of what is fixed. A refused text comes back as a false result whose error is matched by a
// prefix or a fragment. The last tests cover the registry version id and the progress event caught
// by a recording app handle. This constant leaves out the keys that have defaults, and other tests
// build on it.
constexpr std::string_view kMinimalEntry =
    R"({"id":"a","name":"A","path":"/p","source":"git","enabled":true,"hasSkillMd":true,)"
    R"("installedAt":"t1","updatedAt":"t2"})";

TEST(SkillRecordsTest, EntryDefaultsAndFullWrite) {
  auto entry = from_json_text<SkillEntry>(kMinimalEntry);
  ASSERT_TRUE(entry) << entry.error().text();
  EXPECT_EQ(entry->description, "");
  EXPECT_EQ(entry->adapter, "nuvra");
  EXPECT_FALSE(entry->read_only);
  EXPECT_EQ(entry->used_by_role_count, std::nullopt);
  // Unset optional values are written as null and defaults are written out in full, so the output
  // has keys the input lacked. Their place is fixed too: description comes between name and path.
  EXPECT_EQ(to_json_text(*entry),
            R"({"id":"a","name":"A","description":"","path":"/p","source":"git","sourceUrl":null,)"
            R"("repoSubdir":null,"gitRef":null,"resolvedRevision":null,"enabled":true,)"
            R"("hasSkillMd":true,"installedAt":"t1","updatedAt":"t2","category":null,"tags":[],)"
            R"("usedByRoleCount":null,"adapter":"nuvra","readOnly":false,"requiresPython":false})");
}

TEST(SkillRecordsTest, EntryRefusals) {
  // Cutting off the closing brace leaves an open object, so each case can append a comma, one more
  // key and its own brace.
  const std::string base(kMinimalEntry.substr(0, kMinimalEntry.size() - 1));
  // An empty second string means the text must be read; otherwise it is a fragment of the expected
  // error. Null is taken for sourceUrl but refused for tags and description, whose defaults apply
  // only when the key is absent. The count must fit 32 unsigned bits, so 4294967295 passes and
  // 4294967296 fails. An unknown key is skipped, even with nested content.
  const std::pair<std::string, std::string> cases[] = {
      {base + R"(,"sourceUrl":null})", ""},
      {base + R"(,"tags":null})", "invalid type"},
      {base + R"(,"description":null})", "invalid type"},
      {base + R"(,"usedByRoleCount":4294967295})", ""},
      {base + R"(,"usedByRoleCount":4294967296})", "invalid value"},
      {base + R"(,"usedByRoleCount":-1})", "invalid value"},
      {base + R"(,"usedByRoleCount":1.5})", "invalid type"},
      {base + R"(,"id":"b"})", "duplicate field `id`"},
      {base + R"(,"extra":{"x":[1,2]}})", ""},
  };
  for (const auto& [text, error] : cases) {
    auto read = from_json_text<SkillEntry>(text);
    if (error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful read.
      EXPECT_TRUE(read) << text << ": " << read.error().text();
    } else {
      ASSERT_FALSE(read) << text;
      EXPECT_NE(read.error().text().find(error), std::string::npos) << read.error().text();
    }
  }
}

TEST(SkillRecordsTest, RegistryReadRules) {
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this text. Both keys are missing here, and version is the one reported.
  EXPECT_EQ(from_json_text<SkillsRegistry>("{}").error().text().rfind("missing field `version`", 0),
            0u);
  EXPECT_EQ(from_json_text<SkillsRegistry>(R"({"version":1})")
                .error()
                .text()
                .rfind("missing field `skills`", 0),
            0u);
  // Reading does not tie the registry to one version number: 7 is kept as given. The absent
  // governance version reads as 0.
  auto registry = from_json_text<SkillsRegistry>(R"({"version":7,"skills":[]})");
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->governance_schema_version, 0u);
  EXPECT_EQ(registry->version, 7u);
}

TEST(SkillRecordsTest, RevisionReadAndWrite) {
  auto revision = from_json_text<SkillGovernanceRevision>(
      R"({"skillId":"s","logicalName":"s","revisionRef":"r","contentDigest":"d","status":"reviewed"})");
  ASSERT_TRUE(revision) << revision.error().text();
  // Only the five given keys have values; the other optional ones come out as null, while the
  // capability list comes out as an empty array.
  EXPECT_EQ(to_json_text(*revision),
            R"({"skillId":"s","logicalName":"s","revisionRef":"r","contentDigest":"d",)"
            R"("reviewedContentDigest":null,"status":"reviewed","projectId":null,)"
            R"("companyRoleId":null,"organizationId":null,"requiredCapabilityRefs":[],)"
            R"("sourceRevisionRef":null,"supersedesRevisionRef":null,"reviewerRef":null,)"
            R"("reviewedAt":null,"riskSummary":null,"recordedAt":null})");
  // Status names are case-sensitive: this text differs from the accepted one above only in the
  // capital R.
  auto capital = from_json_text<SkillGovernanceRevision>(
      R"({"skillId":"s","logicalName":"s","revisionRef":"r","contentDigest":"d","status":"Reviewed"})");
  ASSERT_FALSE(capital);
  EXPECT_NE(capital.error().text().find("unknown variant `Reviewed`, expected one of `draft`"),
            std::string::npos)
      << capital.error().text();
  // Status has no default, so leaving it out is an error, unlike the optional keys that the first
  // text also omits.
  auto missing = from_json_text<SkillGovernanceRevision>(
      R"({"skillId":"s","logicalName":"s","revisionRef":"r","contentDigest":"d"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("missing field `status`", 0), 0u);
}

TEST(SkillRecordsTest, TransactionsAndMarker) {
  auto plugin =
      from_json_text<PluginSkillInstallTransaction>(R"({"schemaVersion":1,"skillId":"a"})");
  ASSERT_FALSE(plugin);
  EXPECT_EQ(plugin.error().text().rfind("missing field `newEntry`", 0), 0u);
  // The phase is plain text to the reader: a word with no special meaning is accepted and written
  // back unchanged.
  auto batch = from_json_text<SkillBatchInstallTransaction>(
      R"({"schemaVersion":1,"skillIds":[],"registryPath":"p","phase":"anything"})");
  ASSERT_TRUE(batch);
  EXPECT_EQ(to_json_text(*batch),
            R"({"schemaVersion":1,"skillIds":[],"registryPath":"p","phase":"anything"})");
  // A record may also be given as an array, with values matched to fields by position. Three
  // elements fill the first three fields, and the five left over become null. Writing still
  // produces an object.
  auto marker = from_json_text<NuvraBundledSkillMarker>(R"(["skills/x","skill-md:1:2","t"])");
  ASSERT_TRUE(marker) << marker.error().text();
  EXPECT_EQ(to_json_text(*marker),
            R"({"sourceRelativePath":"skills/x","sourceSignature":"skill-md:1:2","syncedAt":"t",)"
            R"("schemaVersion":null,"upstreamRepoUrl":null,"upstreamSubdir":null,)"
            R"("upstreamRevision":null,"license":null})");
  auto status = from_json_text<SkillsSyncStatus>(R"({"enabledSkills":3,"syncedSkills":0})");
  ASSERT_TRUE(status);
  EXPECT_EQ(to_json_text(*status),
            R"({"lastSyncedAt":null,"enabledSkills":3,"syncedSkills":0,"lastError":null})");
  // Leaving out lastSyncedAt was fine above, but the syncedSkills count is required.
  EXPECT_FALSE(from_json_text<SkillsSyncStatus>(R"({"enabledSkills":3})"));
}

TEST(SkillRecordsTest, ReviewInputAsArray) {
  auto input = from_json_text<ReviewSkillRevisionInput>(R"(["deck","alice"])");
  ASSERT_TRUE(input) << input.error().text();
  EXPECT_EQ(input->reviewer_ref, "alice");
  EXPECT_TRUE(input->required_capability_refs.empty());
  // In array form a place cannot be skipped, so null stands in the third position to reach the
  // capability list in the fourth.
  EXPECT_TRUE(from_json_text<ReviewSkillRevisionInput>(R"(["deck","alice",null,["cap:a"]])"));
  // One element is too few, because the reviewer in second place has no default.
  EXPECT_FALSE(from_json_text<ReviewSkillRevisionInput>(R"(["deck"])"));
}

TEST(SkillRecordsTest, ProjectionForms) {
  AgentSkillProjectionManifest manifest;
  manifest.source = "chat";
  manifest.session_key = "s1";
  manifest.skills_dir = "/d";
  // The version 1 comes from the member's default, as the test never sets it. The unset toolsDir
  // and the empty tools list are left out altogether, not written as null or [].
  EXPECT_EQ(
      to_json_text(manifest),
      R"({"schemaVersion":1,"source":"chat","sessionKey":"s1","skillsDir":"/d","skills":[]})");
  AgentToolProjection tool;
  tool.id = "t";
  tool.input_schema = boost::json::object();
  // The empty policies list is dropped in the same way, while empty strings and the empty schema
  // object are still written.
  EXPECT_EQ(to_json_text(tool),
            R"({"id":"t","title":"","description":"","kind":"","approval":"","sessionBoundary":"",)"
            R"("evidence":"","redaction":"","inputSchema":{}})");
  manifest.tools_dir = "/t";
  manifest.tools = {tool};
  EXPECT_NE(to_json_text(manifest).find(R"("toolsDir":"/t","tools":[{"id":"t")"),
            std::string::npos);
}

// Reading a projection back: the left-out tail of the manifest, null where it is and is not
// taken, and a free input schema of null.
TEST(SkillRecordsTest, ProjectionManifestReadsWhatTheBuilderWrites) {
  const std::string ordinary =
      R"({"schemaVersion":4294967295,"source":"chat","sessionKey":"s1","skillsDir":"/d",)"
      R"("skills":[{"id":"a","name":"A","description":"d","path":"/d/a"}]})";
  // The second text is the first with its closing brace replaced by an explicit null toolsDir and
  // an empty tools list. Both must read to the same manifest, so both are written back as the
  // shorter text.
  for (const std::string& text :
       {ordinary, ordinary.substr(0, ordinary.size() - 1) + R"(,"toolsDir":null,"tools":[]})"}) {
    auto manifest = from_json_text<AgentSkillProjectionManifest>(text);
    ASSERT_TRUE(manifest) << text << ": " << manifest.error().text();
    EXPECT_FALSE(manifest->tools_dir);
    EXPECT_TRUE(manifest->tools.empty());
    EXPECT_EQ(to_json_text(*manifest), ordinary) << text;
  }
  // Positional reading works at both levels: the manifest and the skill inside it are arrays, and
  // the optional tail may be missing.
  auto positional =
      from_json_text<AgentSkillProjectionManifest>(R"([0,"c","s","/d",[["a","A","d","/d/a"]]])");
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->skills.at(0).path, "/d/a");
  auto tool = from_json_text<AgentToolProjection>(
      R"({"id":"t","title":"T","description":"d","kind":"k","approval":"a",)"
      R"("sessionBoundary":"b","evidence":"e","redaction":"r","policies":[],"inputSchema":null})");
  ASSERT_TRUE(tool) << tool.error().text();
  // Null is a value in its own right for inputSchema. Leaving the key out is refused, as one of
  // the cases below shows.
  EXPECT_TRUE(tool->policies.empty() && tool->input_schema.is_null());
  // Every text here must fail, and the second string is a fragment of its error. Null is refused
  // for tools though toolsDir takes it, a nested array must have all 4 elements, and nothing may
  // follow the closing brace.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"source":"c","sessionKey":"s","skillsDir":"/d","skills":[]})",
       "missing field `schemaVersion`"},
      {R"({"schemaVersion":4294967296,"source":"c","sessionKey":"s","skillsDir":"/d","skills":[]})",
       "invalid value"},
      {R"({"schemaVersion":-1,"source":"c","sessionKey":"s","skillsDir":"/d","skills":[]})",
       "invalid value"},
      {R"({"schemaVersion":1,"source":"c","sessionKey":"s","skillsDir":"/d","skills":[],"tools":null})",
       "invalid type: null"},
      {R"({"schemaVersion":1,"source":"c","sessionKey":"s","skillsDir":"/d","skills":[],"skills":[]})",
       "duplicate field `skills`"},
      {R"({"schemaVersion":1,"source":"c","sessionKey":"s","skillsDir":"/d","skills":[["a","A","d"]]})",
       "invalid length 3, expected struct AgentSkillProjectionSkill with 4 elements"},
      {R"({"schemaVersion":1,"source":"c","sessionKey":"s","skillsDir":"/d","skills":[],)"
       R"("tools":[{"id":"t","title":"T","description":"d","kind":"k","approval":"a",)"
       R"("sessionBoundary":"b","evidence":"e","redaction":"r"}]})",
       "missing field `inputSchema`"},
      {R"({"schemaVersion":1,"source":"c","sessionKey":"s","skillsDir":"/d","skills":[]} x)",
       "trailing characters"},
  };
  for (const auto& [text, part] : refused) {
    auto read = from_json_text<AgentSkillProjectionManifest>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().text().find(part), std::string::npos) << read.error().text();
  }
}

TEST(SkillRecordsTest, RegistryVersionId) {
  SkillsRegistry registry;
  SkillVisibilityResolution selection;
  const std::string id = skills_registry_version_id(registry, selection);
  // The prefix takes 9 characters, which leaves 16 for the part that depends on the content.
  EXPECT_EQ(id.size(), 25u);
  EXPECT_EQ(id.rfind("registry-", 0), 0u);
  EXPECT_EQ(skills_registry_version_id(registry, selection), id);
  selection.omissions.push_back({"context.skillRefs", "skill_revision_revoked", "r"});
  // The registry is unchanged here, so one omission in the selection is enough to alter the id.
  EXPECT_NE(skills_registry_version_id(registry, selection), id);
}

TEST(SkillRecordsTest, TemplateInstallProgressEvent) {
  // A null handle must be tolerated; the check is simply that the call returns.
  emit_template_install_progress(nullptr, "t", "T", "completed", "success", "done");
  invoke::RecordingAppHandle app;
  emit_template_install_progress(&app, "t", "T", "git_clone", "running", "正在执行 Git clone 安装");
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].event, "skills-template-install-progress");
  EXPECT_EQ(app.events()[0].payload_json,
            R"({"templateId":"t","templateName":"T","stage":"git_clone","status":"running",)"
            R"("message":"正在执行 Git clone 安装"})");
}

}  // namespace
}  // namespace nuvra::commands::skills
