/*
 * Keeps a journal beside a folder of job files, with one entry file per job in a folder per
 * stream, so that a page of history is picked by file name without parsing the jobs. Recording and
 * listing both hold the folder's exclusive lock while they touch the journal. A marker file says
 * that the journal is complete: recording takes it away, writes the job file and then the entry,
 * and puts it back. A listing that finds no marker first rebuilds the journal from the job files.
 */
#include "storage/job_history.h"

#include <algorithm>
#include <functional>
#include <queue>
#include <system_error>

#include "platform/locked_file.h"
#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::storage {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReady = "ready";

// Hashing gives a plain folder name for any key, so one holding "/" or ".." still lands directly
// below root.
fs::path stream_dir(const fs::path& root, std::string_view stream_key) {
  return root / sha256_hex_of_bytes(stream_key);
}

std::unexpected<Error> fail_ec(const std::error_code& ec) { return fail(ec.message()); }

// Creates the directory, then waits for the exclusive lock on <dir>/.history-v1.lock (held by
// the handle until it closes, across threads and processes).
Result<platform::LockedFile> open_history_lock(const fs::path& job_dir) {
  std::error_code ec;
  fs::create_directories(job_dir, ec);
  if (ec) return fail_ec(ec);
  // The lock file lies beside the journal and not in it, since a rebuild deletes the whole journal
  // folder while the lock is held.
  return platform::LockedFile::open_exclusive(job_dir / ".history-v1.lock");
}

// Under the lock: the journal is discarded and filed again from every job file that reads.
Status rebuild(const fs::path& job_dir, const JobHistorySummarizer& summarize) {
  const fs::path root = job_history_root(job_dir);
  std::error_code ec;
  fs::remove_all(root, ec);
  if (ec) return fail_ec(ec);
  fs::create_directories(root, ec);
  if (ec) return fail_ec(ec);
  fs::directory_iterator it(job_dir, ec);
  if (ec) return fail_ec(ec);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail_ec(ec);
    // Also passes over the lock file and the journal folder, which share this directory.
    if (it->path().extension() != ".json") continue;
    auto text = read_file_if_exists(it->path());
    // A job file that cannot be read or summarized is left out, so one bad file does not block the
    // history of the others.
    if (!text || !*text) continue;
    std::optional<JobHistorySummary> summary = summarize(**text);
    if (!summary) continue;
    NUVRA_TRY(append_job_history_entry(root, summary->stream_key, summary->cursor,
                                       summary->entry));
  }
  if (ec) return fail_ec(ec);
  return write_file_atomic(root / kReady, "1");
}

}  // namespace

// The queue time comes first so that name order follows it, and the hash of the id separates jobs
// queued at the same time. "-" sorts below the hex digits, so 3130- comes before 313030-. The same
// cursor gives the same name, so recording a job again replaces its entry.
std::string job_history_entry_name(const JobHistoryCursor& cursor) {
  return hex_encode(cursor.queued_at) + "-" + sha256_hex_of_bytes(cursor.job_id) + ".json";
}

fs::path job_history_root(const fs::path& job_dir) { return job_dir / ".history-v1"; }

// Takes no lock itself; the callers here already hold it.
Status append_job_history_entry(const fs::path& journal_root, std::string_view stream_key,
                                const JobHistoryCursor& cursor, const boost::json::value& entry) {
  const fs::path dir = stream_dir(journal_root, stream_key);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail_ec(ec);
  return write_file_atomic(dir / job_history_entry_name(cursor), json::write(entry));
}

Result<std::vector<std::string>> list_job_history_texts(const fs::path& job_dir,
                                                        std::string_view stream_key,
                                                        const JobHistoryPage& page,
                                                        const JobHistorySummarizer& summarize) {
  std::error_code ec;
  // Checked before the lock, because taking the lock would create the missing folder.
  if (!fs::is_directory(job_dir, ec)) return std::vector<std::string>{};
  NUVRA_TRY_LET(platform::LockedFile lock, open_history_lock(job_dir));
  if (!fs::exists(job_history_root(job_dir) / kReady, ec)) NUVRA_TRY(rebuild(job_dir, summarize));
  const fs::path dir = stream_dir(job_history_root(job_dir), stream_key);
  if (!fs::is_directory(dir, ec)) return std::vector<std::string>{};
  // No limit gives 20, while 0 is raised to 1 and 500 is cut to 100.
  const std::size_t size = std::clamp<std::uint64_t>(page.limit ? page.limit->value : 20, 1, 100);
  // The boundary is compared as a name and excluded from the page, so its entry need not exist any
  // more.
  const std::optional<std::string> boundary =
      page.before ? std::optional(job_history_entry_name(*page.before)) : std::nullopt;
  // Keeps the page's greatest names without sorting the whole folder.
  std::priority_queue<std::string, std::vector<std::string>, std::greater<>> kept;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail_ec(ec);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail_ec(ec);
    const std::string name = utf8_lossy(it->path().filename().string());
    if (name.size() < 5 || !name.ends_with(".json")) continue;
    if (boundary && !(name < *boundary)) continue;
    kept.push(name);
    // The top is the smallest name kept: with size 2, pushing a, c and b drops a and leaves b and
    // c.
    if (kept.size() > size) kept.pop();
  }
  if (ec) return fail_ec(ec);
  std::vector<std::string> names;
  while (!kept.empty()) {
    names.push_back(kept.top());
    kept.pop();
  }
  // The heap empties in ascending order, and the page lists the latest queued first.
  std::reverse(names.begin(), names.end());
  std::vector<std::string> out;
  for (const std::string& name : names) {
    NUVRA_TRY_LET(std::optional<std::string> text, read_file_if_exists(dir / name));
    if (!text) return fail(std::make_error_code(std::errc::no_such_file_or_directory).message());
    out.push_back(std::move(*text));
  }
  return out;
}

Status record_job_history(const fs::path& job_path, std::string_view job_text,
                          const JobHistorySummary& summary) {
  if (!job_path.has_parent_path()) return fail("Job path has no parent");
  const fs::path dir = job_path.parent_path();
  NUVRA_TRY_LET(platform::LockedFile lock, open_history_lock(dir));
  const fs::path marker = job_history_root(dir) / kReady;
  std::error_code ec;
  const bool had_marker = fs::exists(marker, ec);
  // Removed before the job file changes, so a crash between the two writes below leaves no marker
  // and the next listing rebuilds. A marker that is already gone is no error.
  if (had_marker && !fs::remove(marker, ec) && ec) return fail_ec(ec);
  // A crash mid-write leaves the old job file or the new one, never a torn one.
  NUVRA_TRY(write_file_atomic(job_path, job_text));
  NUVRA_TRY(append_job_history_entry(job_history_root(dir), summary.stream_key, summary.cursor,
                                     summary.entry));
  // Put back only if it was there. With 50 older job files and no journal yet, this call files one
  // entry, and a marker would make a listing show that job alone.
  if (had_marker) NUVRA_TRY(write_file_atomic(marker, "1"));
  return ok();
}

}  // namespace nuvra::storage
