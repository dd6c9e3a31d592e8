/*
 * Turns work bar requests into quick entry commands and runs them. One table maps a request path
 * to a command name, a second maps the name to a body; the body reads its "input" argument, calls
 * the quick entry code and returns ordered JSON, and an error on the way ends the command. No
 * state is held in memory between calls. Pending notices live as files in a runtime folder, and
 * their names record whether they have been claimed.
 */
#include "aux_bins/tavrel/quick_entry_commands.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "aux_bins/tavrel/command_bridge.h"
#include "commands/quick_entry/capture_note.h"
#include "commands/quick_entry/quick_entry_image.h"
#include "commands/quick_entry/quick_entry_sends.h"
#include "commands/quick_entry/quick_entry_snapshot.h"
#include "commands/quick_entry/send_to_assistant.h"
#include "domain/browser_extension/bridge_state.h"
#include "domain/browser_extension/page_snapshots.h"
#include "domain/company/approval_records.h"
#include "domain/company/company_service.h"
#include "domain/company/manifest_publication.h"
#include "domain/live_artifacts/store.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage/read_only_guard.h"
#include "storage_plane/roots.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/ordered_json.h"
#include "utils/product_version.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/white_space.h"

namespace nuvra::tavrel {

// A missing input, a missing claimNotices and an explicit false all mean the same: list the
// assistants and leave the notice files alone.
struct QuickEntryAttentionInput {
  std::optional<bool> claim_notices;
};
NUVRA_RECORD(QuickEntryAttentionInput, "QuickEntryAttentionInput",
             field("claimNotices", &T::claim_notices))

struct WorkBarNotice {
  std::string id;
  std::string title;
  std::string body;
  // Absent counts as false. It matters only while another receiver is alive, when just the notices
  // with true are claimed here.
  std::optional<bool> system;
  // Parsed with the notice but not passed on: the attention answer carries id, title and body
  // only.
  std::optional<boost::json::value> page, tab, payload;
};
NUVRA_RECORD(WorkBarNotice, "WorkBarNotice", field("id", &T::id), field("title", &T::title),
             field("body", &T::body), field("system", &T::system), field("page", &T::page),
             field("tab", &T::tab), field("payload", &T::payload))

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

struct Route {
  std::string_view path;
  std::string_view command;
};
// Paths are compared whole, so each must be spelled exactly as requested. quick_entry_snapshot has
// no path here and is reached only by its command name.
constexpr Route kRoutes[] = {
    {"/native/work-bar/attention", "quick_entry_attention"},
    {"/native/work-bar/capture-note", "quick_entry_capture_note"},
    {"/native/work-bar/prepare-send", "quick_entry_prepare_send"},
    {"/native/work-bar/generate-image", "quick_entry_generate_image"},
    {"/native/work-bar/capture-context", "quick_entry_capture_context"},
    {"/native/work-bar/send-to-assistant", "quick_entry_send_to_assistant"},
};

// Claims at most five pending notices, oldest first; a notice is claimed by renaming its file,
// so of two claimers only one gets it. The files are named as the desktop writes them:
// "<id>.pending.json", claimed as "<id>.shown.json".
constexpr std::string_view kPendingNotice = ".pending.json";
constexpr std::string_view kShownNotice = ".shown.json";

std::vector<WorkBarNotice> companion_claim_notices() {
  std::vector<WorkBarNotice> claimed;
  const fs::path folder = storage_plane::runtime_state_dir() / "work-bar-notices";
  std::error_code ec;
  bool receiver_alive = false;
  // The file's modification time serves as a sign of life. If it can't be read, for instance
  // because the file doesn't exist, the receiver counts as gone.
  auto receiver = fs::last_write_time(folder / ".pet-receiver", ec);
  if (!ec) {
    const auto age = fs::file_time_type::clock::now() - receiver;
    // A file touched 15 seconds ago still counts as alive, one touched 16 seconds ago doesn't. A
    // time in the future gives a negative age and also counts as alive.
    receiver_alive = age <= std::chrono::seconds(15);
  }
  // The candidates are gathered before the first rename, so the renames below don't change the
  // folder while it is being listed.
  std::vector<std::pair<fs::file_time_type, fs::path>> pending;
  fs::directory_iterator it(folder, ec);
  // A folder that doesn't exist or can't be opened means no notices, not an error.
  if (ec) return claimed;
  for (const fs::directory_entry& entry : it) {
    if (!entry.path().filename().string().ends_with(kPendingNotice)) continue;
    std::error_code time_error;
    auto when = fs::last_write_time(entry.path(), time_error);
    if (time_error) continue;
    pending.emplace_back(when, entry.path());
  }
  // Pairs compare by time first, then by path, so notices written at the same instant still come
  // in a fixed order.
  std::ranges::sort(pending);
  for (const auto& [when, path] : pending) {
    // The limit counts claimed notices, not files looked at. With seven pending files of which the
    // two oldest don't parse, the other five can still all be claimed.
    if (claimed.size() == 5) break;
    // The file is read before it is renamed: one that is unreadable, doesn't parse or is held back
    // for the receiver keeps its pending name and is looked at again on a later call.
    auto text = storage::read_file_if_exists(path);
    if (!text || !*text) continue;
    auto notice = from_json_text<WorkBarNotice>(**text);
    if (!notice) continue;
    if (receiver_alive && !notice->system.value_or(false)) continue;
    std::string name = path.filename().string();
    // Replaces only the ending, whatever the id contains. "a7.pending.json" has 15 characters and
    // the suffix 13, so the change starts at position 2 and gives "a7.shown.json". The suffix test
    // during listing guarantees that the subtraction can't go below zero.
    name.replace(name.size() - kPendingNotice.size(), kPendingNotice.size(), kShownNotice);
    const fs::path shown = path.parent_path() / name;
    std::error_code rename_error;
    fs::rename(path, shown, rename_error);
    // The rename fails when another claimer has already moved the file; that notice is theirs, and
    // the loop goes on to the next.
    if (rename_error) continue;
    // Read again under the new name, so that the answer holds the text that was actually claimed,
    // even if the file was replaced between the first read and the rename.
    auto shown_text = storage::read_file_if_exists(shown);
    if (!shown_text || !*shown_text) continue;
    auto read = from_json_text<WorkBarNotice>(**shown_text);
    if (read) claimed.push_back(std::move(*read));
  }
  return claimed;
}

Result<OrderedJson> attention(const bj::value& args, const DoubledKeyText& doubled) {
  NUVRA_TRY_LET(auto input,
                read_optional_argument<QuickEntryAttentionInput>(args, "input", doubled));
  const bool claim = input && input->claim_notices.value_or(false);
  bj::array assistants;
  for (const auto& a : commands::quick_entry::list_quick_entry_assistants(12)) {
    assistants.push_back(to_json_value(a));
  }
  // Stays an empty array when nothing is claimed, so the answer has a "notices" member either way.
  bj::array notices;
  if (claim) {
    for (const WorkBarNotice& n : companion_claim_notices()) {
      notices.push_back(bj::object{{"id", n.id}, {"title", n.title}, {"body", n.body}});
    }
  }
  return to_ordered_json(bj::value(
      bj::object{{"assistants", std::move(assistants)}, {"notices", std::move(notices)}}));
}

Result<OrderedJson> capture_note(const bj::value& args, const DoubledKeyText& doubled) {
  NUVRA_TRY_LET(auto input,
                read_required_argument<commands::quick_entry::QuickEntryCaptureNoteInput>(
                    args, "input", doubled));
  NUVRA_TRY_LET(auto captured, commands::quick_entry::capture_quick_note(input));
  return to_ordered_json(captured);
}

Result<OrderedJson> prepare_send(const bj::value& args, const DoubledKeyText& doubled) {
  NUVRA_TRY_LET(auto input,
                read_required_argument<commands::quick_entry::QuickEntryPrepareSendInput>(
                    args, "input", doubled));
  // Checked after the arguments but before the send is prepared: a refusal here returns before
  // prepare_quick_entry_send is called.
  NUVRA_TRY(storage::guard_read_only_write("quick_entry.prepare_send"));
  NUVRA_TRY_LET(std::string token, commands::quick_entry::prepare_quick_entry_send(
                                       commands::quick_entry::quick_entry_sends_dir(), input.text));
  return to_ordered_json(bj::value(bj::object{{"sendToken", token}}));
}

Result<OrderedJson> capture_context(const bj::value& args, const DoubledKeyText& doubled) {
  NUVRA_TRY_LET(auto input,
                read_required_argument<commands::quick_entry::QuickEntryCaptureContextInput>(
                    args, "input", doubled));
  NUVRA_TRY_LET(auto captured, commands::quick_entry::capture_quick_entry_context(input));
  return to_ordered_json(captured);
}

Result<OrderedJson> generate_image(const bj::value& args, const DoubledKeyText& doubled) {
  NUVRA_TRY_LET(auto input,
                read_required_argument<commands::quick_entry::QuickEntryGenerateImageInput>(
                    args, "input", doubled));
  NUVRA_TRY_LET(auto generated, commands::quick_entry::quick_entry_generate_image(input));
  return to_ordered_json(generated);
}

Result<OrderedJson> send_to_assistant(const bj::value& args, const DoubledKeyText& doubled) {
  NUVRA_TRY_LET(auto input,
                read_required_argument<commands::quick_entry::QuickEntrySendToAssistantInput>(
                    args, "input", doubled));
  NUVRA_TRY_LET(auto sent, commands::quick_entry::send_quick_entry_to_assistant(input));
  return to_ordered_json(sent);
}

Result<OrderedJson> snapshot(const bj::value& args, const DoubledKeyText& doubled) {
  NUVRA_TRY_LET(auto input, read_optional_argument<commands::quick_entry::QuickEntrySnapshotInput>(
                                args, "input", doubled));
  // No input and an input without locale or limit come to the same call, with both values passed
  // as nullopt.
  return as_ordered(commands::quick_entry::quick_entry_snapshot(
      input ? input->locale : std::nullopt, input ? input->limit : std::nullopt));
}

}  // namespace

// Returns an empty view for an unknown path. The view points into the constant table, so it stays
// valid after the call and doesn't depend on the caller's path.
std::string_view quick_entry_command_of_route(std::string_view path) {
  for (const Route& r : kRoutes) {
    if (r.path == path) return r.command;
  }
  return {};
}

Result<OrderedJson> run_quick_entry_command(std::string_view command, const bj::value& args,
                                            const DoubledKeyText& doubled) {
  using Body = Result<OrderedJson> (*)(const bj::value&, const DoubledKeyText&);
  // All bodies share one signature, so a new command needs only its function and a row here, plus
  // a row in kRoutes if it is to have a path.
  static constexpr std::pair<std::string_view, Body> kCommands[] = {
      {"quick_entry_snapshot", &snapshot},
      {"quick_entry_attention", &attention},
      {"quick_entry_capture_note", &capture_note},
      {"quick_entry_prepare_send", &prepare_send},
      {"quick_entry_generate_image", &generate_image},
      {"quick_entry_capture_context", &capture_context},
      {"quick_entry_send_to_assistant", &send_to_assistant},
  };
  for (const auto& [name, body] : kCommands) {
    if (name == command) return body(args, doubled);
  }
  // An empty name, as the path lookup gives for an unknown path, matches no row and also ends
  // here.
  return fail("unknown_quick_entry_command");
}

}  // namespace nuvra::tavrel
