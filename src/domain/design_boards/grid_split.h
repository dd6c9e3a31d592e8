// A project picture cut into a grid of board references: one PNG per cell in the board's
// reference folder, named from the picture's bytes and the grid, so a repeated split lists the
// cells already there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace nuvra::domain::design_boards {

// The body of `split_design_board_image`: the cell paths in row-major order.
Result<std::vector<std::string>> design_board_split_image(std::string_view project_id,
                                                          std::string_view source_path,
                                                          std::uint32_t rows,
                                                          std::uint32_t columns);

}  // namespace nuvra::domain::design_boards
