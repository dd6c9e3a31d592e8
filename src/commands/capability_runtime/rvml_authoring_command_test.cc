// RVML authoring's one credential refresh: which failures count as the managed gateway refusing
// the credential, the retry after a refresh, and the texts when the refresh or the retry fails.
#include "commands/capability_runtime/rvml_authoring_command.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/runtime.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace ae = video_auto_edit;

TEST(RvmlCredentialRefreshTest, WhichFailuresAreARefusedManagedCredential) {
  struct Case {
    std::optional<std::string> provider;
    std::string error;
    bool refused;
  };
  const Case cases[] = {
      {"velkora", "gateway answered HTTP 401", true},
      {" velkora ", "Unauthorized", true},
      {"velkora", "Invalid Token", true},
      {"velkora", "HTTP 500 from gateway", false},
      {"Velkora", "HTTP 401", false},
      {"openai", "velkora HTTP 401", false},
      {std::nullopt, "VELKORA gateway: invalid token", true},
      {std::nullopt, "invalid token", false},
      {"   ", "Velkora: unauthorized", true},
      {"   ", "unauthorized", false},
      {"", "velkora http 401", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_managed_credential_auth_error(c.provider, c.error), c.refused)
        << c.provider.value_or("<none>") << " / " << c.error;
  }
}

struct Script {
  std::vector<ae::PlanText<ae::VideoRvmlAuthoringResult>> answers;
  Status refresh = ok();
  int authored = 0;
  int refreshed = 0;
  RvmlAuthoringServices services() {
    return {[this](const ae::VideoRvmlAuthoringInput&) { return answers.at(authored++); },
            [this] {
              ++refreshed;
              return refresh;
            }};
  }
};

ae::VideoRvmlAuthoringInput input(std::optional<std::string> provider) {
  ae::VideoRvmlAuthoringInput in;
  in.instruction = "make it shorter";
  in.baseline_rvml = "<rvml></rvml>";
  in.provider_id = std::move(provider);
  return in;
}

ae::VideoRvmlAuthoringResult authored(std::string rvml) {
  ae::VideoRvmlAuthoringResult out;
  out.rvml = std::move(rvml);
  return out;
}

TEST(RvmlCredentialRefreshTest, RefreshesOnceAndTriesOnceMore) {
  Script script{{std::unexpected(std::string("velkora: HTTP 401")), authored("<rvml>b</rvml>")}};
  auto result = author_video_rvml_with_refresh(input("velkora"), script.services());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->rvml, "<rvml>b</rvml>");
  EXPECT_EQ(script.refreshed, 1);
  EXPECT_EQ(script.authored, 2);
}

TEST(RvmlCredentialRefreshTest, OtherFailuresAndSecondFailuresAreFinal) {
  // Not the managed gateway: the text as it is, no refresh.
  Script other{{std::unexpected(std::string("HTTP 401 from openai"))}};
  auto plain = author_video_rvml_with_refresh(input("openai"), other.services());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "HTTP 401 from openai");
  EXPECT_EQ(other.refreshed, 0);
  // The retry is refused again: its text is the answer and nothing is refreshed twice.
  Script twice{{std::unexpected(std::string("HTTP 401")),
                std::unexpected(std::string("HTTP 401 again"))}};
  auto second = author_video_rvml_with_refresh(input("velkora"), twice.services());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "HTTP 401 again");
  EXPECT_EQ(twice.refreshed, 1);
  EXPECT_EQ(twice.authored, 2);
}

// A 401 from one route with the program's stop cutting off the next: the stop ends the work,
// with no credential refresh and no second try after it.
TEST(RvmlCredentialRefreshTest, NothingIsRefreshedOrTriedAgainOnceTheStopBegan) {
  runtime::Runtime::shared().start();
  Script script{{std::unexpected(std::string(
      "RVML model authoring failed: velkora/m-1: HTTP 401; other/m-2: request cancelled"))}};
  RvmlAuthoringServices services = script.services();
  services.author = [author = services.author](const ae::VideoRvmlAuthoringInput& in) {
    auto out = author(in);
    runtime::Runtime::shared().stop();
    return out;
  };
  auto result = author_video_rvml_with_refresh(input("velkora"), services);
  runtime::Runtime::shared().start();
  ASSERT_FALSE(result);
  EXPECT_EQ(script.refreshed, 0);
  EXPECT_EQ(script.authored, 1);
}

TEST(RvmlCredentialRefreshTest, AFailedRefreshIsReportedScrubbedAndCut) {
  Script script{{std::unexpected(std::string("HTTP 401"))}};
  script.refresh = fail(std::string(400, 'x'));
  auto result = author_video_rvml_with_refresh(input("velkora"), script.services());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "RVML provider credential refresh failed: " + std::string(297, 'x') + "...");
  EXPECT_EQ(script.authored, 1);
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime
