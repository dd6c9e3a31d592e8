// The operations audit timeline.
#include "domain/operations/audit_timeline.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include <fmt/core.h>

#include "storage/manager_audit_log.h"
#include "storage_plane/roots.h"
#include "utils/installed_hooks.h"

namespace nuvra::domain::operations {

namespace {

// The mutex and the sources are function-local statics, created on first use, so installing them
// does not depend on the order in which global objects are initialised.
std::mutex& sources_mutex() {
  static std::mutex mutex;
  return mutex;
}
OperationsAuditSources& installed_sources() {
  static OperationsAuditSources sources;
  return sources;
}
// Hands out a copy, so the source callbacks run without the mutex held and may take their time or
// even install new sources.
OperationsAuditSources current_sources() {
  std::lock_guard lock(sources_mutex());
  return installed_sources();
}

}  // namespace

void install_operations_audit_sources(OperationsAuditSources sources) {
  // The whole set is replaced at once; a source left unset in the new set is no longer asked.
  std::lock_guard lock(sources_mutex());
  installed_sources() = std::move(sources);
  note_hook_installed("operations_audit_sources");
}

std::vector<OperationsAuditEvent> config_backup_audit_events(
    const std::vector<ConfigBackupEntry>& entries) {
  std::vector<OperationsAuditEvent> events;
  events.reserve(entries.size());
  for (const ConfigBackupEntry& entry : entries) {
    OperationsAuditEvent event;
    event.id = "backup:" + entry.id;
    event.source = OperationsAuditSource::kBackup;
    event.level = OperationsAuditLevel::kInfo;
    event.action = "config_backup_created";
    event.summary = "Created config backup " + entry.id;
    // With the note "nightly" and the path "/b/1" the detail is "nightly | /b/1"; without a note
    // it is the path alone.
    event.detail = entry.note.empty() ? entry.backup_path
                                      : fmt::format("{} | {}", entry.note, entry.backup_path);
    event.occurred_at = entry.created_at;
    event.related_resource_id = entry.id;
    events.push_back(std::move(event));
  }
  return events;
}

// Reads the form "[time] [category] message". For "[d t] [service.start.failed] oops", `time_end`
// is 4, the time is "d t", the category starts at 7 and the message is "oops". The result is a
// system event of error level at "dTt". Lines of another form, or of a category not listed below,
// give nothing.
std::optional<OperationsAuditEvent> parse_manager_audit_line(std::string_view line,
                                                             std::size_t index) {
  if (!line.starts_with('[')) return std::nullopt;
  const std::size_t time_end = line.find("] [");
  if (time_end == std::string_view::npos) return std::nullopt;
  const std::string_view time = line.substr(1, time_end - 1);
  const std::size_t category_start = time_end + 3;
  const std::size_t category_end = line.find("] ", category_start);
  if (category_end == std::string_view::npos) return std::nullopt;
  const std::string_view category = line.substr(category_start, category_end - category_start);
  const std::string_view message = line.substr(category_end + 2);

  OperationsAuditEvent event;
  // The branches are tried in order, which matters where a category fits two. "workflow.skill.x"
  // is a workflow event, while "installer.skill.x" is a skill event because the search for "skill"
  // precedes the "installer." prefix.
  if (category.starts_with("config.save")) {
    event.source = OperationsAuditSource::kConfig;
  } else if (category.starts_with("config.backup.")) {
    event.source = OperationsAuditSource::kBackup;
  } else if (category.starts_with("workflow.")) {
    event.source = OperationsAuditSource::kWorkflow;
  } else if (category.find("skill") != std::string_view::npos) {
    event.source = OperationsAuditSource::kSkill;
  } else if (category.starts_with("service.") || category.starts_with("installer.") ||
             category.starts_with("assistant.")) {
    event.source = OperationsAuditSource::kSystem;
  } else {
    // Categories outside these groups stay out of the timeline.
    return std::nullopt;
  }
  // Backup events keep the info level even when their category ends in ".failed".
  const bool failed =
      category.ends_with(".failed") && event.source != OperationsAuditSource::kBackup;
  event.level = failed ? OperationsAuditLevel::kError : OperationsAuditLevel::kInfo;
  // `index` is the position within the lines just read. It keeps two lines of the same category
  // apart in one listing.
  event.id = fmt::format("manager-audit:{}:{}", category, index);
  event.action = std::string(category);
  event.summary = std::string(category);
  std::replace(event.summary.begin(), event.summary.end(), '.', ' ');
  event.detail = std::string(message);
  event.occurred_at = std::string(time);
  // The timeline is ordered by comparing this text. A space sorts before "T", so mixing both forms
  // would misplace events of the same day.
  std::replace(event.occurred_at.begin(), event.occurred_at.end(), ' ', 'T');
  return event;
}

// Looks for a meta.json in each folder under backups/config. A missing folder or file is normal
// and skipped, a failing read ends the listing with an error, and metadata that does not parse
// drops only its own entry.
Result<std::vector<ConfigBackupEntry>> list_operations_config_backups() {
  namespace fs = std::filesystem;
  std::vector<ConfigBackupEntry> entries;
  const fs::path folder = storage_plane::backups_dir() / "config";
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    // A folder that does not exist yet means no backups; any other reason for the failed check is
    // reported.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return fail("读取备份目录失败: {}", ec.message());
    }
    return entries;
  }
  fs::directory_iterator it(folder, ec);
  if (ec) return fail("读取备份目录失败: {}", ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("读取备份目录项失败: {}", ec.message());
    bool is_dir = it->is_directory(ec);
    if (ec) return fail("读取备份目录项失败: {}", ec.message());
    if (!is_dir) continue;
    const fs::path meta = it->path() / "meta.json";
    if (!fs::is_regular_file(meta, ec)) {
      // The check may report a missing meta.json through `ec` too, so that one code is let through
      // and the folder is passed over.
      if (ec && ec != std::errc::no_such_file_or_directory) {
        return fail("读取备份元数据失败: {}", ec.message());
      }
      continue;
    }
    std::ifstream in(meta, std::ios::binary);
    if (!in) {
      return fail("读取备份元数据失败: {}",
                  std::error_code(errno, std::generic_category()).message());
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
      return fail("读取备份元数据失败: {}",
                  std::error_code(errno, std::generic_category()).message());
    }
    Result<ConfigBackupEntry> entry = from_json_text<ConfigBackupEntry>(text);
    if (entry) entries.push_back(std::move(*entry));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before the
  // check at its top can see the error. Without this line a broken listing would pass for a
  // complete one.
  if (ec) return fail("读取备份目录项失败: {}", ec.message());
  // Newest first by the creation text; directory order differs between systems, so equal
  // times keep the order of their ids.
  std::sort(entries.begin(), entries.end(),
            [](const ConfigBackupEntry& a, const ConfigBackupEntry& b) { return a.id < b.id; });
  // Being stable, this second sort keeps the id order from the first for equal times: "b" and "a"
  // created at the same time come out as "a", "b".
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ConfigBackupEntry& a, const ConfigBackupEntry& b) {
                     return a.created_at > b.created_at;
                   });
  return entries;
}

std::vector<OperationsAuditEvent> select_operations_audit_events(
    std::vector<OperationsAuditEvent> events, const OperationsAuditQuery& query) {
  // Sorting comes before the limit so that the limit keeps the newest events. Equal times keep the
  // order in which the events were passed in.
  std::stable_sort(events.begin(), events.end(),
                   [](const OperationsAuditEvent& a, const OperationsAuditEvent& b) {
                     return a.occurred_at > b.occurred_at;
                   });
  std::vector<OperationsAuditEvent> kept;
  for (OperationsAuditEvent& event : events) {
    // Only events that passed the filters count towards the limit, so a limit of 5 with a source
    // filter looks past other sources until it has 5. A limit of 0 gives none.
    if (query.limit && kept.size() >= *query.limit) break;
    if (query.source && event.source != *query.source) continue;
    if (query.level && event.level != *query.level) continue;
    kept.push_back(std::move(event));
  }
  return kept;
}

// Gathers events from the sources one after another, then leaves order, filters and limit to
// select_operations_audit_events. As that sort is stable, the order of the blocks here decides
// between events of equal time.
Result<std::vector<OperationsAuditEvent>> list_operations_audit_events(
    const OperationsAuditQuery& query) {
  const OperationsAuditSources sources = current_sources();
  std::vector<OperationsAuditEvent> events;
  if (sources.workflow_releases) {
    // Assigns to `events` instead of appending, so this source has to come first. An error here,
    // or from the backups below, fails the whole query.
    NUVRA_TRY_ASSIGN(events, sources.workflow_releases());
  }
  std::vector<ConfigBackupEntry> backups;
  NUVRA_TRY_ASSIGN(backups, list_operations_config_backups());
  for (OperationsAuditEvent& event : config_backup_audit_events(backups)) {
    events.push_back(std::move(event));
  }
  if (sources.template_imports) {
    for (OperationsAuditEvent& event : sources.template_imports()) {
      events.push_back(std::move(event));
    }
  }
  // This source is capped before filtering, so a manager line older than the window cannot appear,
  // whatever the query asks for.
  const std::vector<std::string> manager_lines =
      storage::read_recent_manager_audit_lines(kManagerAuditTimelineLines);
  for (std::size_t i = 0; i < manager_lines.size(); ++i) {
    if (auto event = parse_manager_audit_line(manager_lines[i], i)) {
      events.push_back(std::move(*event));
    }
  }
  // Lines of the operations log that do not read as events are already dropped by the reader, and
  // an unreadable log adds nothing instead of failing the query.
  for (OperationsAuditEvent& event : read_operations_audit_log()) {
    events.push_back(std::move(event));
  }
  return select_operations_audit_events(std::move(events), query);
}

}  // namespace nuvra::domain::operations
