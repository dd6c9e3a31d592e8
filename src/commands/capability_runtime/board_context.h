// Board context snapshots seen from the capability runtime: a board submission's request
// checked, made canonical and frozen beside the board before it runs; read back with its
// reference filled in; and the outcome of the audio action that ran for an audio snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "commands/capability_runtime/media_generation_request.h"
#include "domain/connectors/service/action_types.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::capability_runtime {

struct PrepareBoardContextSnapshotInput {
  std::string project_id;
  std::string board_id;
  std::string generation_node_id;
  std::int64_t expected_revision = 0;
  std::string submission_id;
  std::string kind;
  boost::json::value request;
  boost::json::value source;
  // The request's own text when it names a key twice: the request's record then refuses the key
  // the parsed value kept once.
  std::optional<std::string> request_text;
  friend bool operator==(const PrepareBoardContextSnapshotInput&,
                         const PrepareBoardContextSnapshotInput&) = default;
};
NUVRA_RECORD(PrepareBoardContextSnapshotInput, "PrepareBoardContextSnapshotInput",
             field("projectId", &T::project_id), field("boardId", &T::board_id),
             field("generationNodeId", &T::generation_node_id),
             field("expectedRevision", &T::expected_revision),
             field("submissionId", &T::submission_id), field("kind", &T::kind),
             field("request", &T::request), field("source", &T::source),
             field("requestText", &T::request_text).skip(), deny_unknown_fields())

// The canonical form the connection action runner checks a board-bound request against.
using domain::connectors::service::board_context_capability_input;

Result<BoardContextSnapshotRef> prepare_board_context_snapshot(
    const PrepareBoardContextSnapshotInput& input);
// The document with `reference`, and `boardContextRef` inside its source's request, set to
// the reference asked for.
Result<boost::json::value> read_board_context_snapshot(std::string_view project_id,
                                                       const BoardContextSnapshotRef& reference);
// {"status":"not_found"} or {"status", "outputJson"} of the media-caller invocation.
Result<boost::json::value> get_board_context_audio_receipt(
    std::string_view project_id, const BoardContextSnapshotRef& reference);

}  // namespace nuvra::commands::capability_runtime
