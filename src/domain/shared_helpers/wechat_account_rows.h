// The status rows of the WeChat channel's logged-in accounts: whether each stored account file
// holds what the channel needs to use it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/record.h"

namespace nuvra::domain::shared_helpers {

struct ChannelAccountStatusRow {
  std::string channel;
  std::string account_id;
  std::string state;  // "ready" or "credential_missing"
  std::optional<std::string> user_id;
  std::optional<std::string> saved_at;
  std::optional<std::string> error;
  bool base_url_present = false;
  bool token_present = false;
  friend bool operator==(const ChannelAccountStatusRow&, const ChannelAccountStatusRow&) = default;
};
NUVRA_RECORD(ChannelAccountStatusRow, "ChannelAccountStatusRow", field("channel", &T::channel),
             field("accountId", &T::account_id), field("state", &T::state),
             field("userId", &T::user_id), field("savedAt", &T::saved_at),
             field("error", &T::error), field("baseUrlPresent", &T::base_url_present),
             field("tokenPresent", &T::token_present))

// An account's stored JSON, none when its file is missing or not JSON.
using WeChatAccountReader = std::function<std::optional<boost::json::value>(const std::string&)>;

// One row per listed account, in the list's order; never fails.
std::vector<ChannelAccountStatusRow> wechat_account_status_rows(
    const std::vector<std::string>& account_ids, const WeChatAccountReader& read_account);

}  // namespace nuvra::domain::shared_helpers
