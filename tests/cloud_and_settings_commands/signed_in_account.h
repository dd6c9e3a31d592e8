// A signed-in account for the channel tests: verified, its ids, both base URLs at the stand-in
// cloud and its key. Each test adds what its case needs before storing it. Also the stamps its
// expiry times are written in.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "commands/cloud_account/cloud_account.h"
#include "utils/time.h"

namespace nuvra::cloud_channel_test {

inline commands::cloud_account::CloudAccountSettings signed_in_account(const std::string& origin,
                                                                       std::string account_id,
                                                                       std::string device_id,
                                                                       std::string key) {
  commands::cloud_account::CloudAccountSettings s;
  s.verified = true;
  s.account_id = std::move(account_id);
  s.device_id = std::move(device_id);
  s.cloud_base_url = origin;
  s.portal_base_url = origin;
  s.api_key = std::move(key);
  return s;
}

// The RFC 3339 stamp of a moment that far from now (past when negative).
inline std::string in(std::chrono::seconds from_now) { return format_rfc3339(now() + from_now); }

}  // namespace nuvra::cloud_channel_test
