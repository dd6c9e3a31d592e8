// The screens of the interactive terminal home: pure functions from the terminal size, the
// interactive state and the snapshot to the styled lines of one frame. They never fail; a
// missing or non-text value reads "unknown".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "aux_bins/cli/terminal_layout.h"

namespace nuvra::aux_bins::cli {

// 0 "Overview", 1 "Tasks", 2 "Deliveries", 3 "Projects".
inline constexpr int kTerminalViewCount = 4;
std::string_view terminal_view_name(int view);

struct TerminalHomeState {
  std::string filter;
  bool filter_editing = false;
  std::string status;
  std::optional<std::string> selected_id;
  std::optional<std::string> project_focus;
  std::optional<std::string> detail_run;
  std::optional<std::string> pending_cancel;
  int view = 0;
  std::size_t scroll = 0;
};

// The rows of a list view (1..3) kept by the filter: the lower-cased filter occurs in one of
// "id", "name", "title", "workflowId", "status" (a missing value counts as "unknown").
std::vector<boost::json::value> filtered_rows(const boost::json::value& snapshot, int view,
                                              std::string_view filter);
// The index of the row whose "id" is `selected`, else 0.
std::size_t selected_index(const std::vector<boost::json::value>& rows,
                           const std::optional<std::string>& selected);

std::vector<StyledLine> build_header(std::size_t content_width, std::size_t rows,
                                     bool logo_allowed);
std::vector<StyledLine> runtime_panel(const boost::json::value& snapshot, std::size_t width);
std::vector<StyledLine> list_item(const boost::json::value& row, int view, std::size_t width,
                                  bool selected);
std::vector<StyledLine> overview_section(const boost::json::value& snapshot, int view,
                                         std::size_t width);
std::vector<StyledLine> build_frame(std::size_t width, std::size_t rows,
                                    const TerminalHomeState& state,
                                    const boost::json::value& snapshot, bool loading);

}  // namespace nuvra::aux_bins::cli
