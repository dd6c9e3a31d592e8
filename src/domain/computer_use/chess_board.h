// A chess board seen from White's side in a window capture: which squares hold a piece, told by
// the luma contrast inside each square. Pieces are not recognised.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::computer_use {

struct ChessBoardAnalysis {
  std::string kind = "chess_board_analysis";
  std::string orientation = "white_bottom";
  std::vector<std::string> occupied_squares;  // in scan order: rank 1 a..h, then rank 2, ...
  double confidence = 0;
  std::string recognition = "local_hot_zone_luma_contrast_v1";
};
NUVRA_RECORD(ChessBoardAnalysis, "ChessBoardAnalysis", field("kind", &T::kind),
             field("orientation", &T::orientation),
             field("occupiedSquares", &T::occupied_squares),
             field("confidence", &T::confidence), field("recognition", &T::recognition))

// PNG, JPEG or WebP bytes; "Failed to decode chess board screenshot: ...",
// "chess_board_image_empty" or "chess_board_geometry_invalid".
Result<ChessBoardAnalysis> decode_chess_board_screenshot(std::string_view image_bytes);
// The value form (keys in byte order) and the text form (keys in record order).
boost::json::value chess_board_analysis_json(const ChessBoardAnalysis& analysis);
std::string write_chess_board_analysis(const ChessBoardAnalysis& analysis);

}  // namespace nuvra::domain::computer_use
