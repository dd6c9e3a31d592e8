#include "desktop_lifecycle/background_notice.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "desktop_lifecycle/background_wake.h"
#include "platform/notification_sink.h"
#include "storage_plane/state_layout.h"
#include "utils/blocking.h"
#include "utils/ids.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::desktop_lifecycle {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::string_view kLog = "nuvra::background_notice";
constexpr std::string_view kPending = ".pending.json";
constexpr std::string_view kShown = ".shown.json";
constexpr std::string_view kFallback = ".fallback.json";
constexpr auto kHeartbeatWindow = std::chrono::seconds(15);
constexpr auto kPruneAge = std::chrono::seconds(86'400);
constexpr std::size_t kClaimLimit = 5;

// Age of an entry by its modification time; absent when it cannot be read or lies ahead.
std::optional<fs::file_time_type::duration> entry_age(const fs::path& path) {
  std::error_code ec;
  const auto mtime = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto age = fs::file_time_type::clock::now() - mtime;
  if (age < fs::file_time_type::duration::zero()) return std::nullopt;
  return age;
}

std::optional<WorkBarNotice> read_notice(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream bytes;
  bytes << in.rdbuf();
  return parse_background_notice(bytes.str());
}

fs::path notice_file(const fs::path& dir, std::string_view id, std::string_view suffix) {
  return dir / (std::string(id) + std::string(suffix));
}

fs::path notice_file(std::string_view id, std::string_view suffix) {
  return notice_file(work_bar_notice_dir(), id, suffix);
}

}  // namespace

std::string serialize_background_notice(const WorkBarNotice& n) { return to_json_text(n); }

std::optional<WorkBarNotice> parse_background_notice(std::string_view text) {
  auto notice = from_json_text<WorkBarNotice>(text);
  if (!notice) return std::nullopt;
  return std::move(*notice);
}

bool is_valid_notice_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

fs::path work_bar_notice_dir() { return storage_plane::state_path("runtime") / "work-bar-notices"; }

bool pet_receiver_alive() { return pet_receiver_alive(work_bar_notice_dir()); }

bool pet_receiver_alive(const fs::path& dir) {
  auto age = entry_age(dir / ".pet-receiver");
  return age && *age <= kHeartbeatWindow;
}

void touch_pet_receiver() {
  std::error_code ec;
  const fs::path dir = work_bar_notice_dir();
  fs::create_directories(dir, ec);
  if (ec) return;
  std::ofstream out(dir / ".pet-receiver", std::ios::binary | std::ios::trunc);
}

Result<std::string> write_pending_notice(std::string_view title, std::string_view body,
                                         std::string_view page, const json::value& payload) {
  return write_pending_notice(work_bar_notice_dir(), title, body, page, payload);
}

Result<std::string> write_pending_notice(const fs::path& dir, std::string_view title,
                                         std::string_view body, std::string_view page,
                                         const json::value& payload) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("work_bar_notice_dir: {}", ec.message());
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    auto age = entry_age(entry.path());
    if (age && *age > kPruneAge) {
      std::error_code ignored;
      fs::remove(entry.path(), ignored);
    }
  }
  WorkBarNotice n{.id = new_uuid_v4(),
                     .title = std::string(truncate_chars(trim(title), 120)),
                     .body = std::string(truncate_chars(trim(body), 240)),
                     .page = std::string(page),
                     .payload = payload};
  const std::string bytes = serialize_background_notice(n);
  const fs::path tmp = notice_file(dir, n.id, ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.flush();
    if (!out) return fail("work_bar_notice_write: could not write {}", tmp.string());
  }
  fs::rename(tmp, notice_file(dir, n.id, kPending), ec);
  if (ec) return fail("work_bar_notice_write: {}", ec.message());
  return n.id;
}

std::vector<WorkBarNotice> claim_pending_notices() {
  struct Entry {
    std::string id;
    fs::file_time_type::duration age;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(work_bar_notice_dir(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(kPending)) continue;
    std::string id = name.substr(0, name.size() - kPending.size());
    if (!is_valid_notice_id(id)) continue;
    entries.push_back(
        {std::move(id), entry_age(entry.path()).value_or(fs::file_time_type::duration::zero())});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.age > b.age; });
  std::vector<WorkBarNotice> claimed;
  for (const Entry& e : entries) {
    if (claimed.size() >= kClaimLimit) break;
    auto pending = read_notice(notice_file(e.id, kPending));
    if (!pending || pending->system) continue;
    std::error_code rename_ec;
    fs::rename(notice_file(e.id, kPending), notice_file(e.id, kShown), rename_ec);
    if (rename_ec) continue;
    auto shown = read_notice(notice_file(e.id, kShown));
    if (!shown) continue;
    claimed.push_back(std::move(*shown));
  }
  return claimed;
}

std::optional<WorkBarNotice> reclaim_pending_notice(std::string_view id) {
  return reclaim_pending_notice(work_bar_notice_dir(), id);
}

std::optional<WorkBarNotice> reclaim_pending_notice(const fs::path& dir, std::string_view id) {
  if (!is_valid_notice_id(id)) return std::nullopt;
  std::error_code ec;
  fs::rename(notice_file(dir, id, kPending), notice_file(dir, id, kFallback), ec);
  if (ec) return std::nullopt;
  return read_notice(notice_file(dir, id, kFallback));
}

NoticePlaces NoticePlaces::current() {
  return NoticePlaces{work_bar_notice_dir(), platform::notification_sink_dir()};
}

std::optional<WorkBarNotice> take_shown_notice(std::string_view id) {
  return take_shown_notice(work_bar_notice_dir(), id);
}

std::optional<WorkBarNotice> take_shown_notice(const fs::path& dir, std::string_view id) {
  if (!is_valid_notice_id(id)) return std::nullopt;
  const fs::path path = notice_file(dir, id, kShown);
  auto notice = read_notice(path);
  if (!notice) return std::nullopt;
  std::error_code ignored;
  fs::remove(path, ignored);
  return notice;
}

void open_notice_link(std::shared_ptr<invoke::AppHandle> app, std::string_view id) {
  // The folder is the one of now, as for a notice being raised.
  auto open = [app = std::move(app), dir = work_bar_notice_dir(), id = std::string(trim(id))] {
    auto notice = take_shown_notice(dir, id);
    if (!notice) {
      NUVRA_LOG_WARN(kLog, "[BackgroundNotice] ignored unknown or used notice link");
      return;
    }
    spawn_background_wake(app, NuvraWakeIntent{.source = NuvraWakeSource::kDeepLink,
                                               .target = NuvraWakeTarget::kWorkspace,
                                               .page = notice->page,
                                               .tab = notice->tab,
                                               .payload = notice->payload,
                                               .focus = true});
  };
  run_blocking("notice_link", std::move(open), [](BlockingResult<decltype(open)> r) {
    if (!r) NUVRA_LOG_WARN(kLog, "notice link task failed: {}", r.error().text());
  });
}

void deliver_background_notice(invoke::AppHandle& app,
                               const std::function<NoticeContent()>& make_content,
                               std::string_view page, const json::value& payload,
                               std::string_view label) {
  deliver_background_notice(app.state<NoticeShell>(), NoticePlaces::current(), make_content, page,
                            payload, label);
}

void deliver_background_notice(const std::shared_ptr<NoticeShell>& shell,
                               const NoticePlaces& places,
                               const std::function<NoticeContent()>& make_content,
                               std::string_view page, const json::value& payload,
                               std::string_view label) {
  if (shell && shell->main_window_visible_and_focused && shell->main_window_visible_and_focused())
    return;
  const NoticeContent content = make_content();
  if (pet_receiver_alive(places.notice_dir)) {
    auto id = write_pending_notice(places.notice_dir, content.title, content.body, page, payload);
    if (!id) {
      NUVRA_LOG_WARN(kLog, "[BackgroundNotice] could not hand {} to Work Bar: {}", label,
                     id.error().text());
    } else {
      std::this_thread::sleep_for(shell ? shell->take_back_after : std::chrono::seconds(10));
      if (!reclaim_pending_notice(places.notice_dir, *id)) {
        NUVRA_LOG_INFO(kLog, "[BackgroundNotice] pet or Work Bar showed {}", label);
        return;
      }
    }
  }
  Status shown = shell && shell->show_notification
                     ? shell->show_notification(content)
                     : platform::show_notification(places.sink_dir, "com.nuvra.app", "notice",
                                                   content.title, content.body);
  if (!shown) {
    NUVRA_LOG_WARN(kLog, "[BackgroundNotice] failed to send {}: {}", label, shown.error().text());
    return;
  }
  NUVRA_LOG_INFO(kLog, "[BackgroundNotice] sent {}", label);
}

}  // namespace nuvra::desktop_lifecycle
