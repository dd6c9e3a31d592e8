// The Node office runners: the deck runner (PowerPoint), the document runner (Word and Excel)
// and the workbook renderer, found by override variable or at the location fixed at build
// time, started under the payload's Node or the `node` on PATH, their source files and
// outcomes; a missing or unstartable runner falls back to the built-in OOXML writers where the
// request allows it. Also the work folder and output file of a chat office call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/chat_office/office_writer.h"
#include "utils/error.h"

namespace nuvra::domain::chat_office {

inline constexpr std::string_view kOfficeLogTarget = "nuvra::commands::chat::office";

enum class OfficeRunner { kDeck, kDocument, kWorkbookPreview, kNativePptxBridge };

// The override variable's entry when it names one; else the script in the shipped folder;
// else "<file> was not found".
Result<std::filesystem::path> find_runner_script(OfficeRunner runner);
// The folder the shipped runner scripts are looked for in: the one beside the program's source
// folder ("<src>/../scripts"), fixed at build time. Tests point it at another folder (none:
// back to the shipped one) to see the program as it is without the scripts.
std::filesystem::path shipped_runner_folder();
void set_shipped_runner_folder_for_testing(std::optional<std::filesystem::path> folder);
// The runtime payload's node.exe when it exists, else "node" (looked up on PATH).
std::filesystem::path find_node_executable();

// A file name stem for the title: characters file names cannot hold replaced, white space
// collapsed, at most 80 characters, device names avoided; `fallback` when nothing usable is
// left.
std::string office_artifact_file_stem(std::string_view title, std::string_view fallback);
// The first of "<stem>.<ext>", "<stem>-2.<ext>" ... "<stem>-999.<ext>" not in `folder`.
std::filesystem::path office_artifact_file_name(const std::filesystem::path& folder,
                                                std::string_view stem, std::string_view extension);

// Creates the first free "<stem>.<ext>", "<stem>-2.<ext>" ... "<stem>-999.<ext>" in `folder`
// as a new empty file and answers its path: two writers sharing the folder never take one name.
Result<std::filesystem::path> reserve_office_file(const std::filesystem::path& folder,
                                                  std::string_view stem,
                                                  std::string_view extension);
// The same for a folder: "<name>", "<name>-2" ... created anew.
Result<std::filesystem::path> reserve_office_folder(const std::filesystem::path& folder,
                                                    std::string_view name);

// The folder "<workspace>/Artifacts/staging/chat-office/<chat folder>/<%Y%m%d-%H%M%S, UTC>" of
// the chat's project (the default project without a key or a project), created when missing;
// two calls of one chat in one second share it. "Failed to create chat artifact directory
// {path}: {error}". Also named chat_office_output_dir.
Result<std::filesystem::path> chat_office_work_folder(const std::optional<std::string>& chat_key);
// Every character but an ASCII letter, digit or "_" as "-", no "-" at either end, at most 80.
std::string identifier_slug(std::string_view text);
std::filesystem::path chat_office_output_path(const std::filesystem::path& folder,
                                              std::string_view title, std::string_view stem,
                                              std::string_view extension);

// Writes the deck at `output` (authored decks by the built-in writer, never through Node).
Result<DeckRunnerResult> run_chat_pptx_runner(std::string_view title,
                                              const std::vector<ChatOfficeDeckSlideInput>& slides,
                                              const std::filesystem::path& work_folder,
                                              const std::filesystem::path& output,
                                              const CreateChatOfficeDeckInput& request);

// Writes the Word or Excel file; its source runner.
Result<std::string> run_chat_office_artifact_runner(
    std::string_view title, const std::vector<ChatOfficeSectionInput>& sections,
    std::string_view format, const std::filesystem::path& work_folder,
    const std::filesystem::path& output, const std::optional<boost::json::value>& craft,
    const std::optional<boost::json::value>& workbook);

// The renderer's "workbookPreview".
Result<boost::json::value> render_workbook_preview(const std::filesystem::path& source,
                                                   const std::filesystem::path& output_folder);

// The writer the deck exports and the deck command use: folders in the chat's project, the
// runners, the PDF review derivative as the deck's inspection.
ChatOfficeWriter& local_chat_office_writer();

}  // namespace nuvra::domain::chat_office
