// App capsules as the page drives them through head-less nuvra_desktop: drafts from HTML, a
// Vite folder and a Go folder, their detection and plans, the local preview, the automation
// switch, a provider publish of a given address with its Nuvra Link dry run; then the program
// is killed, started again, and every capsule reads back.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class AppCapsuleChannelTest : public testing::DesktopChannelTest {
 protected:
  AppCapsuleChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  fs::path folder(std::string name, std::vector<std::pair<std::string, std::string>> files) {
    const fs::path dir = temp_path() / "apps" / name;
    for (const auto& [file, text] : files) testing::write_file(dir / file, text);
    return dir;
  }
  std::string draft(bj::object input) {
    const bj::value made = ok(0, "app_capsule_create_draft", bj::object{{"input", input}});
    return std::string(made.at("manifest").at("capsuleId").as_string());
  }
  bj::value plan(const std::string& id, std::string_view target) {
    return ok(0, "app_capsule_plan_delivery",
              bj::object{{"input", bj::object{{"capsuleId", id}, {"executionTarget", target}}}});
  }
};

TEST_F(AppCapsuleChannelTest, DraftsPlansPreviewAndPublishAcrossAKill) {
  start_desktop();
  const std::string html = draft({{"title", "Page"}, {"sourceHtml", "<h1>Hi</h1>"}});
  const fs::path vite = folder("vite", {{"vite.config.ts", ""},
                                        {"package.json", R"({"scripts":{"build":"vite build"}})"},
                                        {"pnpm-lock.yaml", ""},
                                        {"src/main.ts", "x"}});
  const std::string vite_id = draft({{"title", "Vite"}, {"sourcePath", vite.string()}});
  const fs::path go = folder("go", {{"go.mod", "module x"}, {"main.go", "package main"}});
  const std::string go_id = draft({{"title", "Go"}, {"sourcePath", go.string()}});

  const bj::value detected = ok(0, "app_capsule_detect_runtime_recipe",
                                bj::object{{"input", bj::object{{"sourcePath", vite.string()}}}});
  EXPECT_EQ(detected.at("recipe").at("buildCommand"), "pnpm run build");

  EXPECT_EQ(plan(html, "local_static").at("status"), "needs_runtime_build");
  EXPECT_EQ(plan(vite_id, "provider_api").at("status"), "blocked_external_url_missing");
  const bj::value go_plan = plan(go_id, "provider_api");
  EXPECT_EQ(go_plan.at("providerId"), "railway");
  EXPECT_EQ(go_plan.at("dryRun").at("checks").at(1).at("status"), "ready");
  EXPECT_EQ(plan(go_id, "provider_cli").at("status"), "blocked_provider_auth");

  const bj::value preview = ok(0, "app_capsule_prepare_static_preview",
                               bj::object{{"workspaceId", nullptr}, {"capsuleId", html}});
  EXPECT_EQ(
      testing::read_file(std::string(preview.at("manifest").at("localPreviewPath").as_string())),
      "<h1>Hi</h1>");
  EXPECT_EQ(plan(html, "local_static").at("status"), "ready");
  ok(0, "app_capsule_save_publish_automation_settings",
     bj::object{
         {"input", bj::object{{"capsuleId", vite_id}, {"autoPublishOnSourceChange", true}}}});

  const bj::value published =
      ok(0, "app_capsule_publish_provider_api",
         bj::object{{"input", bj::object{{"capsuleId", vite_id},
                                         {"providerId", "vercel"},
                                         {"externalUrl", "https://vite.example"},
                                         {"dryRun", true}}}});
  const auto& records = published.at("deliveryRecords").as_array();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("providerId"), "vercel");
  EXPECT_EQ(records[1].at("providerId"), "nuvra_cloud");
  EXPECT_EQ(records[1].at("repositoryRef").at("registerStatus"), "dry_run");
  // Once published elsewhere, the Nuvra Link plan is ready.
  EXPECT_EQ(plan(vite_id, "provider_api").at("status"), "ready");

  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  start_desktop();
  const bj::value listed = ok(0, "app_capsule_list", bj::object{});
  ASSERT_EQ(listed.as_array().size(), 3u);
  const bj::value again = ok(0, "app_capsule_get", bj::object{{"capsuleId", " " + vite_id + " "}});
  EXPECT_EQ(again.at("deliveryRecords"), published.at("deliveryRecords"));
  EXPECT_EQ(again.at("manifest").at("metadataJson").at("publishAutomation").at("status"),
            "enabled");
  EXPECT_EQ(ok(0, "app_capsule_get", bj::object{{"capsuleId", "capsule-none"}}), nullptr);
}

}  // namespace
}  // namespace nuvra
