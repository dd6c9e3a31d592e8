// `video_editor_reference_breakdown`: the trimmed "source" broken down on the blocking pool;
// `video_editor_detect_scene_cuts`: the cut times of a local video, by the same detector.
#include "commands/video_editor/reference_breakdown/reference_breakdown_commands.h"

#include <string>

#include <boost/json.hpp>

#include "commands/video_editor/code_component_frames.h"
#include "commands/video_editor/reference_breakdown/reference_breakdown.h"
#include "commands/video_editor/reference_breakdown/reference_cuts.h"
#include "commands/video_editor/reference_breakdown/reference_frames.h"
#include "commands/video_editor/reference_breakdown/reference_motion.h"
#include "invoke/handler_frame.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor::reference_breakdown {

using invoke::json_arg;

// Installs the motion measure for code component frames and registers two commands on the blocking
// pool. Both commands take one string, but only the breakdown trims it; the scene cut command uses
// its path exactly as given. If the first registration fails, NUVRA_TRY returns at once and the
// second command is not added, while the motion measure installed before it stays in place.
Status register_reference_breakdown_commands(invoke::CommandTable& table) {
  // Code component frame sets measure their motion with the same sampler and span rule.
  install_frame_motion_measure(
      [](const std::filesystem::path& folder, double fps, std::uint64_t count, std::uint64_t width,
         std::uint64_t height) -> std::optional<std::vector<std::pair<double, double>>> {
        constexpr std::uint64_t kMax = UINT32_MAX;
        // The caller's numbers have 64 bits and the sampler takes 32. Without this check a count
        // of 4294967297 would wrap round to 1 and a wrong measurement would come back instead of
        // none.
        if (count > kMax || width > kMax || height > kMax) return std::nullopt;
        auto frames = sample_frame_sequence_motion(folder, fps, static_cast<std::uint32_t>(count),
                                                   static_cast<std::uint32_t>(width),
                                                   static_cast<std::uint32_t>(height));
        // The reason for a failure is dropped here: the hook's return type can only say that there
        // is no measurement.
        if (!frames) return std::nullopt;
        return motion_spans_from_frames(*frames);
      });
  // The path as given, untrimmed.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_detect_scene_cuts", "video_editor_detect_scene_cuts",
      [](std::string source) { return detect_scene_cuts(std::filesystem::path(source)); },
      json_arg<std::string>("sourcePath")));
  return invoke::add_blocking_command(
      table, "video_editor_reference_breakdown", "video_editor_reference_breakdown",
      [](std::string source) { return build_reference_breakdown(trim(source)); },
      json_arg<std::string>("source"));
}

// Hands the registration over as a function, so nothing is installed or registered until the
// command table calls for it.
invoke::CommandFamily reference_breakdown_command_family() {
  return invoke::CommandFamily{.name = "video_reference_breakdown",
                               .register_commands = register_reference_breakdown_commands};
}

}  // namespace nuvra::commands::video_editor::reference_breakdown
