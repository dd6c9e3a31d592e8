// Update sweep, spreadsheet output entries, voice ids, Digest parameters and assistant orders.
#include "domain/shared_helpers/neighbour_checks.h"

#include <algorithm>
#include <system_error>

#include <boost/json/object.hpp>

#include "storage_plane/roots.h"
#include "utils/text.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

int assistant_rank(const bj::value& item) {
  const bj::object* o = item.if_object();
  if (o == nullptr) return 4;
  const bj::value* kind = o->if_contains("kind");
  if (kind && kind->is_string() && kind->as_string() == "assistant") return 0;
  const bj::value* state = o->if_contains("state");
  if (!state || !state->is_string()) return 4;
  if (state->as_string() == "needs_you") return 1;
  if (state->as_string() == "new_result") return 2;
  if (state->as_string() == "running") return 3;
  return 4;
}

const bj::string* last_activity(const bj::value& item) {
  const bj::object* o = item.if_object();
  const bj::value* v = o ? o->if_contains("lastActivityAt") : nullptr;
  return v && v->is_string() ? &v->as_string() : nullptr;
}

bool field_matches(std::string_view field, std::string_view query) {
  const std::string lowered = lowercase_unicode(trim(field));
  return !lowered.empty() && lowered.find(query) != std::string::npos;
}

}  // namespace

fs::path update_package_cache_path() {
  return storage_plane::runtime_state_dir() / "app-update" / "package.cache";
}

void sweep_update_temp_files() {
  const fs::path folder = update_package_cache_path().parent_path();
  if (folder.empty()) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 4 || !name.starts_with(".tmp")) continue;
    std::error_code status_ec;
    const fs::file_status status = entry.symlink_status(status_ec);
    if (status_ec || fs::is_directory(status) || fs::is_symlink(status)) continue;
    std::error_code removed;
    fs::remove(entry.path(), removed);
  }
}

std::optional<SpreadsheetOutputEntry> check_spreadsheet_output_entry(const bj::value& v) {
  const bj::object* o = v.if_object();
  if (o == nullptr) return std::nullopt;
  std::string texts[4];
  const char* keys[4] = {"id", "path", "kind", "primaryPreview"};
  for (int i = 0; i < 4; ++i) {
    const bj::value* t = o->if_contains(keys[i]);
    if (!t || !t->is_string()) return std::nullopt;
    texts[i] = std::string(trim(t->as_string()));
    if (texts[i].empty()) return std::nullopt;
  }
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(texts[1], ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const auto size = fs::file_size(texts[1], ec);
  if (ec || size == 0) return std::nullopt;
  return SpreadsheetOutputEntry{texts[0], texts[1], texts[2], texts[3]};
}

std::map<std::string, std::string> digest_challenge_parameters(std::string_view challenge) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= challenge.size()) {
    std::size_t end = challenge.find(',', start);
    if (end == std::string_view::npos) end = challenge.size();
    const std::string_view piece = challenge.substr(start, end - start);
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view value = trim(piece.substr(eq + 1));
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      out.insert_or_assign(ascii_lowercase(trim(piece.substr(0, eq))), std::string(value));
    }
    start = end + 1;
  }
  return out;
}

void sort_assistant_list_items(std::vector<bj::value>& items) {
  std::stable_sort(items.begin(), items.end(), [](const bj::value& a, const bj::value& b) {
    const int ra = assistant_rank(a);
    const int rb = assistant_rank(b);
    if (ra != rb) return ra < rb;
    const bj::string* ta = last_activity(a);
    const bj::string* tb = last_activity(b);
    if (ta && !tb) return true;
    if (!ta || !tb) return false;
    return std::string_view(*ta) > std::string_view(*tb);
  });
}

std::int32_t recall_candidate_score(const RecallCandidate& candidate, std::string_view query,
                                    std::span<const std::string> preferred_keys) {
  std::int32_t score = 0;
  if (field_matches(candidate.first_field, query) || field_matches(candidate.second_field, query)) {
    score += 100;
  }
  const auto preferred = std::ranges::find(preferred_keys, candidate.key);
  if (preferred != preferred_keys.end()) {
    score += 20 - static_cast<std::int32_t>(preferred - preferred_keys.begin());
  }
  return score;
}

void sort_recall_candidates(std::vector<RecallCandidate>& candidates, std::string_view query,
                            std::span<const std::string> preferred_keys) {
  std::vector<std::pair<std::int32_t, RecallCandidate>> scored;
  for (RecallCandidate& c : candidates) {
    scored.emplace_back(recall_candidate_score(c, query, preferred_keys), std::move(c));
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    if (a.second.ordering != b.second.ordering) return a.second.ordering > b.second.ordering;
    return a.second.key < b.second.key;
  });
  candidates.clear();
  for (auto& [score, c] : scored) candidates.push_back(std::move(c));
}

}  // namespace nuvra::domain::shared_helpers
