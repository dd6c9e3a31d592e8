// The main road of media generation: a checked request refused where it cannot run, its route
// chosen, its `media_jobs` row written under a recovery lease and its provider submission run
// while the lease is renewed; the record of the submitted job comes back.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "commands/capability_runtime/media_generation_request.h"
#include "commands/config/media_records.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "utils/error.h"

namespace nuvra::commands::capability_runtime {

inline constexpr std::int64_t kSubmissionLeaseRenewSeconds = 20;
// Tests shorten the renewal period; zero restores the 20 s.
void set_submission_lease_renew_period_for_testing(std::chrono::milliseconds period);

// The saved board context snapshots, read from the board's context folder; tests replace it.
class BoardContextSnapshots {
 public:
  virtual ~BoardContextSnapshots() = default;
  // The saved snapshot's "request" must equal `input` as JSON and its kind must not be
  // "audio", else "Board context request changed after snapshot".
  virtual Status verify_board_context_submission(std::string_view project_id,
                                                 const BoardContextSnapshotRef& reference,
                                                 const boost::json::value& input) const;
};
const BoardContextSnapshots& board_context_snapshots();
// Null restores the stand-in; the replacement must outlive its use.
void install_board_context_snapshots(const BoardContextSnapshots* snapshots);

// The offer a managed character preview was made for, found again in the managed media
// catalog: still there, still taking the request's references, still fixed to a route and
// with every fact the preview recorded unchanged. Other media sources are not checked here.
Status check_managed_character_offer(const config::GenerateMediaArtifactInput& request,
                                     const MediaRequestContext& context);

// The request a board snapshot records for a media submission: {"input": the flat input
// without its board reference, "v2Context": the context with snake_case keys, or null}.
boost::json::value board_context_media_input(const config::GenerateMediaArtifactInput& request,
                                             const std::optional<MediaRequestContext>& context);

// The random id of this process, made once, that managed submissions name as their observer.
const std::string& media_process_instance_id();

// The request's keys of the stored "mediaRequest" object that come from its context.
boost::json::object media_request_context_json(const std::optional<MediaRequestContext>& context);

// The whole road; the error is the failing step's text, unchanged. Blocks; call it on the
// blocking pool.
Result<domain::workflow_capabilities::MediaArtifactRecord> submit_media_generation_request(
    config::GenerateMediaArtifactInput request, std::optional<MediaRequestContext> context,
    std::optional<std::string> retry_of_job_id, bool allow_route_failover);

// The entry of the older callers: a complete input, characters only in pairs.
Result<domain::workflow_capabilities::MediaArtifactRecord> submit_media_generation(
    config::GenerateMediaArtifactInput request);

// The request of a workflow media node or of quick entry in the form this road reads.
GenerateMediaArtifactRequestV2 media_request_of_pipeline(
    const domain::workflow_capabilities::MediaGenerationRequest& request);
// Installs the media pipeline that workflow media nodes and quick entry submit to: their
// requests go through the admission and the submission above.
void install_media_generation_pipeline();

}  // namespace nuvra::commands::capability_runtime
