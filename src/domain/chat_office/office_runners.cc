/*
 * Turns chat content into PowerPoint, Word and Excel files, and workbooks into previews, by
 * handing a JSON source file to a Node script and reading its standard output. When the deck or
 * document script is absent or cannot start, in-process package writers usually take over; a
 * script that started and then failed is an error instead. A caller first gets a time-stamped work
 * folder, then a file name in it, then runs a generator with both. Calls that share a folder are
 * kept apart by exclusive creation in the file system, not by a lock. The mutex guards just the
 * script folder that tests can swap.
 */
#include "domain/chat_office/office_runners.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/chat_office/office_packages.h"
#include "domain/chat_office/office_text.h"
#include "domain/chat_office/review_derivative.h"
#include "domain/chat_office/structured_workbook.h"
#include "domain/chat_office/workbook_charts.h"
#include "domain/chat_store/store_openers.h"
#include "domain/company/company_service.h"
#include "domain/company/project_workspace.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "runtime_payload/paths.h"
#include "storage/atomic_file.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/ordered_json.h"
#include "utils/text.h"

#ifndef NUVRA_DESKTOP_SOURCE_DIR
#error "the build names the desktop program's source folder"
#endif

namespace nuvra::domain::chat_office {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The file is a bare name, joined to the shipped folder; the variable may hold a whole path to a
// script kept elsewhere.
struct RunnerScript {
  std::string_view file;
  const char* variable;
};

RunnerScript script_of(OfficeRunner runner) {
  switch (runner) {
    case OfficeRunner::kDeck:
      return {"chat-office-pptx-runner.mjs", "NUVRA_CHAT_PPTX_RUNNER"};
    case OfficeRunner::kDocument:
      return {"chat-office-artifact-runner.mjs", "NUVRA_CHAT_OFFICE_ARTIFACT_RUNNER"};
    case OfficeRunner::kNativePptxBridge:
      return {"nuvra-presentation-native-pptx-bridge.mjs", "NUVRA_PRESENTATION_NATIVE_PPTX_BRIDGE"};
    // The break leads to the return after the switch, which gives the function a value on each
    // path without a default case that would hide a new enumerator from the compiler's warning.
    case OfficeRunner::kWorkbookPreview:
      break;
  }
  return {"nuvra-spreadsheet-edit-runner.mjs", "NUVRA_SPREADSHEET_PREVIEW_RUNNER"};
}

// The link itself is looked at, not its target, so a dangling link counts as an entry and its name
// as taken. Errors go into the code instead of being thrown.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// For errno 13 this gives "Permission denied (os error 13)".
std::string system_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Failed starts fall back; everything after a start is the runner's own outcome.
struct RunnerRun {
  // When this is set the process never started and run holds only default values, so it has to be
  // checked before the exit status is read.
  std::optional<std::string> start_failure;
  platform::CapturedRun run;
};

// The script path goes first, since Node takes its first plain argument as the program and hands
// the rest to it. The arguments come by value so that their strings can be moved into the request.
RunnerRun start_runner(const fs::path& node, const fs::path& script,
                       std::vector<std::string> args) {
  platform::SpawnRequest request;
  request.program = node.string();
  request.args.push_back(script.string());
  for (std::string& a : args) request.args.push_back(std::move(a));
  request.creation_flags = platform::kCreateNoWindow;
  auto run = platform::run_captured(request, std::nullopt);
  if (!run) return {run.error().message, {}};
  return {std::nullopt, std::move(*run)};
}

// Standard error, else standard output (lossy UTF-8, trimmed), else the exit status.
std::string failure_text(const platform::CapturedRun& run, bool& from_output) {
  // Set before the early returns, so the caller learns whether the text is the runner's own, which
  // can be long, or just the exit status. Output made of blanks alone is empty after trimming and
  // gives way to the next source.
  from_output = true;
  if (std::string err(trim(utf8_lossy(run.err))); !err.empty()) return err;
  if (std::string out(trim(utf8_lossy(run.out))); !out.empty()) return out;
  from_output = false;
  return platform::exit_status_text(run.status);
}

std::string failure_text(const platform::CapturedRun& run) {
  bool from_output = false;
  return failure_text(run, from_output);
}

// A missing key, a value of another type and a blank string all count as no value. Text that
// passes is returned untrimmed, with its outer blanks kept.
std::optional<std::string> non_blank_text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string() || is_blank(v->get_string())) return std::nullopt;
  return std::string(v->get_string());
}

// The path is normally one that reserve_source has just created empty; the atomic write puts the
// full JSON in its place, so the runner does not meet a half-written source.
Status write_source(const fs::path& path, const json::value& source, std::string_view what) {
  auto written =
      storage::write_file_atomic(path, nuvra::json::write(source, nuvra::json::Style::kPretty));
  if (!written) {
    return fail("Failed to write chat {} source {}: {}", what, path.string(), written.error());
  }
  return ok();
}

// The runner's source file under a name no other call in the folder holds.
Result<fs::path> reserve_source(const fs::path& folder, std::string_view stem,
                                std::string_view what) {
  auto reserved = reserve_office_file(folder, stem, "json");
  if (!reserved) {
    // The message names the first choice, such as deck-source.json, even when the failure came at
    // a numbered name; the reservation's own text at the end has the exact path.
    return fail("Failed to write chat {} source {}: {}", what,
                (folder / (std::string(stem) + ".json")).string(), reserved.error().text());
  }
  return reserved;
}

// The prefix is joined to the error with nothing between, so callers end it with their own colon
// and blank.
Status write_output(const fs::path& output, std::string_view bytes, std::string_view prefix) {
  if (auto written = storage::write_file_atomic(output, bytes); !written) {
    return fail("{}{}", prefix, written.error());
  }
  return ok();
}

// Works on ASCII letters alone and does not depend on the locale: "docx" becomes "DOCX", and other
// bytes stay as they are.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Windows keeps these names for devices even when an extension follows, so only the part before
// the first dot is compared: "NUL.report" is tested as "nul". The numbered ports run from 1 to 9,
// so "com1" matches while "com10" fails the length test.
bool is_device_name(std::string_view stem) {
  const std::string base = ascii_lowercase(stem.substr(0, stem.find('.')));
  static constexpr std::string_view kNames[] = {"con", "prn", "aux", "nul"};
  for (std::string_view name : kNames) {
    if (base == name) return true;
  }
  if (base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '1' &&
      base[3] <= '9') {
    return true;
  }
  return false;
}

// The folder's name: the current UTC time to the second.
std::string utc_time_stamp() {
  // The clock's time is cast to the system clock's own duration first, because to_time_t accepts
  // no other precision.
  const std::time_t now = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(nuvra::now()));
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  // With a four-digit year this fills 15 characters and the end mark, well within the 32. The
  // fields run from year to second, so folder names sort by time.
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
  return text;
}

// Guards the override below, which a test may change while another thread looks for a script.
std::mutex g_shipped_mutex;
std::optional<fs::path> g_shipped_for_testing;

}  // namespace

// The path is returned as a copy made under the lock, so a later change of the override cannot
// alter what a caller already holds. Without an override the folder is found from the source path
// fixed at build time.
fs::path shipped_runner_folder() {
  std::lock_guard lock(g_shipped_mutex);
  if (g_shipped_for_testing) return *g_shipped_for_testing;
  return fs::path(NUVRA_DESKTOP_SOURCE_DIR) / ".." / "scripts";
}

void set_shipped_runner_folder_for_testing(std::optional<fs::path> folder) {
  std::lock_guard lock(g_shipped_mutex);
  g_shipped_for_testing = std::move(folder);
}

// The environment variable comes first, but only when its path exists; a stale value is passed
// over without an error and the shipped script is tried. The error carries the bare file name, and
// the callers use it as their reason for falling back.
Result<fs::path> find_runner_script(OfficeRunner runner) {
  const RunnerScript script = script_of(runner);
  if (auto value = platform::env_text(script.variable); value && entry_exists(*value)) {
    return fs::path(*value);
  }
  const fs::path shipped = shipped_runner_folder() / script.file;
  if (entry_exists(shipped)) return shipped;
  return fail("{} was not found", script.file);
}

fs::path find_node_executable() {
  const fs::path bundled = runtime_payload::bundled_node_executable();
  if (entry_exists(bundled)) return bundled;
  // A bare name, whose absence shows only when the process is started. It then arrives as a start
  // failure, which the deck and document runs can answer with a fallback.
  return "node";
}

// Makes a title fit for a file name: "Q1/Q2: plan?" has become "Q1-Q2- plan-" when the loop ends.
// The fallback is returned as given, without these checks, so callers must pass one that is
// already fit.
std::string office_artifact_file_stem(std::string_view title, std::string_view fallback) {
  std::string replaced;
  for (std::size_t i = 0; i < title.size();) {
    const std::size_t start = i;
    // The call moves i past one whole character, and start keeps where it began. The original
    // bytes are then copied together, so letters outside ASCII come through unchanged.
    const char32_t c = next_utf8_scalar(title, i);
    const bool unfit = c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == ':' || c == '"' ||
                       c == '/' || c == '\\' || c == '|' || c == '?' || c == '*';
    if (unfit) {
      replaced += '-';
    } else {
      replaced.append(title.substr(start, i - start));
    }
  }
  std::string stem = clip_text(replaced, std::nullopt);
  // The cut comes before the trailing dots and blanks are removed, because cutting can itself
  // leave one of them at the end.
  stem = std::string(truncate_chars(stem, 80));
  // Windows drops trailing dots and blanks, which would make two names one.
  while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.pop_back();
  if (stem.empty() || stem.find_first_not_of("-.") == std::string::npos) {
    return std::string(fallback);
  }
  // The underscore makes it an ordinary name: "con" becomes "_con".
  if (is_device_name(stem)) stem = "_" + stem;
  return stem;
}

// Only looks for a free name, giving report-2.docx when report.docx is taken. Nothing is created,
// so another call may take the name before it is used; reserve_office_file is the one that holds
// it.
fs::path office_artifact_file_name(const fs::path& folder, std::string_view stem,
                                   std::string_view extension) {
  fs::path candidate = folder / fmt::format("{}.{}", stem, extension);
  for (int n = 2; n <= 999 && entry_exists(candidate); ++n) {
    candidate = folder / fmt::format("{}-{}.{}", stem, n, extension);
  }
  return candidate;
}

// Creates the file in order to claim its name, and leaves it empty for the later write to replace.
// Numbering starts at the plain name and goes on with -2, -3 and so forth.
Result<fs::path> reserve_office_file(const fs::path& folder, std::string_view stem,
                                     std::string_view extension) {
  for (int n = 1; n <= 999; ++n) {
    const fs::path candidate = folder / (n == 1 ? fmt::format("{}.{}", stem, extension)
                                                : fmt::format("{}-{}.{}", stem, n, extension));
    // With O_CREAT and O_EXCL the check and the creation are one step in the kernel, so two
    // threads or processes cannot both win a name. A link already at that path also counts as
    // taken.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    // Only a taken name is worth another number. A missing folder or a denied write would fail the
    // same way for each of the 999 names, so it ends the search at once.
    if (errno != EEXIST) {
      return fail("Failed to create {}: {}", candidate.string(),
                  system_text(std::error_code(errno, std::generic_category())));
    }
  }
  return fail("No free name for {}.{} in {}", stem, extension, folder.string());
}

// Claims a folder as reserve_office_file claims a file, since mkdir also fails with EEXIST when
// the name is held. It makes one level only, so the parent folder must exist.
Result<fs::path> reserve_office_folder(const fs::path& folder, std::string_view name) {
  for (int n = 1; n <= 999; ++n) {
    const fs::path candidate =
        folder / (n == 1 ? std::string(name) : fmt::format("{}-{}", name, n));
    if (::mkdir(candidate.c_str(), 0755) == 0) return candidate;
    if (errno != EEXIST) {
      return fail("Failed to create {}: {}", candidate.string(),
                  system_text(std::error_code(errno, std::generic_category())));
    }
  }
  return fail("No free name for {} in {}", name, folder.string());
}

// Works byte by byte, so a letter outside ASCII becomes one dash for each of its bytes, and dashes
// at both ends are then dropped: "#chat:42!" turns into "chat-42". Text with no letter, digit or
// underscore gives an empty slug, which callers must handle.
std::string identifier_slug(std::string_view text) {
  std::string slug;
  for (char c : text) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    slug += keep ? c : '-';
  }
  const std::size_t first = slug.find_first_not_of('-');
  slug = first == std::string::npos ? std::string()
                                    : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  // Only ASCII is left by now, so a cut at 80 bytes cannot split a character.
  if (slug.size() > 80) slug.resize(80);
  return slug;
}

// Finds the project of the chat, then that project's workspace, and makes a time-stamped folder
// below it. A missing or blank key skips the project lookup, while a lookup that fails ends the
// call rather than filing the work under another workspace.
Result<fs::path> chat_office_work_folder(const std::optional<std::string>& chat_key) {
  std::optional<std::string> key;
  if (chat_key && !is_blank(*chat_key)) key = std::string(trim(*chat_key));
  std::optional<std::string> project_id;
  if (key) NUVRA_TRY_ASSIGN(project_id, chat_store::resolve_chat_project_id(*key));
  // A blank project id counts as none, so the workspace is resolved as for a chat without a
  // project.
  if (project_id && is_blank(*project_id)) project_id.reset();
  NUVRA_TRY_LET(company::ProjectWorkspaceEntry workspace,
                company::resolve_project_workspace_root(
                    project_id ? std::optional<std::string_view>(*project_id) : std::nullopt));
  const fs::path root = workspace.workspace_root;
  std::string chat_folder = key ? identifier_slug(*key) : std::string();
  // Reached without a key, and also for a key such as "///" whose slug is empty; otherwise the
  // time stamp would sit directly under chat-office.
  if (chat_folder.empty()) chat_folder = "default";
  // Two calls of one chat in one second share the folder: every file they write into it takes
  // a name of its own (reserve_office_file), so neither replaces the other's.
  const fs::path folder =
      root / "Artifacts" / "staging" / "chat-office" / chat_folder / utc_time_stamp();
  std::error_code ec;
  // A folder that already exists is no error here, which lets a second call in the same second go
  // on.
  fs::create_directories(folder, ec);
  if (ec) {
    return fail("Failed to create chat artifact directory {}: {}", folder.string(),
                system_text(ec));
  }
  return folder;
}

// Cleans the title first and then looks for a free name; the stem serves only when the title
// leaves nothing usable. No file is created.
fs::path chat_office_output_path(const fs::path& folder, std::string_view title,
                                 std::string_view stem, std::string_view extension) {
  return office_artifact_file_name(folder, office_artifact_file_stem(title, stem), extension);
}

// Writes the deck to the output path and tells which writer made it. The ways are tried in order:
// in-process for slides with visuals, then the Node script, then the plain in-process fallback.
// Only the script can fill in the HTML, fingerprint and parity fields.
Result<DeckRunnerResult> run_chat_pptx_runner(std::string_view title,
                                              const std::vector<ChatOfficeDeckSlideInput>& slides,
                                              const fs::path& work_folder, const fs::path& output,
                                              const CreateChatOfficeDeckInput& request) {
  // One slide with a visual is enough to send the whole deck to the in-process writer; no script
  // is sought and no source file is left in the work folder.
  const bool authored = std::any_of(slides.begin(), slides.end(),
                                    [](const auto& slide) { return slide.visual.has_value(); });
  if (authored) {
    NUVRA_TRY_LET(std::string bytes, build_ooxml_package_parts(slides));
    NUVRA_TRY(write_output(output, bytes, "Failed to write authored PowerPoint file: "));
    return DeckRunnerResult{"nuvra:authored_ooxml", {}, {}, {}, {}};
  }

  // Holds why the script did not run, either not found or not started, for the error or the
  // warning below.
  std::string unavailable;
  auto script = find_runner_script(OfficeRunner::kDeck);
  if (script) {
    json::array slide_values;
    for (const ChatOfficeDeckSlideInput& slide : slides) {
      slide_values.emplace_back(slide_source_value(slide));
    }
    json::array layout_pool;
    for (const std::string& layout : request.layout_pool) layout_pool.emplace_back(layout);
    // Unset values are written as null, so these keys are present in each source file.
    auto optional_text = [](const std::optional<std::string>& v) {
      return v ? json::value(*v) : json::value(nullptr);
    };
    json::object source{
        {"schemaVersion", 1},
        {"kind", "nuvra.chat.presentation.source"},
        {"generator", "nuvra.chat.office.deck.v1"},
        {"title", title},
        {"deckMode", request.deck_mode.value_or("quick_deck")},
        {"primaryFormat", request.primary_format.value_or("office_deck_v1")},
        {"exportSource", request.export_source.value_or("slide_source")},
        {"presentationSkillId", optional_text(request.presentation_skill_id)},
        {"stylePackId", optional_text(request.style_pack_id)},
        {"layoutPool", std::move(layout_pool)},
        {"slides", std::move(slide_values)},
    };
    // Added last on purpose: a carried key with the name of one set above replaces its value.
    for (const auto& [key, value] : request.carried) source[key] = value;
    NUVRA_TRY_LET(fs::path source_path, reserve_source(work_folder, "deck-source", "PPTX"));
    NUVRA_TRY(write_source(source_path, source, "PPTX"));

    // The PDF and HTML go beside the deck under its stem, so out.pptx is joined by out.pdf and
    // out.html.
    auto with_extension = [&](std::string_view ext) {
      fs::path p = output;
      p.replace_extension(ext);
      return p.string();
    };
    const fs::path node = find_node_executable();
    RunnerRun started =
        start_runner(node, *script,
                     {"--input", source_path.string(), "--out", output.string(), "--pdf-out",
                      with_extension("pdf"), "--html-out", with_extension("html")});
    if (!started.start_failure) {
      // Once the script has started there is no fallback: a bad exit status is returned as an
      // error, along with what the script printed.
      if (!started.run.status.success()) {
        return fail("Chat PPTX source runner failed: {}", failure_text(started.run));
      }
      // The exit status alone decides success. When the output is not a JSON object, or names no
      // runner, this name stands and the optional fields stay empty.
      DeckRunnerResult result{"pptxgenjs", {}, {}, {}, {}};
      auto answer = nuvra::json::parse(trim(started.run.out));
      if (answer && answer->is_object()) {
        const json::object& o = answer->get_object();
        if (const json::value* runner = o.if_contains("sourceRunner");
            runner && runner->is_string()) {
          result.source_runner = std::string(runner->get_string());
        }
        result.html_path = non_blank_text(o, "htmlPath");
        result.html_preview_html = non_blank_text(o, "htmlPreviewHtml");
        result.node_model_fingerprint = non_blank_text(o, "nodeModelFingerprint");
        if (const json::value* parity = o.if_contains("exportParity"))
          result.export_parity = *parity;
      }
      return result;
    }
    unavailable = fmt::format("failed to launch Node runner with {}: {}", node.string(),
                              *started.start_failure);
  } else {
    unavailable = script.error().text();
  }

  // The fallback writer receives the slides alone and would drop a carried source program without
  // a word, so such a deck fails with the reason instead.
  if (request.carried.contains("sourceProgram")) return fail(unavailable);
  nuvra::log::log(nuvra::log::Level::kWarn, kOfficeLogTarget,
                  "[ChatOffice] PPTX source runner unavailable, using temporary OOXML fallback: {}",
                  unavailable);
  NUVRA_TRY_LET(std::string bytes, build_ooxml_package_parts(slides));
  NUVRA_TRY(write_output(output, bytes,
                         fmt::format("Failed to write chat PPTX artifact {}: ", output.string())));
  return DeckRunnerResult{"fallback=ooxml", {}, {}, {}, {}};
}

// Returns the name of the writer that made the file. A workbook with charts is written in-process
// straight away; other content goes to the Node script, and if that cannot run, a structured
// workbook or the plain sections are packed in-process.
Result<std::string> run_chat_office_artifact_runner(
    std::string_view title, const std::vector<ChatOfficeSectionInput>& sections,
    std::string_view format, const fs::path& work_folder, const fs::path& output,
    const std::optional<json::value>& craft, const std::optional<json::value>& workbook) {
  const std::string label = upper(format);
  // Charts are the in-process chart writer's alone: a workbook that has them never goes to
  // the runner, so two writers never both add drawings to one file.
  if (workbook && format == "xlsx" && workbook_has_charts(*workbook)) {
    NUVRA_TRY_LET(std::string bytes, write_structured_xlsx_package(title, *workbook));
    NUVRA_TRY(write_output(
        output, bytes, fmt::format("Failed to write chat XLSX artifact {}: ", output.string())));
    return std::string(kStructuredWorkbookRunner);
  }
  std::string unavailable;
  auto script = find_runner_script(OfficeRunner::kDocument);
  if (script) {
    // Checked before a source file is reserved, so an unknown format leaves nothing in the folder.
    // The same test comes again at the end for the path without a script.
    if (format != "docx" && format != "xlsx") {
      return fail("Unsupported chat office artifact format: {}", format);
    }
    const bool docx = format == "docx";
    json::array section_values;
    for (const ChatOfficeSectionInput& section : sections) {
      section_values.emplace_back(section_source_value(section));
    }
    json::object source{
        {"schemaVersion", 1},
        {"kind", docx ? "nuvra.chat.document.source" : "nuvra.chat.workbook.source"},
        {"generator", "nuvra.chat.office.artifact.v1"},
        {"format", format},
        {"title", title},
        {"sections", std::move(section_values)},
    };
    // Unlike the deck's optional texts, these two keys are left out when there is no value, not
    // written as null.
    if (craft) source["craft"] = *craft;
    if (workbook) source["workbook"] = *workbook;
    NUVRA_TRY_LET(fs::path source_path,
                  reserve_source(work_folder, docx ? "document-source" : "workbook-source", label));
    NUVRA_TRY(write_source(source_path, source, label));

    const fs::path node = find_node_executable();
    RunnerRun started = start_runner(node, *script,
                                     {"--format", std::string(format), "--input",
                                      source_path.string(), "--out", output.string()});
    if (!started.start_failure) {
      if (!started.run.status.success()) {
        return fail("Chat {} source runner failed: {}", label, failure_text(started.run));
      }
      auto answer = nuvra::json::parse(trim(started.run.out));
      if (answer && answer->is_object()) {
        const json::value* runner = answer->get_object().if_contains("sourceRunner");
        if (runner && runner->is_string()) return std::string(runner->get_string());
      }
      // The script succeeded but gave no runner name that could be read, so a name for the kind of
      // file stands in.
      return std::string(docx ? "document-source-runner" : "workbook-source-runner");
    }
    unavailable = fmt::format("failed to launch Node runner with {}: {}", node.string(),
                              *started.start_failure);
  } else {
    unavailable = script.error().text();
  }

  // A structured workbook is written in-process; its charts follow in the caller.
  if (workbook && format == "xlsx") {
    NUVRA_TRY_LET(std::string bytes, write_structured_xlsx_package(title, *workbook));
    NUVRA_TRY(write_output(
        output, bytes, fmt::format("Failed to write chat XLSX artifact {}: ", output.string())));
    return std::string(kStructuredWorkbookRunner);
  }
  nuvra::log::log(nuvra::log::Level::kWarn, kOfficeLogTarget,
                  "[ChatOffice] {} source runner unavailable, using temporary OOXML fallback: {}",
                  label, unavailable);
  // A result has to start as something, and an error needs no package. Each branch below either
  // replaces it or returns, so this one does not reach the caller.
  Result<std::string> bytes = std::unexpected(Error(""));
  if (format == "docx") {
    bytes = write_docx_package(title, sections);
  } else if (format == "xlsx") {
    // A structured workbook has already returned above, so this one is built from the sections
    // alone.
    bytes = write_xlsx_package(title, sections);
  } else {
    return fail("Unsupported chat office artifact format: {}", format);
  }
  if (!bytes) return std::unexpected(std::move(bytes).error());
  NUVRA_TRY(
      write_output(output, *bytes,
                   fmt::format("Failed to write chat {} artifact {}: ", label, output.string())));
  return std::string("fallback=ooxml");
}

// Has no in-process substitute: a missing script, a failed start, a bad exit and an unreadable
// answer each come back as an error. On success it returns the workbookPreview value as the script
// wrote it.
Result<json::value> render_workbook_preview(const fs::path& source, const fs::path& output_folder) {
  NUVRA_TRY_LET(fs::path script, find_runner_script(OfficeRunner::kWorkbookPreview));
  std::optional<std::string> modules;
  if (auto value = platform::env_text("NUVRA_ARTIFACT_TOOL_NODE_MODULES")) {
    std::error_code ec;
    // A value that names no folder is ignored, and the script then runs without the --node-modules
    // option.
    if (fs::is_directory(*value, ec)) modules = *value;
  }
  // A fresh id for each request keeps previews running in one folder from overwriting or removing
  // each other's request.
  const fs::path request_path =
      output_folder / fmt::format(".workbook-preview-request-{}.json", new_uuid_v4());
  const json::object request{{"operation", "preview"}, {"sourcePath", source.string()}};
  if (auto written = storage::write_file_atomic(
          request_path, nuvra::json::write(request, nuvra::json::Style::kPretty));
      !written) {
    return fail("Failed to write workbook preview request {}: {}", request_path.string(),
                written.error());
  }
  std::vector<std::string> args{"--input", request_path.string(), "--out-dir",
                                output_folder.string()};
  if (modules) {
    args.push_back("--node-modules");
    args.push_back(*modules);
  }
  const fs::path node = find_node_executable();
  RunnerRun started = start_runner(node, script, std::move(args));
  std::error_code ignored;
  // Removed before the outcome is looked at, so the request file is cleared after a failed start
  // and a bad exit as well as after success. A failed removal does not spoil a finished preview.
  fs::remove(request_path, ignored);
  if (started.start_failure) {
    return fail("Failed to launch workbook visual renderer with {}: {}", node.string(),
                *started.start_failure);
  }
  if (!started.run.status.success()) {
    bool from_output = false;
    std::string text = failure_text(started.run, from_output);
    // Output from the script can be very long, so it is clipped with a limit of 800; the exit
    // status text is passed on whole.
    return fail(from_output ? clip_text(text, 800) : text);
  }
  std::string_view out = started.run.out;
  // Goes line by line because the script may print other text first. With "loading" on one line
  // and the answer on the next, the first does not parse and is skipped, and the second is used.
  while (!out.empty()) {
    const std::size_t end = out.find('\n');
    std::string_view line = out.substr(0, end);
    // Without a final line break the rest of the text is the last line, and emptying the view ends
    // the loop.
    out = end == std::string_view::npos ? std::string_view() : out.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto answer = nuvra::json::parse(trim(line));
    if (!answer) continue;
    const json::object* o = answer->if_object();
    const json::value* preview = o ? o->if_contains("workbookPreview") : nullptr;
    // The first line that parses decides, whatever it holds: a bare number is valid JSON and ends
    // the search with this error, even if the real answer follows.
    if (!preview) return fail("Workbook visual renderer did not return workbookPreview.");
    return *preview;
  }
  // Reached when no line parsed, which includes a script that printed nothing.
  return fail("Workbook visual renderer returned invalid JSON.");
}

namespace {

// Holds no data of its own, so one object can serve all callers; what calls share lies in the file
// system.
class LocalChatOfficeWriter final : public ChatOfficeWriter {
 public:
  Result<fs::path> chat_office_output_dir(const std::optional<std::string>& session_key) override {
    return chat_office_work_folder(session_key);
  }
  // Reserved at once: another call in the same folder cannot take the name meanwhile.
  std::string chat_office_file_name(const fs::path& folder, std::string_view title,
                                    std::string_view stem, std::string_view extension) override {
    if (auto reserved =
            reserve_office_file(folder, office_artifact_file_stem(title, stem), extension))
      return reserved->filename().string();
    // The return type has no room for an error, so a failed reservation still yields a name, one
    // that is only looked up. The later write to that path is then where a lasting fault is
    // reported.
    return chat_office_output_path(folder, title, stem, extension).filename().string();
  }
  Result<DeckRunnerResult> run_chat_pptx_runner(const ChatOfficeDeckModel& model,
                                                std::string_view title,
                                                const CreateChatOfficeDeckInput& request,
                                                const fs::path& target) override {
    // The namespace is needed: inside the class the bare name finds this method and hides the free
    // function. The target's own folder serves as work folder, so the source JSON lands beside the
    // deck.
    return chat_office::run_chat_pptx_runner(title, model.slides, target.parent_path(), target,
                                             request);
  }
  json::value inspect_chat_pptx(const fs::path& pptx) override {
    return to_ordered_json(make_pdf_derivative(pptx));
  }
};

}  // namespace

ChatOfficeWriter& local_chat_office_writer() {
  // Built on the first call, which the language guards against two threads at once, and kept until
  // the program ends, so the reference stays valid for callers that store it.
  static LocalChatOfficeWriter writer;
  return writer;
}

}  // namespace nuvra::domain::chat_office
