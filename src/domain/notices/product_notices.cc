/*
 * Turns a raw feed body into bounded notice records, keeps them and the user's switch on disk, and
 * builds the list to show from both. parse_notice_feed checks size and schema, then hands each
 * element's text to convert_feed_notice, which drops the notice or just the part that does not
 * fit. build_notice_list later filters stored notices by version, platform and time, picks one
 * locale's copy for each and sorts the result. Both JSON documents are written through
 * write_notice_json. The state held in memory between calls is the last failure time, guarded by a
 * mutex, which feed_refresh_due weighs after the cached fetch time.
 */
#include "domain/notices/product_notices.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "domain/shared_helpers/record_conversions.h"
#include "storage/atomic_file.h"
#include "storage_plane/roots.h"
#include "utils/json_writer.h"
#include "utils/listing_text.h"
#include "utils/text.h"

namespace nuvra::domain::notices {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// Pages a notice's action may open, matched byte for byte. An action naming another page is
// dropped while its notice stays.
constexpr std::array<std::string_view, 22> kPages = {
    "home",      "personalAgent",  "inbox",          "chat",
    "images",    "videos",         "videoShorts",    "audio",
    "ai",        "channels",       "appConnections", "plugins",
    "projects",  "scheduledTasks", "notes",          "knowledge",
    "skills",    "templates",      "companies",      "mcp",
    "workflows", "settings"};
constexpr std::array<std::string_view, 3> kPlatforms = {"windows", "macos", "linux"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view text) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

// Accepts 1 to 32 ASCII letters, digits, "-" or "_". The ranges are spelled out so that the result
// does not depend on the C locale.
bool is_settings_tab(std::string_view tab) {
  if (tab.empty() || tab.size() > 32) return false;
  return std::all_of(tab.begin(), tab.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  // An empty file gives an empty string, not nullopt: inserting no characters marks the string
  // stream as failed, and that stream's state is not looked at.
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Compares over the longer length, a missing component counting as 0.
int compare_versions(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  // 2.9 against 2.9.0 runs three rounds and ends equal, while 2.10 against 2.9.30 is decided in
  // the second round, where 10 is greater than 9.
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Without a separator find_first_of gives npos and the whole text is kept: "zh-tw" gives "zh",
// "fr" stays "fr". The case is left alone, so the caller lowercases first.
std::string primary_subtag(std::string_view lowered) {
  return std::string(lowered.substr(0, lowered.find_first_of("-_")));
}

// The mutex guards the time next to it; an empty time means that no failure is on record.
struct FailureSlot {
  std::mutex mutex;
  std::optional<Timestamp> at;
};
FailureSlot& last_feed_failure() {
  // Built on first use, which the language makes thread-safe, and shared by the whole process. It
  // is not written to disk, so a restart forgets the failure.
  static FailureSlot slot;
  return slot;
}

std::optional<int> fixed_digits(std::string_view text, std::size_t at, std::size_t n) {
  // Checked before any character is read, so the loop cannot run past the end of the text.
  if (at + n > text.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace

bool matches_language_base(std::string_view base, std::string_view candidate) {
  // The cut comes before the comparison, so "zho" does not match "zh" although it starts with it.
  // Nothing is lowercased here; build_notice_view passes both sides in lower case.
  return candidate.substr(0, candidate.find_first_of("-_")) == base;
}

std::string product_web_domain() {
  // A blank value counts as unset. Any other is trimmed and lowercased, because
  // accept_product_link compares it with a lowercased host.
  if (const char* env = std::getenv("NUVRA_PRODUCT_WEB_DOMAIN"); env != nullptr && !is_blank(env)) {
    return ascii_lowercase(trim(env));
  }
  return "nuvra.app";
}

fs::path notices_dir() { return storage_plane::state_dir() / "notices"; }

Status write_notice_json(const fs::path& path, std::string_view pretty_json) {
  // A bare name such as "state.json" has no parent and is refused before the disk is touched.
  if (!path.has_parent_path()) return fail("notice_state_path_invalid");
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // Only the error code is tested: create_directories also returns false when the folders already
  // exist, which is no failure.
  if (ec) return fail("notice_state_write_failed");
  if (!storage::write_file_atomic(path, pretty_json)) return fail("notice_state_write_failed");
  return ok();
}

NoticeState load_notice_state() {
  const fs::path path = notices_dir() / "state.json";
  std::error_code ec;
  // Links are followed: a link to nothing counts as no file.
  const fs::file_status status = fs::status(path, ec);
  // The defaults are notices on and nothing dismissed. A lookup that ends in an error takes this
  // way too.
  if (ec || status.type() == fs::file_type::not_found) return NoticeState{};
  // A file that is there but does not read switches notices off rather than back on.
  std::optional<std::string> text = read_text(path);
  if (!text) return NoticeState{.enabled = false, .dismissed = {}};
  Result<NoticeState> state = from_json_text<NoticeState>(*text);
  // Text that is no valid record gives the same switched-off state, even if only one member is
  // wrong, as in {"dismissed":[1]}.
  if (!state) return NoticeState{.enabled = false, .dismissed = {}};
  return *state;
}

Status save_notice_state(const NoticeState& state) {
  return write_notice_json(notices_dir() / "state.json", to_json_text(state, json::Style::kPretty));
}

FeedCache load_feed_cache() {
  std::optional<std::string> text = read_text(notices_dir() / "feed.json");
  // Missing and unreadable caches are treated alike, unlike the state above: fetched_at is 0,
  // which feed_refresh_due takes as never fetched, so a damaged cache leads to a new fetch.
  if (!text) return FeedCache{};
  Result<FeedCache> cache = from_json_text<FeedCache>(*text);
  return cache ? *cache : FeedCache{};
}

Status save_feed_cache(const FeedCache& cache) {
  return write_notice_json(notices_dir() / "feed.json", to_json_text(cache, json::Style::kPretty));
}

// The same rule serves feed ids and dismissed ids, so the two can be compared byte for byte
// without folding case.
bool is_notice_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// Control characters separate words like white space does.
std::string space_control_characters(std::string_view text) {
  std::string spaced;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = next_utf8_scalar(text, i);
    // Tested on decoded characters, not on bytes: 0x80 to 0x9F also occur inside longer UTF-8
    // sequences, such as the last byte of U+4E00 (E4 B8 80), and replacing those would break the
    // text.
    append_utf8(spaced, c <= 0x1F || (c >= 0x7F && c <= 0x9F) ? U' ' : c);
  }
  return spaced;
}

std::optional<std::string> collapse_whitespace_and_truncate(std::string_view text,
                                                            std::size_t max_chars) {
  // The leading :: picks the shared function of the same name; without the qualification this
  // function would call itself. The result is nullopt when no visible text is left.
  return ::nuvra::collapse_whitespace_and_truncate(space_control_characters(text), max_chars);
}

std::optional<std::string> accept_product_link(std::string_view text) {
  // An absolute URI by this grammar has no fragment, so a link with "#" in it does not parse.
  auto parsed = boost::urls::parse_absolute_uri(trim(text));
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  if (ascii_lowercase(url.scheme()) != "https") return std::nullopt;
  if (url.has_userinfo()) return std::nullopt;
  if (url.has_port() && url.port() != "443" && !url.port().empty()) return std::nullopt;
  const std::string host = ascii_lowercase(url.encoded_host());
  const std::string domain = product_web_domain();
  if (host.empty()) return std::nullopt;
  // A subdomain must end in a dot plus the domain, with something before that dot. With
  // "nuvra.app", "cdn.nuvra.app" passes; "evilnuvra.app" and ".nuvra.app" do not.
  if (host != domain && !(host.size() > domain.size() + 1 && host.ends_with("." + domain))) {
    return std::nullopt;
  }
  // The port is 443 or empty by now, so removing it leaves the target unchanged and gives equal
  // links equal text.
  if (url.has_port()) url.remove_port();
  url.normalize();
  std::string out(url.buffer());
  // An empty path is written as "/", as browsers and the URL standard write it.
  if (url.encoded_path().empty()) {
    out.insert(url.scheme().size() + 3 + url.encoded_authority().size(), "/");
  }
  return out;
}

// Reads " v2.9.30-beta.1" as {2, 9, 30}: trimmed, leading "v" letters removed, cut at the first
// "-" or "+", then split at the dots. An upper-case "V" is not removed and makes the text invalid.
std::optional<std::vector<std::uint64_t>> parse_notice_version(std::string_view text) {
  std::string_view rest = trim(text);
  while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  rest = rest.substr(0, rest.find_first_of("-+"));
  std::vector<std::uint64_t> parts;
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view piece = rest.substr(0, dot);
    std::uint64_t value = 0;
    // The empty check is needed because all_of is true for no characters; it refuses "", "1." and
    // "1..2".
    if (piece.empty() ||
        !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // A component above the 64-bit range, such as 18446744073709551616, is refused here instead of
    // wrapping round.
    if (ec != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
    parts.push_back(value);
    if (parts.size() > 4) return std::nullopt;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts;
}

std::optional<std::int64_t> parse_notice_time(std::string_view text) {
  const std::string_view t = trim(text);
  if (Result<Timestamp> instant = parse_rfc3339(t)) {
    // Fractions are rounded down, also before 1970: half a second before the epoch gives -1, not
    // 0.
    return std::chrono::floor<std::chrono::seconds>(instant->time_since_epoch()).count();
  }
  // The length test comes first because it makes the reads at 4 and 7 valid.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  const auto y = fixed_digits(t, 0, 4);
  const auto m = fixed_digits(t, 5, 2);
  const auto d = fixed_digits(t, 8, 2);
  if (!y || !m || !d) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*y),
                                         std::chrono::month(static_cast<unsigned>(*m)),
                                         std::chrono::day(static_cast<unsigned>(*d))};
  // Digits in the right places can still name no day: 2026-02-30 stops here.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::sys_days(date)).time_since_epoch().count();
}

// Control characters become spaces before the shared cleaning, so that they separate words. An
// item left without an icon by that cleaning gets "sparkles".
std::vector<NoticeItem> convert_notice_items(const std::vector<ItemWire>& items,
                                             std::size_t limit) {
  std::vector<shared_helpers::NoticeCopyItem> spaced;
  spaced.reserve(items.size());
  for (const ItemWire& item : items) {
    spaced.push_back(
        {item.icon, space_control_characters(item.title),
         item.text ? std::optional(space_control_characters(*item.text)) : std::nullopt});
  }
  std::vector<NoticeItem> out;
  for (shared_helpers::NoticeCopyItem& clean :
       shared_helpers::normalize_notice_copy_items(spaced, limit)) {
    out.push_back(
        NoticeItem{clean.icon.value_or("sparkles"), std::move(clean.title), std::move(clean.text)});
  }
  return out;
}

// Only the title is mandatory: a blank one drops the whole copy, while a blank summary or action
// label is just left out. The numbers are limits in characters, except for the 4, which counts
// items.
std::optional<NoticeCopy> convert_notice_copy(const CopyWire& copy) {
  std::optional<std::string> title = collapse_whitespace_and_truncate(copy.title, 40);
  if (!title) return std::nullopt;
  NoticeCopy out;
  out.title = std::move(*title);
  out.items = convert_notice_items(copy.items, 4);
  if (copy.summary) out.summary = collapse_whitespace_and_truncate(*copy.summary, 120);
  if (copy.action_label)
    out.action_label = collapse_whitespace_and_truncate(*copy.action_label, 12);
  return out;
}

// Three things drop the notice: text that does not read as the record, an invalid id, and no
// usable locale. Any other unusable value costs only its own member.
std::optional<StoredNotice> convert_feed_notice(std::string_view text) {
  Result<NoticeWire> wire = from_json_text<NoticeWire>(text);
  if (!wire || !is_notice_id(wire->id)) return std::nullopt;
  StoredNotice notice;
  notice.id = wire->id;
  for (const auto& [key, copy] : wire->locales) {
    // The key is measured in bytes, and one over 16 loses this locale but not the others.
    if (key.empty() || key.size() > 16) continue;
    if (std::optional<NoticeCopy> converted = convert_notice_copy(copy)) {
      notice.locales.emplace(key, std::move(*converted));
    }
  }
  if (notice.locales.empty()) return std::nullopt;
  if (wire->action && one_of(kPages, wire->action->page)) {
    NoticeAction action{.page = wire->action->page, .tab = std::nullopt};
    // A tab is kept only for the settings page; elsewhere, or when malformed, it is dropped and
    // the action still opens the page.
    if (action.page == "settings" && wire->action->tab && is_settings_tab(*wire->action->tab)) {
      action.tab = wire->action->tab;
    }
    notice.action = std::move(action);
  }
  // Matched exactly, so a missing kind, an unknown one and "Update" all become "feature".
  notice.kind = wire->kind == "update" ? "update" : wire->kind == "event" ? "event" : "feature";
  // Parsing is only a check; the text is stored as sent and parsed again in notice_is_visible. An
  // unreadable bound is dropped, which leaves that side open.
  if (wire->min_version && parse_notice_version(*wire->min_version)) {
    notice.min_version = wire->min_version;
  }
  if (wire->max_version && parse_notice_version(*wire->max_version)) {
    notice.max_version = wire->max_version;
  }
  if (wire->platforms) {
    std::vector<std::string> kept;
    for (const std::string& p : *wire->platforms) {
      if (one_of(kPlatforms, p)) kept.push_back(p);
    }
    // If no known platform remains, an empty list is stored, which notice_is_visible takes as no
    // restriction.
    notice.platforms = std::move(kept);
  }
  if (wire->starts_at) notice.starts_at = parse_notice_time(*wire->starts_at);
  if (wire->ends_at) notice.ends_at = parse_notice_time(*wire->ends_at);
  if (wire->image) notice.image_url = accept_product_link(*wire->image);
  if (wire->learn_more) notice.learn_more_url = accept_product_link(*wire->learn_more);
  return notice;
}

Result<std::vector<StoredNotice>> parse_notice_feed(std::string_view body) {
  // Counted in bytes and checked before parsing, so an oversized body costs no parsing work.
  if (body.size() > kMaxFeedBytes) return fail("notice_feed_too_large");
  Result<FeedWire> feed = from_json_text<FeedWire>(body);
  if (!feed) return fail("notice_feed_invalid");
  if (feed->schema_version != 1) return fail("notice_feed_unsupported");
  std::vector<StoredNotice> taken;
  for (const RawJson& element : feed->notices) {
    // Counts accepted notices, so elements that are dropped or repeated use up no place.
    if (taken.size() >= kMaxStoredNotices) break;
    std::optional<StoredNotice> notice = convert_feed_notice(element.text);
    if (!notice) continue;
    // The first notice with an id wins; later ones are skipped even if they differ.
    const bool seen = std::any_of(taken.begin(), taken.end(),
                                  [&](const StoredNotice& n) { return n.id == notice->id; });
    if (!seen) taken.push_back(std::move(*notice));
  }
  return taken;
}

bool notice_is_visible(const StoredNotice& notice, std::string_view program_version,
                       std::string_view platform, std::int64_t now) {
  // An unreadable program version becomes an empty list, which compares as 0: it fails any minimum
  // above 0 and passes every maximum. Both bounds are inclusive.
  const std::vector<std::uint64_t> program =
      parse_notice_version(program_version).value_or(std::vector<std::uint64_t>{});
  if (notice.min_version) {
    if (auto min = parse_notice_version(*notice.min_version);
        min && compare_versions(program, *min) < 0) {
      return false;
    }
  }
  if (notice.max_version) {
    if (auto max = parse_notice_version(*notice.max_version);
        max && compare_versions(program, *max) > 0) {
      return false;
    }
  }
  if (notice.platforms && !notice.platforms->empty() &&
      std::find(notice.platforms->begin(), notice.platforms->end(), platform) ==
          notice.platforms->end()) {
    return false;
  }
  // The window includes its start and excludes its end: at exactly starts_at the notice shows, at
  // exactly ends_at it is gone.
  if (notice.starts_at && *notice.starts_at > now) return false;
  if (notice.ends_at && *notice.ends_at <= now) return false;
  return true;
}

std::optional<NoticeView> build_notice_view(const StoredNotice& notice, std::string_view locale,
                                            const std::vector<std::string>& dismissed) {
  // The fallback below reads the first entry of the map, so the map must not be empty.
  if (notice.locales.empty()) return std::nullopt;
  const std::string requested = ascii_lowercase(trim(locale));
  const std::string primary = primary_subtag(requested);
  const NoticeCopy* exact = nullptr;
  const NoticeCopy* same_primary = nullptr;
  const NoticeCopy* english = nullptr;
  // Keys come in the map's sorted order and the first match of each sort is kept. For "zh-TW" with
  // "en" and "zh-CN" there is no exact match, so "zh-CN" is taken before English.
  for (const auto& [key, copy] : notice.locales) {
    const std::string lowered = ascii_lowercase(key);
    if (exact == nullptr && lowered == requested) exact = &copy;
    if (same_primary == nullptr && matches_language_base(primary, lowered)) same_primary = &copy;
    if (english == nullptr && lowered == "en") english = &copy;
  }
  const NoticeCopy& chosen = exact          ? *exact
                             : same_primary ? *same_primary
                             : english      ? *english
                                            : notice.locales.begin()->second;
  NoticeView view;
  view.id = notice.id;
  view.kind = notice.kind;
  view.published_at = notice.starts_at;
  view.image_url = notice.image_url;
  view.action = notice.action;
  view.learn_more_url = notice.learn_more_url;
  view.title = chosen.title;
  view.summary = chosen.summary;
  view.action_label = chosen.action_label;
  view.items = chosen.items;
  // A dismissed notice is still returned, only marked.
  view.dismissed = std::find(dismissed.begin(), dismissed.end(), notice.id) != dismissed.end();
  return view;
}

NoticeList build_notice_list(const std::vector<StoredNotice>& notices, const NoticeState& state,
                             std::string_view locale, std::string_view program_version,
                             std::string_view platform, std::int64_t now) {
  NoticeList list;
  // The switch is reported but filters nothing: the notices are listed even when it is off.
  list.enabled = state.enabled;
  list.dismissed_ids = state.dismissed;
  for (const StoredNotice& notice : notices) {
    if (!notice_is_visible(notice, program_version, platform, now)) continue;
    if (auto view = build_notice_view(notice, locale, state.dismissed)) {
      list.notices.push_back(std::move(*view));
    }
  }
  // Dated notices come first, newest first. Two undated ones compare as equal, and the stable sort
  // leaves them in their stored order.
  std::stable_sort(list.notices.begin(), list.notices.end(),
                   [](const NoticeView& a, const NoticeView& b) {
                     if (a.published_at.has_value() != b.published_at.has_value()) {
                       return a.published_at.has_value();
                     }
                     return a.published_at && *a.published_at > *b.published_at;
                   });
  return list;
}

bool dismiss_notice_ids(NoticeState& state, const std::vector<std::string>& ids) {
  bool any = false;
  for (const std::string& id : ids) {
    if (!is_notice_id(id)) continue;
    // Set for an id that is already stored too, so true means a valid id was given, not that the
    // state changed.
    any = true;
    if (std::find(state.dismissed.begin(), state.dismissed.end(), id) == state.dismissed.end()) {
      state.dismissed.push_back(id);
    }
  }
  // The oldest entries are at the front and go first: with 201 ids, the first one is erased.
  // Dismissing a stored id again does not move it to the end.
  if (state.dismissed.size() > kMaxDismissed) {
    state.dismissed.erase(state.dismissed.begin(),
                          state.dismissed.end() - static_cast<std::ptrdiff_t>(kMaxDismissed));
  }
  return any;
}

bool feed_refresh_due(const FeedCache& cache, Timestamp now) {
  using std::chrono::seconds;
  constexpr std::int64_t kFreshSeconds = 6 * 3600;
  // A fetch time beyond the clock's range reads as never fetched.
  constexpr std::int64_t kLimit = 9'000'000'000LL;
  if (cache.fetched_at > 0 && cache.fetched_at < kLimit) {
    const Timestamp fetched{seconds(cache.fetched_at)};
    // A clock that stands before the fetch time also counts as fresh, so no fetch is due until it
    // has passed that time by six hours.
    if (now < fetched || now - fetched < seconds(kFreshSeconds)) return false;
  }
  FailureSlot& slot = last_feed_failure();
  std::lock_guard lock(slot.mutex);
  if (!slot.at) return true;
  // With the clock before the failure time the answer is no as well; the comparison comes first
  // and keeps the difference from being negative.
  return now >= *slot.at && now - *slot.at >= std::chrono::minutes(30);
}

void record_feed_failure(Timestamp at) {
  FailureSlot& slot = last_feed_failure();
  std::lock_guard lock(slot.mutex);
  slot.at = at;
}

void clear_feed_failure() {
  // feed_refresh_due does not reset the slot, so a recorded failure stays until it is replaced or
  // cleared here.
  FailureSlot& slot = last_feed_failure();
  std::lock_guard lock(slot.mutex);
  slot.at.reset();
}

std::int64_t unix_now_seconds() {
  const auto since = std::chrono::floor<std::chrono::seconds>(now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 instead of a negative time.
  return since < 0 ? 0 : since;
}

}  // namespace nuvra::domain::notices
