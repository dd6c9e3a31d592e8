// Texts the quick entry is about to send, redeemable once through a single-use token kept as a
// file; and captured context (a page, a text, a link, files) made into a live artifact of a
// project.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/quick_entry/quick_entry_response.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::quick_entry {

struct QuickEntryPrepareSendInput {
  std::string text;
};
NUVRA_RECORD(QuickEntryPrepareSendInput, "QuickEntryPrepareSendInput", field("text", &T::text))

struct QuickEntryClaimSendInput {
  std::string send_token;
  std::string text;
};
NUVRA_RECORD(QuickEntryClaimSendInput, "QuickEntryClaimSendInput",
             field("sendToken", &T::send_token), field("text", &T::text))

struct QuickEntryCaptureContextInput {
  std::string source_kind;
  std::optional<std::string> project_id, title, text, url;
  std::optional<std::vector<std::string>> file_paths;
  std::optional<std::string> browser_snapshot_id;
  std::optional<boost::json::value> metadata;
};
NUVRA_RECORD(QuickEntryCaptureContextInput, "QuickEntryCaptureContextInput",
             field("sourceKind", &T::source_kind), field("projectId", &T::project_id),
             field("title", &T::title), field("text", &T::text), field("url", &T::url),
             field("filePaths", &T::file_paths),
             field("browserSnapshotId", &T::browser_snapshot_id),
             field("metadata", &T::metadata))

inline constexpr std::size_t kQuickEntrySendMaxChars = 4000;
inline constexpr std::chrono::seconds kQuickEntrySendLifetime{120};

// "<data>/state/runtime/work-bar-sends".
std::filesystem::path quick_entry_sends_dir();

// Sweeps expired pending files, then writes "<token>.json" holding only the SHA-256 of the
// trimmed text; the token is 32 lower-case hex digits. "quick_entry_send_invalid_text" for a
// blank text or one of more than 4,000 characters, "quick_entry_send_store: ..." when the
// folder or the file cannot be written. The caller passes the read-only guard.
Result<std::string> prepare_quick_entry_send(const std::filesystem::path& folder,
                                             std::string_view text);
// True once for a token and the same (trimmed) text within 120 seconds. The rename of the
// pending file to ".taken" decides which of racing claims may go on; the file is gone after
// every claim that got that far.
bool claim_quick_entry_send(const std::filesystem::path& folder, std::string_view token,
                            std::string_view text);

// The accepted answer of a capture, with the new live artifact. Passes the read-only guard
// "quick_entry.capture_context"; "sourceKind is required", "capture context is empty".
Result<QuickEntryActionResponse> capture_quick_entry_context(const QuickEntryCaptureContextInput& input);

}  // namespace nuvra::commands::quick_entry
