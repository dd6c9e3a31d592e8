// The job history journal: beside a directory of job files (<id>.json), one summary entry per
// job filed by stream, so a job kind lists its jobs page by page, newest queue time first,
// without opening every job file. The journal can always be rebuilt from the job files; a
// "ready" marker says it agrees with them. Every read and write of a directory's journal holds
// the exclusive lock on <dir>/.history-v1.lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"
#include "utils/usize.h"

namespace nuvra::storage {

struct JobHistoryCursor {
  std::string queued_at;
  std::string job_id;
  friend bool operator==(const JobHistoryCursor&, const JobHistoryCursor&) = default;
};
NUVRA_RECORD(JobHistoryCursor, "JobHistoryCursor", field("queuedAt", &T::queued_at),
             field("jobId", &T::job_id))

struct JobHistoryPage {
  std::optional<Usize> limit;
  std::optional<JobHistoryCursor> before;
};
NUVRA_RECORD(JobHistoryPage, "JobHistoryPage", field("limit", &T::limit),
             field("before", &T::before))

// What a job kind files for one job: its summary entry, where it sorts, and its stream.
struct JobHistorySummary {
  boost::json::value entry;
  JobHistoryCursor cursor;
  std::string stream_key;
};
// The summary of one job file's text; none for a file that does not read as the kind's record.
using JobHistorySummarizer = std::function<std::optional<JobHistorySummary>(std::string_view)>;

// "<hex of queuedAt bytes>-<sha256 of jobId>.json": names sort as queue times do.
std::string job_history_entry_name(const JobHistoryCursor& cursor);
// <dir>/.history-v1
std::filesystem::path job_history_root(const std::filesystem::path& job_dir);

// Writes or replaces the cursor's entry in the stream's folder (beside, then renamed in).
Status append_job_history_entry(const std::filesystem::path& journal_root,
                                std::string_view stream_key, const JobHistoryCursor& cursor,
                                const boost::json::value& entry);
// One page of a stream's entries, newest first (20 by default, 1 to 100); `before` lists only
// entries older than that cursor. A missing journal marker rebuilds the journal from the job
// files first. A missing directory is an empty page and creates nothing; an entry that does
// not read fails the listing.
Result<std::vector<std::string>> list_job_history_texts(const std::filesystem::path& job_dir,
                                                        std::string_view stream_key,
                                                        const JobHistoryPage& page,
                                                        const JobHistorySummarizer& summarize);
// The same page, each entry read from its text as `Entry`: a record refuses a key its entry
// names twice, which fails the listing as any entry that does not read.
template <class Entry = boost::json::value>
Result<std::vector<Entry>> list_job_history(const std::filesystem::path& job_dir,
                                            std::string_view stream_key, const JobHistoryPage& page,
                                            const JobHistorySummarizer& summarize) {
  NUVRA_TRY_LET(std::vector<std::string> texts,
                list_job_history_texts(job_dir, stream_key, page, summarize));
  std::vector<Entry> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    NUVRA_TRY_LET(Entry entry, from_json_text<Entry>(text));
    out.push_back(std::move(entry));
  }
  return out;
}
// Saves a job file with its entry under the lock. The marker is cleared for the time between
// the two writes, so a crash leaves a journal that agrees or one that is rebuilt. "Job path
// has no parent" for a bare name.
Status record_job_history(const std::filesystem::path& job_path, std::string_view job_text,
                          const JobHistorySummary& summary);

}  // namespace nuvra::storage
