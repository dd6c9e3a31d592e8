// The previs recording check and the run dossier manifest.
#include "domain/video_records/previs_recording.h"

#include <fstream>
#include <iterator>
#include <optional>

#include <boost/json/object.hpp>

#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::video_records {

namespace bj = boost::json;
namespace fs = std::filesystem;

Status check_previs_recording_timeline(const PrevisRecording& recording) {
  const std::uint32_t fps = recording.fps;
  // The fps test comes first and short-circuits, which bounds 120 * fps at 3600 and rules out
  // overflow. At 24 fps the longest recording is 2880 frames.
  bool sound = (fps == 24 || fps == 25 || fps == 30) && recording.duration_frames >= 1 &&
               recording.duration_frames <= 120 * fps && recording.cuts.size() <= 16;
  std::uint32_t previous = 0;
  for (std::uint32_t cut : recording.cuts) {
    // Starting from 0 makes one comparison refuse both a cut at 0 and a repeated or falling one:
    // 10, 10 fails at the second. A cut equal to the duration passes.
    sound = sound && cut > previous && cut <= recording.duration_frames;
    previous = cut;
  }
  if (!sound) return fail(std::string(kInvalidPrevisTimeline));
  return ok();
}

RunDossierArtifactManifest load_run_dossier_manifest(const fs::path& folder,
                                                     std::string_view run_id) {
  std::ifstream in(folder / "artifacts.json", std::ios::binary);
  if (in) {
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A manifest that reads but names another run is ignored, so its artifacts never mix into this
    // one. Nothing is written to disk here.
    if (auto manifest = from_json_text<RunDossierArtifactManifest>(text);
        manifest && manifest->run_id == run_id) {
      return std::move(*manifest);
    }
  }
  return RunDossierArtifactManifest{1, std::string(run_id), {}, now_rfc3339_millis()};
}

std::optional<std::string> run_dossier_artifact_id(const bj::value& entry) {
  const bj::object* o = entry.if_object();
  const bj::value* id = o ? o->if_contains("artifactId") : nullptr;
  // The tests run in this order because as_string() may be called only on a string value.
  if (!id || !id->is_string() || is_blank(id->as_string())) return std::nullopt;
  return std::string(id->as_string());
}

void merge_run_dossier_artifacts(RunDossierArtifactManifest& manifest,
                                 const std::vector<bj::value>& added) {
  std::vector<bj::value> rebuilt;
  std::vector<std::string> ids;
  auto take = [&](const bj::value& entry) {
    auto id = run_dossier_artifact_id(entry);
    if (!id) return;
    // `ids` and `rebuilt` grow together, so an index found in one is valid in the other.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == *id) {
        rebuilt[i] = entry;
        return;
      }
    }
    ids.push_back(*id);
    rebuilt.push_back(entry);
  };
  // Earlier entries pass through the same rule, so repeats among them collapse too, the last one
  // taking the first one's place. Merging b2 and c, where b2 reuses the id of b, into a and b
  // gives a, b2, c.
  for (const bj::value& entry : manifest.artifacts) take(entry);
  for (const bj::value& entry : added) take(entry);
  manifest.artifacts = std::move(rebuilt);
  manifest.updated_at = now_rfc3339_millis();
}

}  // namespace nuvra::domain::video_records
