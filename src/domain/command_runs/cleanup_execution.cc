// The approved digests, the cache folder walk and the Downloads removal.
#include "domain/command_runs/cleanup_execution.h"

#include <chrono>
#include <set>

#include <boost/json.hpp>

#include "domain/command_runs/cleanup_plan.h"
#include "domain/command_runs/internal_commands.h"
#include "platform/file_handle.h"
#include "utils/text.h"

namespace nuvra::domain::command_runs {
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Turns a list of approved digests into removals and a report of what was executed and what was
// skipped. execute_cleanup collects the candidates afresh, matches each approved digest against
// them, and sends cache folders to walk_cache_folder and single files to remove_download. Both
// delete by name through a parent folder handle from reopen_folder, so a folder replaced by a link
// is not followed. The limits below apply to one cache folder's walk, not to the whole request.
constexpr std::size_t kMaxVisited = 999;
constexpr int kMaxDepth = 5;
constexpr std::uint64_t kMaxReleased = 1'073'741'824;
constexpr auto kOldEnough = std::chrono::seconds(604'800);

// Testing against UINT64_MAX - b avoids overflow in the test itself; a sum that would wrap stays
// at the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The first key that exists wins, even if its value has the wrong type, so a null under an earlier
// spelling hides a good list under a later one.
const bj::value* first_present(const bj::object& o, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (const auto* v = o.if_contains(key)) return v;
  return nullptr;
}

bool hex64(std::string_view t) {
  return t.size() == 64 && t.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// The folder itself, opened without following a link; none when it is a link, not a folder,
// or no longer the folder `expected` names.
std::optional<platform::FileHandle> reopen_folder(
    const fs::path& folder, const std::optional<platform::FileIdentity>& expected) {
  auto handle = platform::FileHandle::open_entry_no_follow(folder);
  if (!handle) return std::nullopt;
  auto attributes = handle->attributes();
  if (!attributes || !attributes->is_directory || attributes->is_reparse_point) return std::nullopt;
  // Without an expected identity only the kind of entry is checked; with one, a different folder
  // now at the same path is rejected too.
  if (expected) {
    auto identity = handle->identity();
    if (!identity || !(*identity == *expected)) return std::nullopt;
  }
  return std::move(*handle);
}

// Goes through reopen_folder so that the identity recorded is that of a real folder, not of a
// link's target.
std::optional<platform::FileIdentity> identity_of(const fs::path& folder) {
  auto handle = reopen_folder(folder, std::nullopt);
  if (!handle) return std::nullopt;
  auto identity = handle->identity();
  return identity ? std::optional<platform::FileIdentity>(*identity) : std::nullopt;
}

struct WalkCounts {
  std::uint64_t removed = 0;
  std::uint64_t released = 0;
};

// Depth-first walk with an explicit stack. Each entry carries the identity of the folder it was
// listed from, and a file is deleted only if that folder is still at its path. Entries that cannot
// be read or deleted are passed over and not counted as removed.
WalkCounts walk_cache_folder(const fs::path& root) {
  WalkCounts counts;
  struct Item {
    fs::path path;
    int depth;
    std::optional<platform::FileIdentity> parent;  // the folder it was listed from
  };
  std::vector<Item> stack{{root, 0, std::nullopt}};
  std::size_t visited = 0;
  const auto now = fs::file_time_type::clock::now();
  while (!stack.empty()) {
    // Checked before each entry, so up to 1000 entries are visited, and the file that takes the
    // total past 1 GiB (1,073,741,824 bytes) is still removed before the walk stops.
    if (visited > kMaxVisited || counts.released > kMaxReleased) break;
    Item item = std::move(stack.back());
    stack.pop_back();
    if (item.depth > kMaxDepth) break;
    std::error_code ec;
    const auto status = fs::symlink_status(item.path, ec);
    if (ec) continue;
    ++visited;
    if (fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      // Taken before the listing, so a folder swapped during or after it no longer matches when a
      // child is about to be deleted.
      const auto identity = identity_of(item.path);
      if (!identity) continue;
      fs::directory_iterator it(item.path, ec), end;
      for (; !ec && it != end; it.increment(ec))
        stack.push_back({it->path(), item.depth + 1, identity});
      continue;
    }
    // The root has no parent identity, so a root that is itself a file is left alone.
    if (!fs::is_regular_file(status) || !item.parent) continue;
    const auto written = fs::last_write_time(item.path, ec);
    // A file written exactly 604,800 seconds (7 days) ago qualifies. A time in the future is
    // skipped, since its age would be negative.
    if (ec || written > now || now - written < kOldEnough) continue;
    // Read before the deletion, as there is nothing to measure afterwards.
    const auto size = fs::file_size(item.path, ec);
    if (ec) continue;
    // The parent is re-opened without links and must still be the folder that was listed.
    auto parent = reopen_folder(item.path.parent_path(), item.parent);
    if (!parent) continue;
    if (!parent->delete_child(item.path.filename().string())) continue;
    ++counts.removed;
    counts.released = saturating_add(counts.released, size);
  }
  return counts;
}

// The caller must have checked that candidate.path is set. The parent is opened first and the
// deletion goes through that handle, so changing the parent's path in between does not redirect
// it.
std::expected<void, std::string> remove_download(const CleanupCandidate& candidate) {
  const fs::path& file = *candidate.path;
  auto parent = reopen_folder(file.parent_path(), std::nullopt);
  if (!parent) return std::unexpected(std::string("entity not found"));
  std::error_code ec;
  const auto status = fs::symlink_status(file, ec);
  if (ec) return std::unexpected(std::string("entity not found"));
  if (!fs::is_regular_file(status)) return std::unexpected(std::string("invalid input"));
  auto removed = parent->delete_child(file.filename().string());
  if (!removed) return std::unexpected(ascii_lowercase(removed.error().kind_description()));
  return {};
}

}  // namespace

std::expected<bj::object, std::string> execute_cleanup(std::string_view platform,
                                                       const fs::path& home,
                                                       const bj::value& input) {
  const auto required = [] {
    return std::unexpected(std::string("cleanup_candidate_digest_required"));
  };
  const auto* o = input.if_object();
  if (!o) return required();
  const auto* digests =
      first_present(*o, {"candidateDigests", "approvedCandidateDigests", "candidate_digests"});
  if (!digests || !digests->is_array()) return required();
  // A set drops repeated digests, so a candidate is acted on once, and it fixes the order of the
  // report. Entries that are not strings of 64 hex digits after trimming are ignored; the request
  // fails only if none remain.
  std::set<std::string> approved;
  for (const auto& item : digests->get_array())
    if (item.is_string())
      if (const auto t = trim(std::string_view(item.get_string())); hex64(t)) approved.emplace(t);
  if (approved.empty()) return required();
  const auto* allow = first_present(*o, {"allowReviewRequired", "allow_review_required"});
  // Only a JSON true counts; the string "true" or the number 1 leaves review off.
  const bool allow_review = allow && allow->is_bool() && allow->get_bool();

  // A candidate's digest covers its size and, when readable, its modification time, so one that
  // changed since approval no longer matches and is reported as candidate_not_found.
  const auto candidates = collect_cleanup_candidates(platform, home);
  // Taken before anything is removed, so it describes the state the approvals were matched
  // against.
  const std::string plan_digest = cleanup_plan_digest(candidates);
  bj::array executed, skipped;
  std::uint64_t removed = 0, released = 0;
  for (const auto& digest : approved) {
    const auto found = std::find_if(candidates.begin(), candidates.end(),
                                    [&](const auto& c) { return c.digest == digest; });
    if (found == candidates.end()) {
      skipped.emplace_back(bj::object{{"digest", digest}, {"reason", "candidate_not_found"}});
      continue;
    }
    const auto skip = [&](std::string reason) {
      skipped.emplace_back(
          bj::object{{"digest", digest}, {"label", found->label}, {"reason", std::move(reason)}});
    };
    // Risk is tested before support: a trash candidate is first reported as not approved, and with
    // review allowed as not supported.
    if (found->risk == "review_required" && !allow_review) {
      skip("review_required_not_approved");
    } else if (!found->execution_supported || !found->path) {
      skip("execution_not_supported_in_v1");
    } else if (found->kind == "safe_cache") {
      const auto counts = walk_cache_folder(*found->path);
      removed = saturating_add(removed, counts.removed);
      released = saturating_add(released, counts.released);
      executed.emplace_back(bj::object{{"digest", digest},
                                       {"label", found->label},
                                       {"operation", found->operation},
                                       {"removedCount", counts.removed},
                                       {"releasedBytes", counts.released}});
    } else if (found->kind == "downloads_file") {
      // A failed removal becomes a skipped entry, such as "remove_failed:entity not found", and
      // the remaining digests are still processed.
      if (auto gone = remove_download(*found); !gone) {
        skip("remove_failed:" + gone.error());
        continue;
      }
      removed = saturating_add(removed, 1);
      released = saturating_add(released, found->size_bytes);
      executed.emplace_back(bj::object{{"digest", digest},
                                       {"label", found->label},
                                       {"operation", found->operation},
                                       {"removedCount", 1},
                                       {"releasedBytes", found->size_bytes}});
    } else {
      skip("execution_not_supported_in_v1");
    }
  }
  // The status is "completed" even if everything was skipped, so callers must read the two lists.
  // The disk figures are read here, after the removals.
  return bj::object{{"schemaVersion", 1},
                    {"kind", "cleanup.execute"},
                    {"status", "completed"},
                    {"platform", platform},
                    {"planDigest", plan_digest},
                    {"removedCount", removed},
                    {"releasedBytes", released},
                    {"executed", std::move(executed)},
                    {"skipped", std::move(skipped)},
                    {"verify", bj::object{{"disk", inspect_home_volume(platform, home)}}}};
}

}  // namespace nuvra::domain::command_runs
