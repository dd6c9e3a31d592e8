// Small records other subsystems keep or receive: the ComfyUI previs sequence state stored
// with a media job, the file list a LAN peer answers with and its manifest checks, and a
// plugin's connection declaration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/video_records/previs_recording.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::media_records {

// The state of a segmented previs generation between two polls of its media job.
struct ComfyUiPrevisSequence {
  video_records::PrevisRecording recording;
  std::optional<std::string> cast_file;
  std::uint64_t seed = 0;
  std::string prompt;
  std::uint64_t current = 0;
  std::vector<std::string> completed_prompts;
  std::optional<std::uint64_t> awaiting_segment;
  friend bool operator==(const ComfyUiPrevisSequence&, const ComfyUiPrevisSequence&) = default;
};
NUVRA_RECORD(ComfyUiPrevisSequence, "Sequence", field("recording", &T::recording),
             field("castFile", &T::cast_file), field("seed", &T::seed),
             field("prompt", &T::prompt), field("current", &T::current),
             field("completedPrompts", &T::completed_prompts),
             field("awaitingSegment", &T::awaiting_segment))

inline constexpr std::string_view kPrevisSequenceKey = "comfyuiPrevisSequence";
inline constexpr std::string_view kPrevisSequenceDamaged = "预演分段任务损坏。";

// {"comfyuiPrevisSequence": the sequence}, as the job stores it.
boost::json::value wrap_previs_sequence(const ComfyUiPrevisSequence& sequence);
// The sequence of a job's stored state; kPrevisSequenceDamaged when the state is no object,
// lacks the key or holds a value that does not read.
Result<ComfyUiPrevisSequence> read_stored_previs_sequence(const boost::json::value& state);

struct LanFileEntry {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
  friend bool operator==(const LanFileEntry&, const LanFileEntry&) = default;
};
NUVRA_RECORD(LanFileEntry, "Entry", field("path", &T::path), field("sha256", &T::sha256),
             field("size", &T::size))

// A LAN peer's answer to "file.list".
struct LanFileList {
  std::vector<LanFileEntry> files;
  friend bool operator==(const LanFileList&, const LanFileList&) = default;
};
NUVRA_RECORD(LanFileList, "List", field("files", &T::files))

// Reads a peer's answer and accepts it as the run's manifest, failing with
// "lan_manifest_invalid", "lan_manifest_limit" or "lan_manifest_path_alias".
Result<LanFileList> read_lan_manifest(const boost::json::value& reply);
Status check_lan_manifest(const LanFileList& list);
// A relative path of 1 to 1,024 bytes whose "/"-separated parts are neither empty, "." nor
// "..", without backslashes or control characters.
bool lan_path_valid(std::string_view path);

// One connection a plugin's extension manifest needs. Strict: an unknown key fails.
struct NuvraConnectionDeclaration {
  std::string connector_id;
  std::vector<std::string> capabilities;
  std::optional<std::string> deliver_as;  // "env:" and a variable name
  friend bool operator==(const NuvraConnectionDeclaration&,
                         const NuvraConnectionDeclaration&) = default;
};
NUVRA_RECORD(NuvraConnectionDeclaration, "NuvraConnectionDeclaration",
             field("connectorId", &T::connector_id), field("capabilities", &T::capabilities),
             field("deliverAs", &T::deliver_as).omit_if_none(), deny_unknown_fields(),
             optional_tail())

}  // namespace nuvra::domain::media_records
