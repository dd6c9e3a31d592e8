// The grammar of `nuvra live-artifacts` (alias `live-artifact`) and `nuvra video`: their
// subcommands, arguments, types, defaults and help texts. The parsed values land in the two
// records the command bodies take.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace nuvra::aux_bins::cli {

struct LiveArtifactsCommand {
  enum class Variant {
    kList,
    kInspect,
    kVersions,
    kDoctor,
    kCancelRefresh,
    kGcRefreshTrail,
    kBudget,
    kQuality,
    kResolveSources,
    kRefresh,
    kRepairOffice,
    kExport,
    kExportPreview,
    kShareExport,
    kDelete
  };
  Variant variant = Variant::kList;
  std::optional<std::string> workspace_id, kind, status, artifact_id, version_id, refresh_id,
      sources, context, source_path, output;
  bool include_archived = false, repair_index = false, confirm = false, dry_run = false;
  std::uint32_t limit = 50;
  std::optional<std::uint64_t> keep_latest, max_bytes;
  std::optional<std::int64_t> max_age_days;
  std::int64_t window_days = 7;
  bool include_data = true, redact_data = true, include_provenance = true;
};

struct VideoCommand {
  enum class Variant { kShorts, kOpenReview, kRenderShorts, kRebuildFramingGraph };
  Variant variant = Variant::kShorts;
  std::string source, prompt, platform = "douyin", aspect = "9:16", style = "talking-head";
  std::optional<std::uint32_t> count, duration_seconds, min_duration_seconds, max_duration_seconds;
  std::optional<std::string> language, audience;
  std::optional<std::string> out;  // the default depends on the subcommand
  bool confirm_rights = false, allow_download_cache = false, metadata_only = false, dry_run = false,
       open_review = false, print_url = false;
  std::uint64_t poll_ms = 1000, timeout_seconds = 1800;
  std::string path;
  std::optional<std::uint64_t> index;
  std::optional<std::string> title;
  std::uint64_t range_index = 0;
};

// Seconds from "60", "60s" or "1m" (any case, surrounding blanks), at least 1; the error is
// one of the three messages.
std::optional<std::uint32_t> parse_duration_seconds(std::string_view text, std::string* error);

struct CommandGrammar {
  LiveArtifactsCommand live_artifacts;
  VideoCommand video;
  // Option texts by argument id as given, each checked by its type while parsing.
  std::map<std::string, std::string> raw;
  std::string positional_1, positional_2;
};

// The two parent commands with their subcommands, in the root's order.
void add_live_artifacts_command(CLI::App& root, CommandGrammar& grammar);
void add_video_command(CLI::App& root, CommandGrammar& grammar);
// After a successful parse: fills the chosen variant and the converted values.
void read_live_artifacts_subcommand(const CLI::App& command, CommandGrammar& grammar);
void read_video_subcommand(const CLI::App& command, CommandGrammar& grammar);

// A value-taking option of the family followed by a separate argument that looks like an option
// ("-3") is refused: such a value is only taken in the attached form ("--window-days=-3").
void refuse_detached_hyphen_values(const CLI::App& family, const std::vector<std::string>& args,
                                   std::size_t from);

}  // namespace nuvra::aux_bins::cli
