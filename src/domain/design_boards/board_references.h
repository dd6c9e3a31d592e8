// Files the reference picker staged in the system temporary folder, stored in a project's
// "Artifacts/DesignBoard/References" under a name made from their content; previs recordings
// are first normalised by ffmpeg to one constant frame rate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::design_boards {

// The body of `import_design_board_reference`: the stored file's path.
Result<std::string> import_design_board_reference(std::string_view project_id,
                                                  std::string_view source_path);

// The answer of an import: "constantFrameRate" is the rate the take was re-encoded to, null
// when it was kept as staged.
struct ImportDesignBoardPrevisRecordingResult {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::string mime_type;
  std::optional<std::uint32_t> constant_frame_rate;
  friend bool operator==(const ImportDesignBoardPrevisRecordingResult&, const ImportDesignBoardPrevisRecordingResult&) = default;
};
NUVRA_RECORD(ImportDesignBoardPrevisRecordingResult, "ImportDesignBoardPrevisRecordingResult", field("path", &T::path),
             field("sizeBytes", &T::size_bytes), field("mimeType", &T::mime_type),
             field("constantFrameRate", &T::constant_frame_rate))

// The body of `import_design_board_previs_recording`. A recording ffmpeg cannot normalise is
// imported as it was staged, with a warning in the log and no frame rate.
Result<ImportDesignBoardPrevisRecordingResult> design_board_import_previs_recording(std::string_view project_id,
                                                                     std::string_view source_path,
                                                                     std::uint32_t fps);

}  // namespace nuvra::domain::design_boards
