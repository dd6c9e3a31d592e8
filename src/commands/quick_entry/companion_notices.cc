#include "commands/quick_entry/companion_notices.h"

#include <stdio.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include <boost/json.hpp>

#include "storage/atomic_file.h"
#include "storage_plane/roots.h"
#include "utils/json_reader.h"

namespace nuvra::commands::quick_entry {
namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// What a notice file holds; "system" marks one meant for the work bar, not the companion.
struct StoredNotice {
  std::string id;
  std::string title;
  std::string body;
  std::optional<bool> system;
};
NUVRA_RECORD(StoredNotice, "StoredNotice", field("id", &T::id), field("title", &T::title),
             field("body", &T::body), field("system", &T::system))

}  // namespace

fs::path work_bar_notice_dir() { return storage_plane::runtime_state_dir() / "work-bar-notices"; }

void ensure_work_bar_notice_receiver(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return;
  (void)storage::write_file_atomic(folder / ".pet-receiver", "");
}

std::vector<CompanionNotice> claim_work_bar_notices(const fs::path& folder, std::size_t limit) {
  std::vector<std::pair<fs::file_time_type, fs::path>> pending;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".pending") continue;
    std::error_code time_error;
    const auto when = fs::last_write_time(it->path(), time_error);
    if (!time_error) pending.emplace_back(when, it->path());
  }
  std::ranges::sort(pending, [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<CompanionNotice> claimed;
  for (const auto& [when, path] : pending) {
    if (claimed.size() >= limit) break;
    auto text = storage::read_file_if_exists(path);
    if (!text || !*text) continue;
    auto notice = from_json_text<StoredNotice>(**text);
    if (!notice || notice->system.value_or(false)) continue;
    fs::path shown = path;
    shown.replace_extension(".shown");
    // Of two claimers only the one whose rename succeeds shows the notice.
    if (::rename(path.c_str(), shown.c_str()) != 0) continue;
    claimed.push_back({std::move(notice->id), std::move(notice->title), std::move(notice->body)});
  }
  return claimed;
}

}  // namespace nuvra::commands::quick_entry
