// WeChat account status rows: a token makes an account ready; the base URL is reported only.
#include "domain/shared_helpers/wechat_account_rows.h"

#include <boost/json/object.hpp>

#include "utils/text.h"

namespace nuvra::domain::shared_helpers {

namespace {

// Builds one status row per account id by reading its stored JSON through the supplied reader and
// noting which members are present. Text members are taken only when they really are strings, so
// malformed data reads as absent rather than throwing. The token alone decides the state.
std::optional<std::string> string_member(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

bool nonblank_member(const boost::json::object& o, std::string_view key) {
  auto text = string_member(o, key);
  return text && !is_blank(*text);
}

}  // namespace

std::vector<ChannelAccountStatusRow> wechat_account_status_rows(
    const std::vector<std::string>& account_ids, const WeChatAccountReader& read_account) {
  std::vector<ChannelAccountStatusRow> rows;
  rows.reserve(account_ids.size());
  for (const std::string& id : account_ids) {
    ChannelAccountStatusRow row;
    row.channel = "wechat";
    row.account_id = id;
    const std::optional<boost::json::value> stored = read_account(id);
    // An account with no stored value, or one that is not an object, still gets a row; its flags
    // stay false, so it ends as "credential_missing".
    if (stored && stored->is_object()) {
      const boost::json::object& o = stored->as_object();
      row.token_present = nonblank_member(o, "token");
      row.base_url_present = nonblank_member(o, "baseUrl");
      // Unlike the two flags, these texts are passed on as stored, so an empty string stays
      // present.
      row.user_id = string_member(o, "userId");
      row.saved_at = string_member(o, "savedAt");
    }
    row.state = row.token_present ? "ready" : "credential_missing";
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace nuvra::domain::shared_helpers
