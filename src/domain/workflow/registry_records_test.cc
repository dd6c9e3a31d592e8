// The template registry, work-pack registry and hub receipt records, and the small records
// read beside them: which texts read, what they read as, and the exact refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "domain/workflow/neighbour_records.h"
#include "domain/workflow/template_registry_records.h"
#include "testing/test_environment.h"

namespace nuvra::domain::workflow {
namespace {

// Reads `text` as T and writes it back compact, or gives the reader's error.
template <class T>
std::function<Result<std::string>(std::string_view)> reads_as() {
  return [](std::string_view text) -> Result<std::string> {
    auto read = from_json_text<T>(text);
    if (!read) return std::unexpected(read.error());
    return to_json_text(*read);
  };
}

struct RecordCase {
  std::string name;
  std::function<Result<std::string>(std::string_view)> read;
  std::string text;
  std::string expect;  // the written-back record, or the error's beginning after "!"
};

constexpr std::string_view kTemplate =
    R"({"packageId":"p","version":"1","title":"t","publisher":"local","digest":"d",)"
    R"("source":"local_json","sourceRef":null,"trust":"local_unverified","status":"installed",)"
    R"("installedAt":"a","updatedAt":"a","packagePath":"packages/p/1/package.json",)"
    R"("instantiatedWorkflowId":null,"lastError":null,"hubReleaseId":null})";

std::string without(std::string_view text, std::string_view key_and_value) {
  std::string out(text);
  out.erase(out.find(key_and_value), key_and_value.size());
  return out;
}

std::vector<RecordCase> record_cases() {
  const std::string tpl(kTemplate);
  const auto registry = reads_as<WorkflowTemplateRegistryFile>();
  const auto record = reads_as<WorkflowTemplateRegistryRecord>();
  const auto pack = reads_as<WorkPackPackageRegistryRecord>();
  const auto inbox = reads_as<InboxTriageAutomationSettings>();
  const auto step = reads_as<BrowserStep>();
  return {
      {"RegistryOnlyVersion", registry, R"({"schemaVersion":1})",
       R"({"schemaVersion":1,"records":[]})"},
      {"RegistryEmpty", registry, "{}", "!missing field `schemaVersion`"},
      {"RegistryNegative", registry, R"({"schemaVersion":-1})", "!invalid value: integer `-1`"},
      {"RegistryFraction", registry, R"({"schemaVersion":1.5})", "!invalid type: floating point"},
      {"RegistryMax", registry, R"({"schemaVersion":4294967295})",
       R"({"schemaVersion":4294967295,"records":[]})"},
      {"RegistryNullRecords", registry, R"({"schemaVersion":1,"records":null})",
       "!invalid type: null"},
      {"RegistryArrayShort", registry, "[2]", R"({"schemaVersion":2,"records":[]})"},
      {"RegistryNotRecord", registry, "true",
       "!invalid type: boolean `true`, expected struct WorkflowTemplateRegistryFile"},
      {"TemplateRoundTrip", record, tpl, tpl},
      {"TemplateLastErrorAbsent", record, without(tpl, R"("lastError":null,)"), tpl},
      {"TemplateExtraKey", record, R"({"note":[1,{"x":2}],)" + tpl.substr(1), tpl},
      {"TemplateTwice", record, R"({"packageId":"q",)" + tpl.substr(1),
       "!duplicate field `packageId`"},
      {"TemplateNoTitleNoDigest", record,
       without(without(tpl, R"("title":"t",)"), R"("digest":"d",)"), "!missing field `title`"},
      {"TemplateNoUpdatedAt", record, without(tpl, R"("updatedAt":"a",)"),
       "!missing field `updatedAt`"},
      {"TemplateArray14", record,
       R"(["p","1","t","local","d","local_json",null,"u","installed","a","a","x",null,null])",
       "!invalid length 14, expected struct WorkflowTemplateRegistryRecord with 15 elements"},
      {"PackNoUpdatedAt", pack,
       R"({"packageId":"p","version":"1","title":"t","publisher":"local","digest":"d",)"
       R"("source":"local_zip","trust":"local_unverified","status":"installed",)"
       R"("installedAt":"a","packagePath":"x"})",
       R"({"packageId":"p","version":"1","title":"t","publisher":"local","digest":"d",)"
       R"("manifestDigest":null,"source":"local_zip","sourceRef":null,)"
       R"("trust":"local_unverified","status":"installed","installedAt":"a","packagePath":"x",)"
       R"("updatedAt":null,"instantiatedWorkflowId":null,"lastError":null,"hubReleaseId":null})"},
      {"PackArray12", pack, R"(["p","1","t","l","d",null,"cloud",null,"u","installed","a","x"])",
       R"({"packageId":"p","version":"1","title":"t","publisher":"l","digest":"d",)"
       R"("manifestDigest":null,"source":"cloud","sourceRef":null,"trust":"u",)"
       R"("status":"installed","installedAt":"a","packagePath":"x","updatedAt":null,)"
       R"("instantiatedWorkflowId":null,"lastError":null,"hubReleaseId":null})"},
      {"ReceiptNoExpiry", reads_as<HubInstallReceipt>(),
       R"({"schemaVersion":1,"receiptId":"r","itemId":"i","releaseId":"l","packageId":"p",)"
       R"("version":"1","digest":"d","trust":"nuvra_verified","sourceRef":"hub:i:l",)"
       R"("createdAt":"a"})",
       "!missing field `expiresAt`"},
      {"InboxEmptyObject", inbox, "{}",
       R"({"schemaVersion":1,"enabled":false,"autoCreateScheduledTaskFailedHigh":true,)"
       R"("autoCreateWorkflowTerminalFailureHigh":true})"},
      {"InboxEmptyArray", inbox, "[]",
       R"({"schemaVersion":1,"enabled":false,"autoCreateScheduledTaskFailedHigh":true,)"
       R"("autoCreateWorkflowTerminalFailureHigh":true})"},
      {"InboxEnabledOnly", inbox, R"({"enabled":true,"updatedAt":"u"})",
       R"({"schemaVersion":1,"enabled":true,"autoCreateScheduledTaskFailedHigh":true,)"
       R"("autoCreateWorkflowTerminalFailureHigh":true,"updatedAt":"u"})"},
      {"InboxEnabledText", inbox, R"({"enabled":"yes"})", "!invalid type: string \"yes\""},
      {"StepNoMessage", step, R"({"index":1,"action":"click","status":"completed"})",
       "!missing field `message`"},
      {"StepNullTarget", step,
       R"({"index":1,"action":"click","status":"completed","message":"m","target":null,"x":1})",
       R"({"index":1,"action":"click","status":"completed","message":"m","target":null})"},
      {"StepArrayFive", step,
       R"([2,"scroll","completed","m",{"url":"u","title":null,"elementRef":null}])",
       R"({"index":2,"action":"scroll","status":"completed","message":"m",)"
       R"("target":{"url":"u","elementRef":null,"title":null}})"},
      {"StepArrayFour", step, R"([2,"scroll","completed","m"])",
       "!invalid length 4, expected struct BrowserStep with 6 elements"},
      {"StepVerification", step,
       R"({"index":1,"action":"scroll","status":"completed","message":"m",)"
       R"("verification":{"status":"satisfied","reason":"r","scrollDeltaY":12.5}})",
       R"({"index":1,"action":"scroll","status":"completed","message":"m","target":null,)"
       R"("verification":{"status":"satisfied","reason":"r","scrollDeltaY":12.5}})"},
      {"StepBadVerification", step,
       R"({"index":1,"action":"scroll","status":"completed","message":"m",)"
       R"("verification":{"status":"satisfied"}})",
       "!missing field `reason`"},
      {"SbomExtraKey", reads_as<PluginMarketplaceSbomReference>(),
       R"({"url":"u","digest":"d","size":3})", "!unknown field `size`, expected `url` or `digest`"},
      {"PrevisExtraKey", reads_as<PrevisAssetRef>(),
       R"({"digest":"d","relativePath":"p","kind":"k","size":3})",
       "!unknown field `size`, expected one of `digest`, `relativePath`, `kind`"},
      {"PrevisNoKind", reads_as<PrevisAssetRef>(), R"({"digest":"d","relativePath":"p"})",
       "!missing field `kind`"},
      {"LeaseNoExpiry", reads_as<Lease>(), R"({"run":"r","lease":"l"})",
       "!missing field `expiresAt`"},
      {"LeaseNegative", reads_as<Lease>(), R"({"run":"r","lease":"l","expiresAt":-5})",
       R"({"run":"r","lease":"l","expiresAt":-5})"},
      {"LeaseText", reads_as<Lease>(), R"({"run":"r","lease":"l","expiresAt":"5"})",
       "!invalid type: string \"5\""},
      {"RedactionNegative", reads_as<ToolOutputRedactionReport>(),
       R"({"textRedactions":-1,"blockedSecretHits":0})", "!invalid value: integer `-1`"},
      {"RedactionExtra", reads_as<ToolOutputRedactionReport>(),
       R"({"textRedactions":0,"blockedSecretHits":0,"more":{"a":[]}})",
       R"({"textRedactions":0,"blockedSecretHits":0})"},
      {"RedactionArrayOne", reads_as<ToolOutputRedactionReport>(), "[0]",
       "!invalid length 1, expected struct ToolOutputRedactionReport with 2 elements"},
      {"ListingKeepsThree", reads_as<std::vector<GithubContentItem>>(),
       R"([{"name":"s","path":"skills/s","type":"dir","sha":"x","size":0}])",
       R"([{"name":"s","path":"skills/s","type":"dir"}])"},
      {"ListingEntryNoType", reads_as<std::vector<GithubContentItem>>(),
       R"([{"name":"a","path":"a","type":"dir"},{"name":"s","path":"skills/s"}])",
       "!missing field `type`"},
  };
}

class RegistryRecordReads : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RegistryRecordReads, ReadsOrRefuses) {
  const RecordCase& c = GetParam();
  auto got = c.read(c.text);
  if (c.expect.starts_with("!")) {
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_TRUE(got.error().text().starts_with(c.expect.substr(1))) << got.error().text();
    EXPECT_NE(got.error().text().find(" at line "), std::string::npos) << got.error().text();
  } else {
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.expect);
  }
}

INSTANTIATE_TEST_SUITE_P(Records, RegistryRecordReads, ::testing::ValuesIn(record_cases()),
                         [](const auto& info) { return info.param.name; });

class RegistryFiles : public nuvra::testing::TestEnvironment {
 protected:
  static void put_registry_text(const std::filesystem::path& file, std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  static std::string registry_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(RegistryFiles, MissingRegistryIsEmptyAndSavesIndented) {
  auto empty = load_workflow_template_registry();
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->schema_version, 1u);
  EXPECT_TRUE(empty->records.empty());

  auto record = from_json_text<WorkflowTemplateRegistryRecord>(kTemplate);
  ASSERT_TRUE(record);
  empty->records.push_back(*record);
  // A temporary file left by an earlier crash does not block the save, which writes through a
  // temporary of its own and leaves none behind.
  std::filesystem::create_directories(workflow_templates_dir());
  put_registry_text(workflow_templates_dir() / "registry.json.tmp", "half");
  ASSERT_TRUE(save_workflow_template_registry(*empty));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(workflow_templates_dir())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"registry.json", "registry.json.tmp"}));
  EXPECT_EQ(registry_text(workflow_templates_dir() / "registry.json.tmp"), "half");
  std::string text = registry_text(workflow_template_registry_file());
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 1,\n  \"records\": [")) << text;
  auto again = load_workflow_template_registry();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *empty);

  put_registry_text(workflow_template_registry_file(), "{");
  auto broken = load_workflow_template_registry();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("解析 Workflow 模板注册表失败: "))
      << broken.error().text();
}

TEST_F(RegistryFiles, InboxSettingsFallBackToDefaults) {
  EXPECT_EQ(load_inbox_triage_automation_settings(), InboxTriageAutomationSettings{});
  put_registry_text(inbox_triage_automation_settings_file(), R"({"enabled":true})");
  EXPECT_TRUE(load_inbox_triage_automation_settings().enabled);
  put_registry_text(inbox_triage_automation_settings_file(), R"({"enabled":"yes"})");
  EXPECT_FALSE(load_inbox_triage_automation_settings().enabled);
}

TEST(TemplateLastError, KeepsFiveHundredCharacters) {
  std::string long_error;
  for (int i = 0; i < 600; ++i) long_error += "é";
  EXPECT_EQ(clip_template_last_error(long_error).size(), 1000u);
  EXPECT_EQ(clip_template_last_error("short"), "short");
}

}  // namespace
}  // namespace nuvra::domain::workflow
