// WeChat account status rows over stored account documents.
#include "domain/shared_helpers/wechat_account_rows.h"

#include <map>

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace nuvra::domain::shared_helpers {
namespace {

TEST(WeChatAccountRows, OneRowPerListedAccount) {
  // Each document covers one shape: a token of three spaces, a usable token without baseUrl and
  // with a numeric userId, a complete one, and valid JSON that is not an object.
  const std::map<std::string, std::string> files = {
      {"blank", R"({"token":"   ","baseUrl":"https://w.example"})"},
      {"no-base", R"({"token":"t","userId":7,"savedAt":"2026-01-01"})"},
      {"full", R"({"token":"t","baseUrl":"https://w.example","userId":"u1"})"},
      {"array", "[1]"},
  };
  auto reader = [&](const std::string& id) -> std::optional<boost::json::value> {
    auto it = files.find(id);
    if (it == files.end()) return std::nullopt;
    return boost::json::parse(it->second);
  };
  const auto rows =
      wechat_account_status_rows({"full", "blank", "no-base", "missing", "array"}, reader);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].account_id, "full");
  EXPECT_EQ(rows[0].state, "ready");
  EXPECT_TRUE(rows[0].base_url_present);
  EXPECT_EQ(rows[0].user_id, "u1");
  EXPECT_EQ(rows[1].state, "credential_missing");
  EXPECT_TRUE(rows[1].base_url_present);
  EXPECT_EQ(rows[2].state, "ready");
  EXPECT_FALSE(rows[2].base_url_present);
  // The stored userId is the number 7, and a number is not turned into text, so the row has no
  // user id.
  EXPECT_FALSE(rows[2].user_id);
  EXPECT_EQ(rows[2].saved_at, "2026-01-01");
  // Rows 3 and 4 have different causes, an id the reader answers with nullopt and a document that
  // is an array, yet both expect the same credential_missing row.
  for (int i : {3, 4}) {
    EXPECT_EQ(rows[i].state, "credential_missing");
    EXPECT_FALSE(rows[i].token_present || rows[i].base_url_present);
  }
  EXPECT_EQ(rows[3].channel, "wechat");
  EXPECT_FALSE(rows[3].error);
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
