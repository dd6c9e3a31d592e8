// A small program on the live artifact store for the crash test: "create <id>" makes one
// artifact, "commit-loop <id>" begins and commits refreshes until it is killed, "once <id>"
// begins and commits one refresh, "export-loop <id>" writes preview packages until it is
// killed. LIVE_ARTIFACT_PROBE_CLOCK_OFFSET_S moves its clock.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "domain/live_artifacts/preview_export.h"
#include "domain/live_artifacts/refresh.h"
#include "domain/live_artifacts/store.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace {

namespace la = nuvra::domain::live_artifacts;

int create(const std::string& id) {
  la::LiveArtifactCreateInput in;
  in.artifact_id = id;
  in.kind = "live_table";
  in.title = "Crash";
  in.data_json = boost::json::object{{"round", 0}};
  auto made = la::create_live_artifact(in, std::nullopt);
  if (!made) std::fprintf(stderr, "create: %s\n", made.error().text().c_str());
  return made ? 0 : 1;
}

int commit_once(const std::string& id, int round) {
  auto lock = la::prepare_live_artifact_refresh_dirs(id);
  if (!lock || !*lock) {
    std::fprintf(stderr, "begin: %s\n", lock ? "no artifact" : lock.error().text().c_str());
    return 1;
  }
  la::LiveArtifactCommitRefreshInput in;
  in.artifact_id = id;
  in.refresh_id = (*lock)->refresh_id;
  in.data_json = boost::json::object{{"round", round}};
  auto done = la::commit_live_artifact_refresh(in);
  if (!done || !*done) {
    std::fprintf(stderr, "commit: %s\n", done ? "no artifact" : done.error().text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nuvra;
  if (argc < 3) return 2;
  std::optional<OffsetClock> clock;
  if (const char* offset = std::getenv("LIVE_ARTIFACT_PROBE_CLOCK_OFFSET_S")) {
    clock.emplace(std::chrono::seconds(std::atoll(offset)));
    set_clock_for_testing(&*clock);
  }
  if (auto s = wiring::register_all_app_migrations(); !s) return 3;
  const std::string mode = argv[1];
  const std::string id = argv[2];
  if (mode == "create") return create(id);
  if (mode == "once") return commit_once(id, -1);
  if (mode == "export-loop") {
    for (;;) {
      la::LiveArtifactExportPreviewInput in;
      in.artifact_id = id;
      auto done = la::export_live_artifact_preview(in);
      if (!done || !*done) {
        std::fprintf(stderr, "export: %s\n", done ? "no artifact" : done.error().text().c_str());
        return 1;
      }
    }
  }
  if (mode == "commit-loop") {
    for (int round = 1;; ++round) {
      if (commit_once(id, round) != 0) return 1;
    }
  }
  return 2;
}
