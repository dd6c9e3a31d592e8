// The verification words against their table.
#include "domain/workflow_capabilities/completion_verification.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace nuvra::domain::workflow_capabilities {
namespace {

TEST(CompletionVerificationTest, MethodsStatusesAndTheirPairs) {
  for (std::string_view m : {"none", "provider_receipt", "read_after_write", "browser_readback",
                             "response_contract", "artifact_validation"}) {
    EXPECT_TRUE(is_known_verification_method(m)) << m;
  }
  for (std::string_view m : {" none", "None", "receipt", ""}) {
    EXPECT_FALSE(is_known_verification_method(m)) << m;
  }
  const std::string_view statuses[] = {"pending", "confirmed", "mismatch", "unverifiable"};
  for (std::string_view s : statuses) EXPECT_TRUE(is_known_verification_status(s)) << s;
  EXPECT_FALSE(is_known_verification_status("Pending"));
  const std::pair<std::string_view, std::vector<std::string_view>> allowed[] = {
      {"failed", {"mismatch", "unverifiable"}},
      {"blocked", {"unverifiable"}},
      {"confirmed", {"confirmed"}},
      {"uncertain", {"pending", "unverifiable"}},
      {"accepted_pending", {"pending"}},
      {"done", {}},
      {"Confirmed", {}},
  };
  for (const auto& [outcome, ok] : allowed) {
    for (std::string_view s : statuses) {
      const bool expected = std::ranges::find(ok, s) != ok.end();
      EXPECT_EQ(is_consistent_verification(outcome, s), expected) << outcome << " " << s;
    }
  }
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities
