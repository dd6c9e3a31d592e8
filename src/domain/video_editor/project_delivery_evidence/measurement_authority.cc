// The measurement authority over live artifacts, capability runs and their events.
#include "domain/video_editor/project_delivery_evidence/measurement_authority.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "domain/live_artifacts/model.h"
#include "domain/live_artifacts/store.h"
#include "domain/video_editor/project_delivery_evidence/evidence_rules.h"
#include "domain/workflow_capabilities/capability_runs.h"
#include "storage/app_database.h"
#include "utils/hash.h"
#include "utils/logging.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

namespace bj = boost::json;

std::string measurement_artifact_id(std::string_view ref_identifier) {
  if (live_artifacts::validate_artifact_identifier(ref_identifier, "artifactId")) {
    return std::string(ref_identifier);
  }
  // The hash depends on nothing but the identifier, so the same reference leads to the same record
  // each time.
  return "video-postflight-" + sha256_hex_bytes(ref_identifier);
}

Status check_postflight_run_scope(const company::Project& project, std::string_view run_id) {
  NUVRA_TRY_LET(auto db, storage::open_app_database());
  NUVRA_TRY_LET(auto run, workflow_capabilities::get_capability_run(db, run_id));
  // A failed lookup has already returned its own error, so an empty result here means that no such
  // run exists.
  if (!run) return fail(std::string("video_project_postflight_run_missing"));
  // A wrong project, a wrong capability and any other status, such as "queued", share one code.
  if (run->project_id != project.id || run->capability_id != kMeasurementCapability ||
      (run->status != "succeeded" && run->status != "running")) {
    return fail(std::string("video_project_postflight_run_scope_invalid"));
  }
  return ok();
}

Status verify_measurement_authority(const company::Project& project, const bj::value& evidence,
                                    std::string_view output_digest) {
  // Evidence that is no object, or whose "ref" is missing or not a string, leaves this empty, and
  // the prefix check below then refuses it before any lookup.
  std::string_view ref;
  if (const bj::object* object = evidence.if_object()) {
    if (const bj::value* value = object->if_contains("ref"); value && value->is_string()) {
      ref = value->get_string();
    }
  }
  NUVRA_TRY_LET(std::string identifier, parse_prefixed_ref(ref, kArtifactRefPrefix));
  const std::string artifact_id = measurement_artifact_id(identifier);
  NUVRA_TRY_LET(auto artifact, live_artifacts::load_live_artifact_record(artifact_id));
  // The order decides the code: an artifact without a run reports the missing run even when its
  // project or status is wrong too.
  if (!artifact) return fail(std::string("video_project_postflight_artifact_missing"));
  if (!artifact->run_id) return fail(std::string("video_project_postflight_run_missing"));
  if (artifact->project_id != project.id || artifact->archived_at || artifact->status != "ready") {
    return fail(std::string("video_project_postflight_artifact_scope_invalid"));
  }
  // The run's scope is settled before its events are read, so events of another project's run are
  // not compared.
  NUVRA_TRY(check_postflight_run_scope(project, *artifact->run_id));
  NUVRA_TRY_LET(auto db, storage::open_app_database());
  NUVRA_TRY_LET(auto events,
                workflow_capabilities::list_capability_run_events(db, *artifact->run_id));
  // The whole evidence is embedded as the producer, so one member changed after the run recorded
  // it is enough for a mismatch.
  const bj::value expected = bj::object{
      {"projectId", project.id}, {"outputDigest", output_digest}, {"producer", evidence}};
  // The count is tested first, which keeps front() from being called on an empty list. A second
  // event is refused even when it repeats the first.
  if (events.size() == 1 && events.front().status == "succeeded" &&
      same_json(events.front().payload, expected)) {
    return ok();
  }
  // Used for the log only. "missing" stands for no event as well as for an event without status;
  // the logged count tells the two apart.
  const std::string status =
      events.empty() || !events.front().status ? std::string("missing") : *events.front().status;
  NUVRA_LOG_WARN(kPostflightLogTarget,
                 "measurement authority mismatch: artifact_id={} event_count={} status={}",
                 artifact_id, events.size(), status);
  return fail(std::string("video_project_postflight_measurement_mismatch"));
}

}  // namespace nuvra::domain::video_editor::project_delivery_evidence
