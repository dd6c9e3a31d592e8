// Product notices: the feed as the product cloud sends it (read leniently, one notice at a
// time), the normalised and bounded notices kept in "state/notices/feed.json", the user's switch
// and dismissed ids in "state/notices/state.json", and the views the interface lists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::domain::notices {

inline constexpr std::string_view kLogTarget = "nuvra::commands::product_notices";
inline constexpr std::size_t kMaxFeedBytes = 262144;
inline constexpr std::size_t kMaxStoredNotices = 20;
inline constexpr std::size_t kMaxDismissed = 200;

// ---- wire records of the feed response ----

struct ItemWire {
  std::optional<std::string> icon;
  std::string title;
  std::optional<std::string> text;
};
NUVRA_RECORD(ItemWire, "ItemWire", field("icon", &T::icon).defaulted(), field("title", &T::title),
             field("text", &T::text).defaulted())

struct CopyWire {
  std::string title;
  std::optional<std::string> summary;
  std::optional<std::string> action_label;
  std::vector<ItemWire> items;
};
NUVRA_RECORD(CopyWire, "CopyWire", field("title", &T::title),
             field("summary", &T::summary).defaulted(),
             field("actionLabel", &T::action_label).defaulted(),
             field("items", &T::items).defaulted())

struct ActionWire {
  std::string page;
  std::optional<std::string> tab;
};
NUVRA_RECORD(ActionWire, "ActionWire", field("page", &T::page), field("tab", &T::tab).defaulted())

struct NoticeWire {
  std::string id;
  std::optional<std::string> kind;
  std::optional<std::string> min_version;
  std::optional<std::string> max_version;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::string> starts_at;
  std::optional<std::string> ends_at;
  std::optional<std::string> image;
  std::optional<ActionWire> action;
  std::optional<std::string> learn_more;
  std::map<std::string, CopyWire> locales;
};
// Every element between the id and the texts may be left out, in both forms.
NUVRA_RECORD(NoticeWire, "NoticeWire", field("id", &T::id), field("kind", &T::kind).defaulted(),
             field("minVersion", &T::min_version).defaulted(),
             field("maxVersion", &T::max_version).defaulted(),
             field("platforms", &T::platforms).defaulted(),
             field("startsAt", &T::starts_at).defaulted(), field("endsAt", &T::ends_at).defaulted(),
             field("image", &T::image).defaulted(), field("action", &T::action).defaulted(),
             field("learnMore", &T::learn_more).defaulted(), field("locales", &T::locales))

// Each notice is kept as its text and read as a record from it: a notice that names a key twice
// is dropped like any other that does not read, where a parsed value would keep the last.
struct FeedWire {
  std::uint32_t schema_version = 0;
  std::vector<RawJson> notices;
};
NUVRA_RECORD(FeedWire, "FeedWire", field("schemaVersion", &T::schema_version).required(),
             field("notices", &T::notices).defaulted())

// ---- stored records ----

struct NoticeItem {
  std::string icon;
  std::string title;
  std::optional<std::string> text;
  friend bool operator==(const NoticeItem&, const NoticeItem&) = default;
};
NUVRA_RECORD(NoticeItem, "NoticeItem", field("icon", &T::icon), field("title", &T::title),
             field("text", &T::text))

struct NoticeCopy {
  std::string title;
  std::optional<std::string> summary;
  std::optional<std::string> action_label;
  std::vector<NoticeItem> items;
  friend bool operator==(const NoticeCopy&, const NoticeCopy&) = default;
};
NUVRA_RECORD(NoticeCopy, "NoticeCopy", field("title", &T::title), field("summary", &T::summary),
             field("actionLabel", &T::action_label), field("items", &T::items).required())

struct NoticeAction {
  std::string page;
  std::optional<std::string> tab;
  friend bool operator==(const NoticeAction&, const NoticeAction&) = default;
};
NUVRA_RECORD(NoticeAction, "NoticeAction", field("page", &T::page), field("tab", &T::tab))

struct StoredNotice {
  std::string id;
  std::string kind;
  std::optional<std::string> min_version;
  std::optional<std::string> max_version;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::int64_t> starts_at;
  std::optional<std::int64_t> ends_at;
  std::optional<std::string> image_url;
  std::optional<NoticeAction> action;
  std::optional<std::string> learn_more_url;
  std::map<std::string, NoticeCopy> locales;
  friend bool operator==(const StoredNotice&, const StoredNotice&) = default;
};
NUVRA_RECORD(StoredNotice, "StoredNotice", field("id", &T::id), field("kind", &T::kind),
             field("minVersion", &T::min_version), field("maxVersion", &T::max_version),
             field("platforms", &T::platforms), field("startsAt", &T::starts_at),
             field("endsAt", &T::ends_at), field("imageUrl", &T::image_url),
             field("action", &T::action), field("learnMoreUrl", &T::learn_more_url),
             field("locales", &T::locales).required())

struct FeedCache {
  std::int64_t fetched_at = 0;
  std::vector<StoredNotice> notices;
};
NUVRA_RECORD(FeedCache, "FeedCache", field("fetchedAt", &T::fetched_at).required(),
             field("notices", &T::notices).required())

struct NoticeState {
  bool enabled = true;
  std::vector<std::string> dismissed;
};
NUVRA_RECORD(NoticeState, "NoticeState", field("enabled", &T::enabled).defaulted(),
             field("dismissed", &T::dismissed).defaulted())

// ---- views ----

struct NoticeView {
  std::string id;
  std::string kind;
  std::optional<std::int64_t> published_at;
  std::optional<std::string> image_url;
  std::optional<NoticeAction> action;
  std::optional<std::string> learn_more_url;
  std::string title;
  std::optional<std::string> summary;
  std::optional<std::string> action_label;
  std::vector<NoticeItem> items;
  bool dismissed = false;
};
NUVRA_RECORD(NoticeView, "NoticeView", field("id", &T::id), field("kind", &T::kind),
             field("publishedAt", &T::published_at), field("imageUrl", &T::image_url),
             field("action", &T::action), field("learnMoreUrl", &T::learn_more_url),
             field("title", &T::title), field("summary", &T::summary),
             field("actionLabel", &T::action_label), field("items", &T::items),
             field("dismissed", &T::dismissed))

struct NoticeList {
  bool enabled = true;
  std::vector<NoticeView> notices;
  std::vector<std::string> dismissed_ids;
};
NUVRA_RECORD(NoticeList, "NoticeList", field("enabled", &T::enabled), field("notices", &T::notices),
             field("dismissedIds", &T::dismissed_ids))

// ---- operations ----

// The product's web domain, which notice links must belong to: NUVRA_PRODUCT_WEB_DOMAIN (read
// at each use), else the built-in one.
std::string product_web_domain();

std::filesystem::path notices_dir();
NoticeState load_notice_state();
Status save_notice_state(const NoticeState& state);
FeedCache load_feed_cache();
Status save_feed_cache(const FeedCache& cache);
// "notice_state_path_invalid" without a parent folder, "notice_state_write_failed" for any
// other failed step; the earlier document is kept then.
Status write_notice_json(const std::filesystem::path& path, std::string_view pretty_json);

// The candidate's code before its first "-" or "_" equals the base, byte for byte.
bool matches_language_base(std::string_view base, std::string_view candidate);

bool is_notice_id(std::string_view id);
std::optional<std::string> collapse_whitespace_and_truncate(std::string_view text,
                                                            std::size_t max_chars);
std::optional<std::string> accept_product_link(std::string_view text);
std::optional<std::vector<std::uint64_t>> parse_notice_version(std::string_view text);
// RFC 3339 (date and time may be split by a space) or a bare "%Y-%m-%d" (midnight UTC).
std::optional<std::int64_t> parse_notice_time(std::string_view text);

std::vector<NoticeItem> convert_notice_items(const std::vector<ItemWire>& items, std::size_t limit);
std::optional<NoticeCopy> convert_notice_copy(const CopyWire& copy);
std::optional<StoredNotice> convert_feed_notice(std::string_view text);
// "notice_feed_too_large", "notice_feed_invalid" or "notice_feed_unsupported".
Result<std::vector<StoredNotice>> parse_notice_feed(std::string_view body);

bool notice_is_visible(const StoredNotice& notice, std::string_view program_version,
                       std::string_view platform, std::int64_t now);
std::optional<NoticeView> build_notice_view(const StoredNotice& notice, std::string_view locale,
                                            const std::vector<std::string>& dismissed);
NoticeList build_notice_list(const std::vector<StoredNotice>& notices, const NoticeState& state,
                             std::string_view locale, std::string_view program_version,
                             std::string_view platform, std::int64_t now);

// Adds the valid ids (in order, once each) and keeps the newest 200. False when no id is valid:
// nothing is to be written then.
bool dismiss_notice_ids(NoticeState& state, const std::vector<std::string>& ids);

// Fresh for 6 hours after a fetch; after a failed refresh of this process, 30 minutes pass
// before the next attempt.
bool feed_refresh_due(const FeedCache& cache, Timestamp now);
void record_feed_failure(Timestamp at);
void clear_feed_failure();

std::int64_t unix_now_seconds();

}  // namespace nuvra::domain::notices
