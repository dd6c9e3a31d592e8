// The skill marketplace action: input refusals in their order, the pinned npm argument vector,
// slugs checked before they reach it, and the vector handed unchanged to a stand-in npm.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/workflow_capabilities/capability_test_fixture.h"
#include "domain/workflow_capabilities/command_policy_commands.h"
#include "storage_plane/state_layout.h"

namespace nuvra::domain::workflow_capabilities {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;

const std::vector<std::string> kFixed{"npm", "exec",   "--yes", "--package", "skillry-cli@0.1.1",
                                      "--",  "skillry"};

std::vector<std::string> fixed_and(std::vector<std::string> tail) {
  std::vector<std::string> out = kFixed;
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

json::value action(std::string_view policy, json::value slug = nullptr) {
  json::object o{{"providerId", "skillry"}, {"policyId", policy}};
  if (!slug.is_null()) o["skillSlug"] = slug;
  return o;
}

TEST(SkillMarketplaceArguments, RefusalsComeProviderPolicySlugInThatOrder) {
  struct Case {
    json::value input;
    std::string code;
  };
  const std::string install = "nuvra.skill.marketplace.install";
  const std::vector<Case> cases{
      {json::array{"skillry"}, "skill_marketplace_provider_required"},
      {json::object{}, "skill_marketplace_provider_required"},
      {json::object{{"providerId", "  "}, {"policyId", "x"}},
       "skill_marketplace_provider_required"},
      {json::object{{"providerId", 7}}, "skill_marketplace_provider_required"},
      {json::object{{"providerId", "Skillry"}, {"policyId", "also bad"}},
       "skill_marketplace_provider_not_registered"},
      {json::object{{"providerId", "skillry"}}, "skill_marketplace_policy_required"},
      {json::object{{"providerId", "skillry"}, {"policyId", "nuvra.skill.marketplace.remove"}},
       "skill_marketplace_action_denied"},
      {json::object{{"providerId", "skillry"}, {"policyId", "NUVRA.skill.marketplace.status"}},
       "skill_marketplace_action_denied"},
      {action(install), "skill_slug_required"},
      {action(install, "   "), "skill_slug_required"},
      {action(install, 3), "skill_slug_required"},
      {action(install, "Pdf-tools"), "skill_slug_invalid"},
      {action(install, "-rf"), "skill_slug_invalid"},
      {action(install, "pdf_tools"), "skill_slug_invalid"},
      {action(install, "a/../b"), "skill_slug_invalid"},
      {action(install, "pdf.tools"), "skill_slug_invalid"},
      {action(install, "--target=/etc"), "skill_slug_invalid"},
      {action(install, json::string(std::string(97, 'a'))), "skill_slug_invalid"},
  };
  for (const Case& c : cases) {
    auto argv = skill_marketplace_arguments(c.input);
    ASSERT_FALSE(argv) << json::serialize(c.input);
    EXPECT_EQ(argv.error(), c.code) << json::serialize(c.input);
  }
}

TEST(SkillMarketplaceArguments, FixedVectorsPerPolicy) {
  EXPECT_EQ(skill_marketplace_arguments(action("nuvra.skill.marketplace.status", "BAD_SLUG")),
            fixed_and({"status"}));
  EXPECT_EQ(
      skill_marketplace_arguments(json::object{{"providerId", " skillry\n"},
                                               {"policyId", " nuvra.skill.marketplace.connect"},
                                               {"skillSlug", 5}}),
      fixed_and({"login"}));
  const std::string skills = storage_plane::skills_component_dir().string();
  EXPECT_EQ(skill_marketplace_arguments(action("nuvra.skill.marketplace.install", "  pdf-tools2 ")),
            fixed_and({"install", "pdf-tools2", "--target", skills}));
  const std::string longest(96, 'z');
  EXPECT_EQ(
      skill_marketplace_arguments(action("nuvra.skill.marketplace.install", json::string(longest))),
      fixed_and({"install", longest, "--target", skills}));
}

class SkillMarketplaceRunTest : public testing::CapabilityFixture {
 protected:
  void SetUp() override {
    CapabilityFixture::SetUp();
    bin_ = fs::temp_directory_path() / ("skill-npm-" + std::to_string(::getpid()));
    fs::remove_all(bin_);
    fs::create_directories(bin_);
    // A stand-in npm that writes each argument on its own line.
    std::ofstream(bin_ / "npm") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > "
                                << (bin_ / "args.txt").string() << "\n";
    fs::permissions(bin_ / "npm", fs::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(bin_);
    CapabilityFixture::TearDown();
  }
  std::vector<std::string> recorded() const {
    std::ifstream in(bin_ / "args.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  fs::path bin_;
  std::string old_path_;
};

TEST_F(SkillMarketplaceRunTest, TheStandInNpmReceivesTheVector) {
  auto prepared = prepare_policy_command(action("nuvra.skill.marketplace.install", "pdf-tools"));
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->program, "npm");
  ASSERT_TRUE(prepared->requires_confirmation);

  workflow::ControlledCommandRequest request;
  request.request_id = "req-1";
  request.policy_id = "nuvra.skill.marketplace.status";
  request.run_id = "run-1";
  request.input = json::object{{"providerId", "skillry"}};
  auto ran = run_nuvra_command(request);
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(*ran);
  EXPECT_FALSE((*ran)->failed) << (*ran)->summary;
  std::vector<std::string> tail(kFixed.begin() + 1, kFixed.end());
  tail.push_back("status");
  EXPECT_EQ(recorded(), tail);

  // A refused slug never starts the program.
  fs::remove(bin_ / "args.txt");
  request.policy_id = "nuvra.skill.marketplace.install";
  request.input = json::object{{"providerId", "skillry"}, {"skillSlug", "x;touch y"}};
  request.requires_approval = true;
  auto refused = run_nuvra_command(request);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("skill_slug_invalid"), std::string::npos) << refused.error();
  EXPECT_FALSE(fs::exists(bin_ / "args.txt"));
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities
