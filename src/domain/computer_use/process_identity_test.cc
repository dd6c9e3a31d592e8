// The process identity against real folders: a bare executable, a bundle with and without its
// identifier, and the running test program itself.
#include "domain/computer_use/process_identity.h"

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::computer_use {
namespace {
namespace fs = std::filesystem;

TEST(ProcessIdentityTest, BundlesAndBareExecutables) {
  nuvra::testing::TempDir dir;
  const fs::path bundle = dir.path() / "Nuvra.app";
  const fs::path exe = bundle / "Contents" / "MacOS" / "nuvra_desktop";
  nuvra::testing::write_file(exe, "");
  const std::string plain_message =
      "Computer Use permissions are checked for the current app bundle at " + bundle.string() + ".";
  struct Case {
    std::optional<std::string> plist;  // none: no Info.plist
    std::optional<std::string> id;
  };
  for (const Case& c : std::vector<Case>{
           {R"(<dict><key>CFBundleIdentifier</key>  <string> com.nuvra.desktop </string></dict>)",
            "com.nuvra.desktop"},
           {R"(<dict><key>CFBundleName</key><string>Nuvra</string></dict>)", std::nullopt},
           {R"(<key>CFBundleIdentifier</key><string>   </string>)", std::nullopt},
           {R"(<key>CFBundleIdentifier</key><string>cut)", std::nullopt},
           {std::nullopt, std::nullopt},
       }) {
    const fs::path plist = bundle / "Contents" / "Info.plist";
    fs::remove(plist);
    if (c.plist) nuvra::testing::write_file(plist, *c.plist);
    const auto identity = process_identity_of(exe);
    EXPECT_EQ(identity.kind, "app_bundle");
    EXPECT_EQ(identity.bundle_path, bundle.string());
    EXPECT_EQ(identity.bundle_id, c.id) << c.plist.value_or("-");
    EXPECT_EQ(identity.message,
              c.id ? "Computer Use is requested by app bundle com.nuvra.desktop at " +
                         bundle.string() +
                         "; desktop Accessibility is checked for Nuvra Desktop Control."
                   : plain_message);
  }

  const auto bare = process_identity_of(fs::path("/opt/nuvra/bin/nuvra_desktop"));
  EXPECT_EQ(bare, (ComputerUseProcessIdentity{
                      "unbundled_executable",
                      "Computer Use permissions are checked for the current executable at "
                      "/opt/nuvra/bin/nuvra_desktop. Dev builds may need a fresh macOS Screen "
                      "Recording grant after rebuild or restart.",
                      "/opt/nuvra/bin/nuvra_desktop"}));
  EXPECT_EQ(
      to_json_text(process_identity_of(std::nullopt)),
      R"({"kind":"unbundled_executable","message":"Computer Use permissions are checked for the current Nuvra Desktop process.","executablePath":null,"bundlePath":null,"bundleId":null})");
  // This program is no bundle.
  EXPECT_EQ(computer_use_process_identity().kind, "unbundled_executable");
  EXPECT_TRUE(computer_use_process_identity().executable_path);
}

TEST(EvidenceSegment, KeepsLettersDigitsAndUnderscores) {
  for (auto [in, out] :
       std::vector<std::pair<std::string, std::string>>{{"run 42/A", "run-42-A"},
                                                        {"computer.app.open", "computer-app-open"},
                                                        {"a..b", "a--b"},
                                                        {"////", "unknown"},
                                                        {"---", "unknown"},
                                                        {"", "unknown"},
                                                        {"-a_b-", "a_b"},
                                                        {"\xc3\xa9", "unknown"},
                                                        {"a\xc3\xa9"
                                                         "b",
                                                         "a-b"},
                                                        {"x\xe2\x82\xac\xe2\x82\xacy", "x--y"}})
    EXPECT_EQ(sanitize_evidence_segment(in), out) << in;
}

}  // namespace
}  // namespace nuvra::domain::computer_use
