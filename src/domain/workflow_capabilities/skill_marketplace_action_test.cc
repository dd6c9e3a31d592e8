// The skill marketplace action: input refusals in their order, the pinned npm argument vector,
// slugs checked before they reach it, and the vector the prepared command starts npm with.

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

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

TEST(SkillMarketplaceArguments, ThePreparedCommandStartsNpmWithTheVector) {
  // A stand-in npm on PATH: the builder only starts programs it finds there.
  const fs::path bin = fs::temp_directory_path() / ("skill-npm-" + std::to_string(::getpid()));
  fs::create_directories(bin);
  std::ofstream(bin / "npm") << "#!/bin/sh\n";
  fs::permissions(bin / "npm", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  auto prepared = prepare_policy_command(action("nuvra.skill.marketplace.install", "pdf-tools"));
  ::setenv("PATH", old_path.c_str(), 1);
  fs::remove_all(bin);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->program, "npm");
  EXPECT_TRUE(prepared->requires_confirmation);
  std::vector<std::string> argv{prepared->program};
  argv.insert(argv.end(), prepared->args.begin(), prepared->args.end());
  EXPECT_EQ(argv, fixed_and({"install", "pdf-tools", "--target",
                             storage_plane::skills_component_dir().string()}));
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities
