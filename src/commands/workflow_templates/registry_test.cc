// Workflow template packages installed into the registry: the member checks in their order, a
// stored version never rewritten, the listing order, the stored document read back, the
// instantiation marks, and a missing registry that reading never creates.
#include <gtest/gtest.h>

#include <functional>

#include <boost/json.hpp>

#include "commands/workflow_templates/registry.h"
#include "storage_plane/data_dir.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_writer.h"

namespace nuvra::commands::workflow_templates {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace wf = domain::workflow;

bj::object package(std::string id = "daily-report", std::string version = "1.0.0") {
  return bj::object{{"schemaVersion", "nuvra.workflow.package.v1"},
                    {"kind", "workflow_template"},
                    {"id", id},
                    {"version", version},
                    {"title", " Daily report "},
                    {"workflowDraft", bj::object{{"nodes", bj::array()}}},
                    {"manifest", bj::object{{"packageId", id}, {"version", version}}}};
}

class TemplateRegistryTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    storage_plane::reset_caches_for_testing();
  }
  static Result<WorkflowTemplateInstallResult> install(bj::value document,
                                                       std::optional<std::string> source = {},
                                                       std::optional<std::string> receipt = {}) {
    WorkflowTemplateInstallInput input;
    input.package = std::move(document);
    input.source = std::move(source);
    input.source_ref = "file:///tmp/daily.json";
    input.hub_receipt_id = std::move(receipt);
    return install_workflow_template(input);
  }
  static std::string refusal(bj::value document) {
    auto installed = install(std::move(document));
    return installed ? "installed" : installed.error().text();
  }
};

TEST_F(TemplateRegistryTest, InstallOnceAndTheSameContentAgain) {
  EXPECT_EQ(list_workflow_templates().value_or(std::vector<wf::WorkflowTemplateRegistryRecord>{1}),
            std::vector<wf::WorkflowTemplateRegistryRecord>{});
  EXPECT_EQ(get_workflow_template("daily-report", "1.0.0").error().text(),
            "找不到已安装的 Workflow 模板");
  EXPECT_FALSE(fs::exists(wf::workflow_template_registry_file())) << "reading creates nothing";

  bj::object doc = package(" daily-report ");
  doc["manifest"].as_object()["packageId"] = "daily-report";
  auto first = install(doc);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->installed);
  EXPECT_FALSE(first->idempotent);
  const wf::WorkflowTemplateRegistryRecord& r = first->record;
  EXPECT_EQ(r.package_id, "daily-report");
  EXPECT_EQ(r.title, "Daily report");
  EXPECT_EQ(r.publisher, "local");
  EXPECT_EQ(r.source, "local_json");
  EXPECT_EQ(r.trust, "local_unverified");
  EXPECT_EQ(r.source_ref, "file:///tmp/daily.json");
  EXPECT_EQ(r.status, "installed");
  EXPECT_EQ(r.installed_at, r.updated_at);
  EXPECT_EQ(r.package_path, "packages/daily-report/1.0.0/package.json");
  EXPECT_EQ(r.digest, "sha256:" + sha256_hex_of_bytes(json::write(doc)));
  const fs::path stored = wf::workflow_templates_dir() / r.package_path;
  EXPECT_EQ(testing::read_file(stored), json::write(doc, json::Style::kPretty));
  EXPECT_FALSE(fs::exists(stored.parent_path() / "package.json.tmp"));

  // The members in another order are the same content; the same version again changes nothing.
  bj::object reordered;
  for (auto it = doc.rbegin(); it != doc.rend(); ++it) reordered[it->key()] = it->value();
  const std::string registry_before = testing::read_file(wf::workflow_template_registry_file());
  auto again = install(reordered);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(again->installed);
  EXPECT_TRUE(again->idempotent);
  EXPECT_EQ(again->record, r);
  EXPECT_EQ(testing::read_file(wf::workflow_template_registry_file()), registry_before);

  // Any other content under the stored version is refused, the stored one left as it was.
  bj::object changed = doc;
  changed["title"] = " Daily  report ";
  EXPECT_EQ(refusal(changed), "同一 Workflow 模板版本已存在不同内容，拒绝覆盖");
  EXPECT_EQ(testing::read_file(stored), json::write(doc, json::Style::kPretty));
  auto read = get_workflow_template(" daily-report", "1.0.0 ");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, bj::value(doc));

  // A second version and another package list in byte order.
  ASSERT_TRUE(install(package("daily-report", "0.9.0")));
  ASSERT_TRUE(install(package("Alpha", "2")));
  auto listed = list_workflow_templates();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].package_id, "Alpha");
  EXPECT_EQ((*listed)[1].version, "0.9.0");
  EXPECT_EQ((*listed)[2].version, "1.0.0");
}

TEST_F(TemplateRegistryTest, PackageChecksInTheirOrder) {
  const auto with = [](std::function<void(bj::object&)> change) {
    bj::object doc = package();
    change(doc);
    return bj::value(std::move(doc));
  };
  struct Case {
    std::string name;
    bj::value document;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"array", bj::array{}, "Workflow 模板包必须是 JSON 对象"},
      {"schema", with([](auto& d) { d["schemaVersion"] = "v2"; }), "不支持的 Workflow 模板包格式"},
      {"kind", with([](auto& d) { d.erase("kind"); }), "不支持的 Workflow 模板包格式"},
      {"id", with([](auto& d) { d["id"] = 7; }), "Workflow 模板包缺少 id"},
      {"version", with([](auto& d) { d.erase("version"); }), "Workflow 模板包缺少 version"},
      {"slash", with([](auto& d) { d["id"] = "a/b"; }), "packageId 包含不安全字符"},
      {"dots", with([](auto& d) { d["id"] = ".."; }), "packageId 包含不安全字符"},
      {"empty", with([](auto& d) { d["id"] = " "; }), "packageId 包含不安全字符"},
      {"plus", with([](auto& d) { d["id"] = "a+b"; }), "packageId 包含不安全字符"},
      {"long", with([](auto& d) { d["id"] = std::string(161, 'a'); }), "packageId 包含不安全字符"},
      {"bad version", with([](auto& d) { d["version"] = "1 0"; }), "version 包含不安全字符"},
      {"draft", with([](auto& d) { d["workflowDraft"] = "x"; }), "Workflow 模板包缺少 workflowDraft"},
      {"manifest", with([](auto& d) { d.erase("manifest"); }), "Workflow 模板包缺少 manifest"},
      {"manifest version",
       with([](auto& d) { d["manifest"].as_object()["version"] = "2.0.0"; }),
       "Workflow manifest 与包版本不一致"},
      {"blank title", with([](auto& d) { d["title"] = "   "; }), "Workflow 模板包缺少 title"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.document), c.expected) << c.name;
  EXPECT_FALSE(fs::exists(wf::workflow_templates_dir())) << "a refused install writes nothing";

  bj::object untitled = package("notes", "1");
  untitled.erase("title");
  auto named = install(untitled);
  ASSERT_TRUE(named) << named.error().text();
  EXPECT_EQ(named->record.title, "notes");

  // A deep link or the cloud needs the Hub's receipt; other sources are refused.
  for (const char* source : {"deep_link", "cloud"}) {
    EXPECT_EQ(install(package("x", "1"), source, std::string("  ")).error().text(),
              "云端 Workflow 模板必须使用 Hub fetch receipt 安装");
    EXPECT_EQ(install(package("x", "1"), source).error().text(),
              "云端 Workflow 模板必须使用 Hub fetch receipt 安装");
  }
  EXPECT_EQ(install(package("x", "1"), std::string("usb")).error().text(),
            "不支持的 Workflow 模板来源");
  EXPECT_FALSE(install(package("x", "1"), std::string("cloud"), std::string("receipt-1")))
      << "no receipt is on record while signed out";
}

TEST_F(TemplateRegistryTest, InstantiationMarksAndABrokenRegistry) {
  ASSERT_TRUE(install(package()));
  workflow::WorkflowTemplateInstantiationInput mark{"daily-report", "1.0.0", "blocked", "wf-1",
                                          std::string(600, 'e')};
  auto marked = workflow::mark_workflow_template_instantiation(mark);
  ASSERT_TRUE(marked) << marked.error().text();
  EXPECT_EQ(marked->status, "blocked");
  EXPECT_EQ(marked->instantiated_workflow_id, "wf-1");
  EXPECT_EQ(marked->last_error, std::string(500, 'e'));
  mark = {"daily-report", "1.0.0", "ready", "  ", std::nullopt};
  marked = workflow::mark_workflow_template_instantiation(mark);
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->instantiated_workflow_id, std::nullopt);
  EXPECT_EQ(marked->last_error, std::nullopt);
  EXPECT_EQ(list_workflow_templates()->front(), *marked);

  testing::write_file(wf::workflow_template_registry_file(), "{");
  mark.status = "Ready";
  EXPECT_EQ(workflow::mark_workflow_template_instantiation(mark).error().text(),
            "Workflow 模板实例化状态必须是 ready 或 blocked");
  EXPECT_TRUE(install(package("other", "1")).error().text().starts_with(
      "解析 Workflow 模板注册表失败: "));
  EXPECT_TRUE(list_workflow_templates().error().text().starts_with("解析 Workflow 模板注册表失败: "));
  EXPECT_EQ(testing::read_file(wf::workflow_template_registry_file()), "{");
}

}  // namespace
}  // namespace nuvra::commands::workflow_templates
