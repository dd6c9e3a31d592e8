// A page or small game an agent built, played by the interface: one sheet image and a few
// frames saved beside the chat run's other analysis files, numbered per run (at most 20), as
// PNG. Captures of one run are made one at a time and never overwrite one another.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::page_playtest {

struct PagePlaytestSaveInput {
  std::string session_id;
  std::string run_id;
  std::string sheet_data_url;
  std::vector<std::string> frame_data_urls;
};
NUVRA_RECORD(PagePlaytestSaveInput, "PagePlaytestSaveInput", field("sessionId", &T::session_id),
             field("runId", &T::run_id), field("sheetDataUrl", &T::sheet_data_url),
             field("frameDataUrls", &T::frame_data_urls));

struct PagePlaytestSaveOutput {
  std::string sheet_path;
  std::vector<std::string> frame_paths;
  std::uint32_t playtest = 0;
};
NUVRA_RECORD(PagePlaytestSaveOutput, "PagePlaytestSaveOutput", field("sheetPath", &T::sheet_path),
             field("framePaths", &T::frame_paths), field("playtest", &T::playtest));

inline constexpr std::uint32_t kPlaytestLimit = 20;

// Entries whose name is longer than 9 characters and ends with "-sheet.png".
std::size_t count_playtest_sheets(const std::filesystem::path& folder);
Result<PagePlaytestSaveOutput> save_page_playtest(const PagePlaytestSaveInput& input);

Status register_page_playtest_commands(invoke::CommandTable& table);
invoke::CommandFamily page_playtest_command_family();

}  // namespace nuvra::commands::page_playtest
