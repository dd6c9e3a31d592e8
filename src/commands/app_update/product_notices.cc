/*
 * Lists product notices from a local cache, refreshed from the cloud feed when asked, and keeps
 * the user's dismissals and on/off choice. The list call loads both the notice state and the feed
 * cache, may replace the cached notices, then builds its answer from the two. A failed refresh is
 * logged and recorded but not returned, so the caller still gets the notices cached before.
 * Dismissing and switching load the state, change it and save it, and leave the cache alone.
 */
#include "commands/app_update/product_notices.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "commands/app_update/update_check.h"
#include "invoke/handler_frame.h"
#include "utils/http_client/http_client.h"
#include "utils/logging.h"
#include "utils/product_version.h"
#include "utils/time.h"

namespace nuvra::commands::app_update {

namespace dn = domain::notices;
namespace hc = utils::http_client;

namespace {

// The feed's notices, or the reason the refresh did not happen.
Result<std::vector<dn::StoredNotice>> fetch_notice_feed() {
  // The product cloud's request bounds; the proxy follows libcurl's environment rules.
  hc::HttpRequest request;
  request.connect_timeout = std::chrono::seconds(10);
  request.timeout = std::chrono::seconds(20);
  request.url = notices_feed_url() + "?version=" + std::string(kProductVersion);
  // One byte past the bound is kept so an over-long body is told apart from one at the bound.
  const hc::HttpReply reply = hc::fetch(request, dn::kMaxFeedBytes + 1);
  // A transport failure and any status outside 200 to 299 give the same reason; the body is not
  // parsed in either case.
  if (reply.failure || reply.status < 200 || reply.status > 299) {
    return fail("notice_feed_unavailable");
  }
  if (reply.body_truncated) return fail("notice_feed_too_large");
  return dn::parse_notice_feed(reply.body);
}

}  // namespace

std::string notices_feed_url() { return update_hosts().cloud + "/api/notices/v1/feed"; }

Result<dn::NoticeList> product_notices_list(std::string_view locale, bool refresh) {
  const dn::NoticeState state = dn::load_notice_state();
  dn::FeedCache cache = dn::load_feed_cache();
  // All three must hold, so with notices switched off no request is sent, even when the caller
  // asks for a refresh.
  if (state.enabled && refresh && dn::feed_refresh_due(cache, now())) {
    Result<std::vector<dn::StoredNotice>> fetched = fetch_notice_feed();
    if (!fetched) {
      NUVRA_LOG_INFO(dn::kLogTarget, "[notices] feed not refreshed: {}", fetched.error().text());
      dn::record_feed_failure(now());
    } else {
      // The cache is changed in memory before it is saved. If the save fails, this answer still
      // shows the new notices, while the file keeps whatever the failed save left.
      cache.notices = std::move(*fetched);
      cache.fetched_at = dn::unix_now_seconds();
      dn::clear_feed_failure();
      if (Status saved = dn::save_feed_cache(cache); !saved) {
        NUVRA_LOG_WARN(dn::kLogTarget, "[notices] cache write failed: {}", saved.error().text());
      }
    }
  }
  return dn::build_notice_list(cache.notices, state, locale, kProductVersion, "windows",
                               dn::unix_now_seconds());
}

// An empty list also ends here, since none_of is true for it. One well-formed id is enough to go
// on, and the whole list is then handed over.
Status product_notices_dismiss(const std::vector<std::string>& ids) {
  // Nothing to add: the state file is neither read nor written.
  if (std::none_of(ids.begin(), ids.end(), dn::is_notice_id)) return ok();
  dn::NoticeState state = dn::load_notice_state();
  // False means the state did not change, so the file is not rewritten.
  if (!dn::dismiss_notice_ids(state, ids)) return ok();
  return dn::save_notice_state(state);
}

Status product_notices_set_enabled(bool enabled) {
  // The state is loaded first so that saving the switch keeps the dismissals already stored.
  dn::NoticeState state = dn::load_notice_state();
  state.enabled = enabled;
  return dn::save_notice_state(state);
}

Status register_product_notice_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(
      table, "product_notices_list", "product_notices_load",
      [](std::string locale, std::optional<bool> refresh) {
        // A call without "refresh" reads the cache only and sends no request.
        return product_notices_list(locale, refresh.value_or(false));
      },
      invoke::json_arg<std::string>("locale"), invoke::json_arg<std::optional<bool>>("refresh")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "product_notices_dismiss", "product_notices_dismiss",
      [](std::vector<std::string> ids) { return product_notices_dismiss(ids); },
      invoke::json_arg<std::vector<std::string>>("ids")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "product_notices_set_enabled", "product_notices_set_enabled",
      [](bool enabled) { return product_notices_set_enabled(enabled); },
      invoke::json_arg<bool>("enabled")));
  return ok();
}

}  // namespace nuvra::commands::app_update
