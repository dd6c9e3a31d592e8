// The installer quiesce's folder checks and the archive clean-up: names, manifests, links and
// aliases, the plan and its removal. Stopping real helpers is tested as processes.
#include "desktop_lifecycle/quiesce_mode.h"

#include <fstream>

#include <gtest/gtest.h>

#include "desktop_lifecycle/installer_quiesce.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::desktop_lifecycle {
namespace {

namespace fs = std::filesystem;

TEST(PayloadArchiveNameTest, OnlyTheArchivePatternMatches) {
  for (std::string_view name :
       {"runtime-payload-windows-x64-2.9.30.zip", "runtime-payload-windows-x64-2.9.30.1.zip"}) {
    EXPECT_TRUE(is_payload_archive_name(name)) << name;
  }
  for (std::string_view name :
       {"runtime-payload-windows-x64-2.9.zip", "runtime-payload-windows-x64-2.9.30-beta.zip",
        "runtime-payload-windows-x64-2..30.zip", "Runtime-payload-windows-x64-2.9.30.zip",
        "runtime-payload-windows-x64-2.9.30.ZIP", "runtime-payload-windows-x64-1.2.3.zip.tmp"}) {
    EXPECT_FALSE(is_payload_archive_name(name)) << name;
  }
  EXPECT_FALSE(
      is_payload_archive_name("runtime-payload-windows-x64-" + std::string(130, '1') + ".1.1.zip"));
}

class InstallFolderTest : public testing::TestEnvironment {
 protected:
  fs::path root() const { return temp_path() / "Nuvra"; }
  fs::path payload() const { return root() / "resources" / "runtime-payload"; }

  void make_install(std::string manifest = std::string(kManifest)) {
    fs::create_directories(payload());
    testing::write_file(root() / "nuvra-desktop.exe", "desktop");
    testing::write_file(payload() / "manifest.json", manifest);
  }
  void archive(std::string_view name) { testing::write_file(payload() / std::string(name), "zip"); }

  static constexpr std::string_view kManifest =
      R"({"kind":"nuvra-runtime-payload-index","version":1,"payloadVersion":"2.9.30",)"
      R"("appVersion":"2.9.30","builtAt":"2026-01-01T00:00:00Z","targets":{"windows-x64":)"
      R"({"archiveFile":"runtime-payload-windows-x64-2.9.30.zip","archiveFormat":"zip",)"
      R"("archiveSize":123}}})";

  std::string plan_error(std::string manifest) {
    fs::remove_all(root());
    make_install(std::move(manifest));
    auto plan = plan_payload_archive_cleanup(root());
    return plan ? std::string("<ok>") : plan.error().text();
  }
};

TEST_F(InstallFolderTest, ManifestsMustNameTheInstallerNamespace) {
  const std::string ns = "Manifest does not identify the installer-owned Windows payload namespace";
  auto with = [](std::string_view from, std::string_view to) {
    std::string m(kManifest);
    m.replace(m.find(from), from.size(), to);
    return m;
  };
  struct Case {
    std::string manifest;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::string(kManifest), "<ok>"},
      {with("\"version\":1", "\"version\":2"), ns},
      {with("\"version\":1", "\"version\":1.0"), ns},
      {with("\"archiveSize\":123", "\"archiveSize\":0"), ns},
      {with("\"archiveSize\":123", "\"archiveSize\":5.0"), ns},
      {with("\"archiveSize\":123", "\"archiveSize\":-5"), ns},
      {with("\"archiveFormat\":\"zip\"", "\"archiveFormat\":\"ZIP\""), ns},
      {with("\"appVersion\":\"2.9.30\"", "\"appVersion\":\"\""), ns},
      {with("\"kind\":\"nuvra-runtime-payload-index\"", "\"kind\":\"other\""), ns},
      {with("x64-2.9.30.zip", "x64-2.9.31.zip"), ns},
      {with("\"payloadVersion\":\"2.9.30\"", "\"payloadVersion\":2"),
       "Missing bundled payload version"},
      {with("\"archiveFile\"", "\"archive\""), "Missing Windows bundled payload archive"},
      {"{not json", "Invalid bundled payload ownership manifest"},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_error(c.manifest), c.error) << c.manifest;
  // The size bound: 65,536 bytes pass, one more does not.
  std::string big(kManifest);
  big.insert(big.size() - 1, ",\"pad\":\"" + std::string(65536 - big.size() - 9, 'x') + "\"");
  ASSERT_EQ(big.size(), 65536u);
  EXPECT_EQ(plan_error(big), "<ok>");
  big.insert(big.size() - 2, "x");
  EXPECT_EQ(plan_error(big), "Bundled payload ownership manifest exceeds its size bound");
}

TEST_F(InstallFolderTest, ArchivesAreRemovedInNameOrderAndNothingElse) {
  make_install();
  archive("runtime-payload-windows-x64-2.9.31.zip");
  archive("runtime-payload-windows-x64-2.9.30.zip");
  archive("runtime-payload-windows-x64-2.9.zip");
  archive("Runtime-payload-windows-x64-2.9.30.zip");
  auto plan = plan_payload_archive_cleanup(root());
  ASSERT_TRUE(plan && *plan) << (plan ? "" : plan.error().text());
  EXPECT_EQ((*plan)->candidates,
            (std::vector<std::string>{"runtime-payload-windows-x64-2.9.30.zip",
                                      "runtime-payload-windows-x64-2.9.31.zip"}));
  auto removed = run_payload_archive_cleanup(**plan);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, (*plan)->candidates);
  EXPECT_EQ(testing::names_in(payload()),
            (std::set<std::string>{"Runtime-payload-windows-x64-2.9.30.zip", "manifest.json",
                                   "runtime-payload-windows-x64-2.9.zip"}));
}

TEST_F(InstallFolderTest, LinksFoldersAndChangesAreRefused) {
  make_install();
  fs::create_directory(payload() / "runtime-payload-windows-x64-1.2.3.zip");
  EXPECT_EQ(plan_payload_archive_cleanup(root()).error().text(),
            "Bundled payload path cannot be a symlink, junction, or unexpected file type");
  fs::remove(payload() / "runtime-payload-windows-x64-1.2.3.zip");
  testing::write_file(temp_path() / "elsewhere.zip", "x");
  fs::create_symlink(temp_path() / "elsewhere.zip",
                     payload() / "runtime-payload-windows-x64-1.2.3.zip");
  EXPECT_EQ(plan_payload_archive_cleanup(root()).error().text(),
            "Bundled payload path cannot be a symlink, junction, or unexpected file type");
  fs::remove(payload() / "runtime-payload-windows-x64-1.2.3.zip");

  // A plan made before the folder changed is not carried out.
  archive("runtime-payload-windows-x64-1.2.3.zip");
  auto plan = plan_payload_archive_cleanup(root());
  ASSERT_TRUE(plan && *plan);
  archive("runtime-payload-windows-x64-1.2.4.zip");
  EXPECT_EQ(run_payload_archive_cleanup(**plan).error().text(),
            "Bundled payload cleanup plan changed before removal");
  EXPECT_TRUE(fs::exists(payload() / "runtime-payload-windows-x64-1.2.3.zip"));

  // No manifest: never guessed.
  fs::remove(payload() / "manifest.json");
  EXPECT_EQ(plan_payload_archive_cleanup(root()).error().text(),
            "Bundled payload ownership manifest is missing");
  // No desktop program or no payload folder: no plan.
  fs::remove(root() / "nuvra-desktop.exe");
  EXPECT_FALSE(*plan_payload_archive_cleanup(root()));
}

TEST_F(InstallFolderTest, TheTargetAndItsHelpersAreCheckedBeforeAnythingRuns) {
  fs::create_directories(root() / "resources" / "runtime-helpers" / "nuvra-cli" / "bin");
  testing::write_file(root() / "Tavrel.EXE", "helper");
  testing::write_file(root() / "resources" / "runtime-helpers" / "nuvra-cli" / "bin" / "nuvra.exe",
                      "n");
  auto target = inspect_installer_target(root());
  ASSERT_TRUE(target && *target) << (target ? "" : target.error().text());
  ASSERT_EQ((*target)->helpers.size(), 2u);
  EXPECT_EQ((*target)->helpers[1], fs::canonical(root() / "Tavrel.EXE")) << "found ignoring case";
  EXPECT_FALSE((*target)->desktop);

  struct Case {
    fs::path folder;
    std::string error;
  };
  fs::create_directory_symlink(root(), temp_path() / "linked");
  const std::vector<Case> cases = {
      {root() / ".." / "Nuvra",
       "Installer target must be an absolute path without parent traversal"},
      {"relative", "Installer target must be an absolute path without parent traversal"},
      {temp_path() / "linked", "Installer target cannot be a file, symlink, or junction"},
      {root() / "Tavrel.EXE", "Installer target cannot be a file, symlink, or junction"},
      {"/", "Installer target cannot be a filesystem root"},
  };
  for (const Case& c : cases) {
    auto refused = inspect_installer_target(c.folder);
    ASSERT_FALSE(refused) << c.folder;
    EXPECT_EQ(refused.error().text(), c.error);
  }
  EXPECT_FALSE(*inspect_installer_target(temp_path() / "missing"));

  // A helper that is a link to another helper of the folder is an alias.
  fs::remove(root() / "Tavrel.EXE");
  fs::create_symlink(root() / "resources" / "runtime-helpers" / "nuvra-cli" / "bin" / "nuvra.exe",
                     root() / "tavrel.exe");
  EXPECT_EQ(inspect_installer_target(root()).error().text(),
            "Installer helper aliases another path or escapes its exact allowlist");
  fs::remove(root() / "tavrel.exe");
  fs::create_symlink(temp_path() / "elsewhere", root() / "tavrel.exe");
  testing::write_file(temp_path() / "elsewhere", "x");
  EXPECT_EQ(inspect_installer_target(root()).error().text(),
            "Installer helper escapes target root");
}

TEST_F(InstallFolderTest, OnlyTheFoldersOwnHelpersAreComponents) {
  InstallerTarget target{root(), {root() / "tavrel.exe"}, root() / "nuvra-desktop.exe"};
  EXPECT_EQ(classify_component_process(target, root() / "tavrel.exe", true, true),
            ComponentDecision::kStop);
  EXPECT_EQ(classify_component_process(target, root() / "tavrel.exe", false, true),
            ComponentDecision::kRefuse);
  EXPECT_EQ(classify_component_process(target, root() / "tavrel.exe", true, false),
            ComponentDecision::kRefuse);
  EXPECT_EQ(classify_component_process(target, root() / "nuvra-desktop.exe", true, true),
            ComponentDecision::kNotAComponent);
  EXPECT_EQ(classify_component_process(target, temp_path() / "tavrel.exe", true, true),
            ComponentDecision::kNotAComponent);
  EXPECT_EQ(classify_component_process(target, fs::path(root().string() + "2") / "tavrel.exe", true,
                                       true),
            ComponentDecision::kNotAComponent)
      << "a sibling folder with a longer name is not inside";
}

TEST_F(InstallFolderTest, TheModeAnswersOneSortedLine) {
  const std::vector<std::string> missing = {"p", "--quiesce-update-helpers", "--install-dir",
                                            (temp_path() / "none").string(),
                                            "--cleanup-bundled-runtime-archives"};
  auto outcome = run_installer_quiesce_mode(missing);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->exit_code, 0);
  EXPECT_EQ(outcome->line, R"({"existingTarget":false,"ok":true,"removedBundledArchiveCount":0,)"
                           R"("removedBundledArchiveNames":[],"schemaVersion":1,"stoppedPids":[]})"
                           "\n");
  make_install();
  archive("runtime-payload-windows-x64-2.9.30.zip");
  const std::vector<std::string> plain = {"p", "--quiesce-update-helpers", "--install-dir",
                                          root().string()};
  outcome = run_installer_quiesce_mode(plain);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->line, R"({"existingTarget":true,"ok":true,"schemaVersion":1,"stoppedPids":[]})"
                           "\n");
  EXPECT_FALSE(run_installer_quiesce_mode(std::vector<std::string>{"p", "--install-dir", "/x"}));
}

}  // namespace
}  // namespace nuvra::desktop_lifecycle
