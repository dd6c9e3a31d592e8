// Agent step start, instruction, input context, files, result reading and retry safety.
#include "domain/workflow/agent_steps.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <boost/json/array.hpp>

#include "domain/company/company_service.h"
#include "domain/company/default_workspace.h"
#include "domain/company/work_pack_instances.h"
#include "domain/workflow/node_workspace_files.h"
#include "storage/app_database.h"
#include "storage/rows.h"
#include "storage_plane/data_dir.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::domain::workflow {
namespace {

namespace json_ns = boost::json;

constexpr std::string_view kLogTarget = "nuvra::commands::workflow::agent_step";
// Counted in characters. The same number is the limit start_workflow_agent_step hands to the spill
// step, so a value short enough to stay inline is also short enough to be rendered uncut.
constexpr std::size_t kRenderCap = 24000;
// Applies to the finished instruction after its sections are joined, so what goes over the cap is
// cut from the end.
constexpr std::size_t kInstructionCap = 40000;
// Stamped on each artifact object a finished step hands on, both delivered files and the Markdown
// file made from an answer.
constexpr std::string_view kArtifactSchema = "nuvra.agent_step_artifact.v1";

// Last-resort task texts, keyed by capability id. They speak of "inputs below" because
// build_agent_step_instruction puts the step's inputs after the task, so that order must hold for
// the wording to make sense.
constexpr std::pair<std::string_view, std::string_view> kAgentRunPrompts[] = {
    {"presentation.workflow.run",
     "Make the presentation this step describes with create_presentation, from the brief and "
     "inputs below, and deliver the deck."},
    {"analysis.workflow.run",
     "Load the data tools with load_tools and the data-analysis skill with load_skill first. "
     "Analyze the data in the inputs below with run_analysis (Python with pandas; write results "
     "to out/) and answer the question they ask. If the table is given inline, first save it as "
     "a CSV file in the project and pass that path as an input. Deliver a report when the step "
     "asks for one, with create_page or create_spreadsheet, passing the out/ files it uses as "
     "sources."},
    {"html.workflow.run",
     "Make the web page this step describes and deliver it with create_page (format html), from "
     "the title, summary, sections and inputs below."},
    {"video.production.run",
     "Load the video tools with load_tools first. Then make the video this step describes with "
     "lean's video tools (video_project_create, the storyboard and scene tools, then "
     "video_export), from the brief and inputs below, and deliver the exported video."},
};

// Returns null both for a non-object and for an absent key, which lets callers chain lookups
// through optional levels. The pointer leads into v and lasts only as long as v is alive and
// unchanged.
const json_ns::value* member(const json_ns::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  return v.get_object().if_contains(key);
}

// A string of white space counts as absent, so callers need no separate blank check.
std::optional<std::string> trimmed_string(const json_ns::value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string_view t = trim(v->get_string());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// For refusals that have no wording of their own: the code also serves as the message.
WorkflowStepError code_error(std::string code) { return {code, code}; }

// The title of the Work Pack a run works for: its instance's title, trimmed, when the run's
// input names the instance and it reads with a title; else the workflow's name as stored.
std::string work_pack_title(const WorkflowRun& run) {
  if (auto id = trimmed_string(member(run.input, "workPackInstanceId"))) {
    if (auto instance = company::get_work_pack_instance(*id)) {
      if (std::string_view title = trim(instance->title); !title.empty()) {
        return std::string(title);
      }
    }
  }
  return run.definition_snapshot.name;
}

// Brings a metadata text down to one line for the bullet list of the instruction: each run of
// white space becomes one space, both ends are trimmed and at most 120 characters remain. "  Big
// \n deck " gives "Big deck". A missing, non-string or blank field gives nothing.
std::optional<std::string> compact_text_field(const json_ns::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string out;
  bool space = false;
  std::string_view s = v->get_string();
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    char32_t c = next_utf8_scalar(s, i);
    if (is_unicode_white_space(c)) {
      space = true;
      continue;
    }
    // The space is written only once a further visible character turns up and only after earlier
    // output, which is why leading and trailing white space leaves no trace.
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.append(s.substr(start, i - start));
  }
  if (out.empty()) return std::nullopt;
  return std::string(truncate_chars(out, 120));
}

// The system's objects are visited in ascending byte order of their keys, whatever order
// they were built in.
std::vector<std::string> sorted_keys(const json_ns::object& o) {
  // The keys are copied, so a caller may replace the object's values while it walks the list.
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.emplace_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Gives null for an id the definition does not have, as when an edge names an unknown node. The
// pointer leads into d.nodes and must not outlive d.
const WorkflowNode* definition_node(const WorkflowDefinition& d, std::string_view id) {
  for (const auto& n : d.nodes) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

}  // namespace

// Ids must match exactly. The returned view points at the constant table, so it stays valid for
// the whole program.
std::optional<std::string_view> agent_run_capability_prompt(std::string_view capability_id) {
  for (const auto& [id, prompt] : kAgentRunPrompts) {
    if (id == capability_id) return prompt;
  }
  return std::nullopt;
}

// Turns a step value into the text the assistant reads. Strings are trimmed; an object gives its
// "text", or without that key its result.text; the rest becomes compact JSON. {"result":{"text":"
// ok "}} gives "ok", while {"text":5} is written out whole because its text is not a string. Null
// and blank text give nothing, and callers take that as "no value here".
std::optional<std::string> render_value_as_step_text(const json_ns::value& value) {
  std::string text;
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) {
    text = std::string(trim(value.get_string()));
  } else if (value.is_object()) {
    const auto& o = value.get_object();
    const json_ns::value* chosen = o.if_contains("text");
    // Only a missing "text" key leads on to "result"; a "text" that is present but not a string
    // does not.
    if (chosen == nullptr) {
      if (const auto* r = o.if_contains("result"); r && r->is_object()) {
        chosen = r->get_object().if_contains("text");
      }
    }
    text = chosen && chosen->is_string() ? std::string(trim(chosen->get_string()))
                                         : json::write(value);
  } else {
    text = json::write(value);
  }
  if (text.empty()) return std::nullopt;
  // Counted in characters, not bytes, so a multi-byte character is not split. The line break and
  // ellipsis that mark the cut come on top of the cap.
  if (char_count(text) > kRenderCap) {
    text = std::string(truncate_chars(text, kRenderCap)) + "\n\u2026";
  }
  return text;
}

// Puts the task given at intake into the input keys that are bound to the run's task. Without such
// a binding, an object input or a non-blank intake.task, the input comes back as it was.
json_ns::value apply_intake_task_to_input(const WorkflowNode& node, const WorkflowRunDetail& detail,
                                          json_ns::value input) {
  std::vector<std::string> keys;
  for (const auto& [key, expression] : node.input_map) {
    // Only a binding that is exactly this path counts. An expression that merely contains it is
    // left alone, since replacing its value would lose the rest of the expression's result.
    if (expression == "$.run.input.task") keys.push_back(key);
  }
  if (keys.empty() || !input.is_object()) return input;
  const auto* intake = member(detail.run.input, "intake");
  if (intake == nullptr || !intake->is_object()) return input;
  auto task = trimmed_string(intake->get_object().if_contains("task"));
  if (!task) return input;
  for (const auto& k : keys) input.get_object()[k] = *task;
  return input;
}

// Extends the step's input with the results of the nodes that lead straight into it, so that an
// edge alone is enough to pass a result on. Sources the input map already reads are left out, as
// are texts the input already holds, and a key that exists is not overwritten. A non-object input
// starts from an empty object.
json_ns::object gather_upstream_step_context(const WorkflowNode& node,
                                             const WorkflowRunDetail& detail,
                                             const json_ns::value& input) {
  json_ns::object out = input.is_object() ? input.get_object() : json_ns::object();
  // Rendered the same way as the upstream results further down, so the two can be compared as
  // plain text whatever their JSON shape.
  std::vector<std::string> existing;
  for (const auto& [k, v] : out) {
    if (auto t = render_value_as_step_text(v)) existing.push_back(*t);
  }
  std::vector<std::string> bound;
  auto is_id_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  };
  // Finds the node ids the input map refers to. An expression may name several, so the search goes
  // on after each hit.
  for (const auto& [key, expression] : node.input_map) {
    for (std::size_t at = expression.find("$.nodes."); at != std::string::npos;
         at = expression.find("$.nodes.", at + 1)) {
      // Eight is the length of "$.nodes.", so i stands on the first character of the id. In
      // "$.nodes.draft.output.text" the scan stops at the next dot and yields "draft".
      std::size_t i = at + 8;
      std::size_t j = i;
      while (j < expression.size() && is_id_char(expression[j])) ++j;
      if (j > i) bound.push_back(expression.substr(i, j - i));
    }
  }
  const WorkflowDefinition& d = detail.run.definition_snapshot;
  for (const auto& edge : d.edges) {
    if (edge.to_node_id != node.id) continue;
    // The input map has already picked what it wants from this node; adding the node's result
    // again would repeat it in the instruction.
    if (std::find(bound.begin(), bound.end(), edge.from_node_id) != bound.end()) continue;
    const WorkflowNode* up = definition_node(d, edge.from_node_id);
    if (up == nullptr) continue;
    const WorkflowRunNode* best = nullptr;
    for (const auto& nr : detail.node_runs) {
      if (nr.node_id != up->id || nr.status != "success") continue;
      // The highest successful attempt wins. With >= a later entry in the list replaces an earlier
      // one of the same attempt number. A node without a successful run adds nothing.
      if (best == nullptr || nr.attempt >= best->attempt) best = &nr;
    }
    if (best == nullptr) continue;
    // A non-blank contextText comes first, then a non-blank finalPrompt. Otherwise the whole
    // output goes to render_value_as_step_text, which looks for its text.
    const json_ns::value* chosen = &best->output;
    if (best->output.is_object()) {
      const auto& o = best->output.get_object();
      if (trimmed_string(o.if_contains("contextText"))) {
        chosen = o.if_contains("contextText");
      } else if (trimmed_string(o.if_contains("finalPrompt"))) {
        chosen = o.if_contains("finalPrompt");
      }
    }
    auto text = render_value_as_step_text(*chosen);
    if (!text) continue;
    // The same words are already in the step's own input under some key, so a second copy would
    // only use up room.
    if (std::find(existing.begin(), existing.end(), *text) != existing.end()) continue;
    // The key becomes the heading of this input in the instruction, so the node's name is
    // preferred and the id stands in for a blank one.
    std::string key = is_blank(up->name) ? up->id : std::string(trim(up->name));
    if (!out.contains(key)) out[key] = *text;
  }
  return out;
}

// Makes a directory name out of an id that may hold characters a path cannot. The id is trimmed
// before hashing, so "a" and " a " give the same name, and the same id leads to the same directory
// on each call.
std::string prefixed_sha256_id(std::string_view prefix, std::string_view input) {
  return fmt::format("{}-{}", prefix, sha256_hex_of_bytes(trim(input)));
}

// Moves input values over the limit into files in the project's workspace and leaves a note in
// their place that names the file. Null values and kept_keys stay as they are, at most ten files
// are written, and a value whose directory or file cannot be made stays inline. The caller must
// attach the returned files to the step, because the notes tell the assistant to read them.
SpilledInput spill_long_step_inputs_to_files(json_ns::value input,
                                             const std::filesystem::path& workspace,
                                             std::string_view run_id, std::string_view node_id,
                                             std::size_t limit,
                                             const std::vector<std::string_view>& kept_keys) {
  SpilledInput out;
  if (!input.is_object()) {
    out.input = std::move(input);
    return out;
  }
  auto& o = input.get_object();
  // A fixed key order makes it predictable which values get the ten places when more than ten are
  // too long.
  for (const std::string& key : sorted_keys(o)) {
    json_ns::value& value = o.at(key);
    if (out.files.size() >= 10) break;
    if (std::find(kept_keys.begin(), kept_keys.end(), std::string_view(key)) != kept_keys.end() ||
        value.is_null()) {
      continue;
    }
    std::string text;
    std::size_t count = 0;
    // A string goes to the file as it is. Other values are written indented for reading but
    // measured in compact form, so indentation alone does not push a value over the limit.
    if (value.is_string()) {
      text = std::string(value.get_string());
      count = char_count(text);
    } else {
      text = json::write(value, json::Style::kPretty);
      count = char_count(json::write(value));
    }
    if (count <= limit) continue;
    std::string k;
    // Builds the file name from at most 40 characters of the key. Each character other than an
    // ASCII letter, digit or hyphen becomes one underscore: "Q3 plan/v2" gives "Q3_plan_v2", and
    // with a string value the file is input-Q3_plan_v2.txt.
    std::string_view head = truncate_chars(key, 40);
    for (std::size_t i = 0; i < head.size();) {
      std::size_t start = i;
      char32_t c = next_utf8_scalar(head, i);
      bool keep =
          (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      k += keep ? std::string(head.substr(start, i - start)) : std::string("_");
    }
    // Covers an empty key and one with no usable character, which would otherwise leave a name of
    // nothing but underscores.
    if (k.find_first_not_of('_') == std::string::npos) k = "value";
    const std::string name = fmt::format("input-{}.{}", k, value.is_string() ? "txt" : "json");
    // One directory for each node of a run. The attempt number is not part of the path, so a retry
    // writes to the same place and replaces a file of the same name.
    const std::filesystem::path dir = workspace / "Workflow" / "Runs" /
                                      prefixed_sha256_id("run", run_id) / "nodes" /
                                      prefixed_sha256_id("node", node_id);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Going on to the next key leaves this value in the input, so a disk error costs room in the
    // instruction and not the step.
    if (ec) continue;
    const std::filesystem::path file = dir / name;
    {
      std::ofstream f(file, std::ios::binary | std::ios::trunc);
      if (!f) continue;
      f.write(text.data(), static_cast<std::streamsize>(text.size()));
      if (!f) continue;
    }
    // The size recorded here is in bytes, while the count in the note below is in characters; the
    // two differ for text beyond ASCII.
    out.files.push_back(to_json_value(AgentStepFileEntry{file.string(), name, text.size()}));
    // Replaced only after the file was opened and written without a reported error, so a failed
    // write does not leave a note behind. The loop runs over copied keys, so changing the value in
    // place does not disturb it.
    value = fmt::format(
        "({} characters, too long to put here. The whole value is in the attached file {} in "
        "this project; read it with read_file, which needs no command or approval.)",
        count, name);
  }
  out.input = std::move(input);
  return out;
}

// Finds the local files a user mentioned in the intake texts. Each string is split into lines and
// then into quoted or bare tokens, and a token is kept when it names an existing regular file that
// passes the checks in consider. At most ten files are returned, in the order they are met. The
// inner functions return true only to say that the list is full and scanning can stop.
std::vector<json_ns::value> collect_agent_step_intake_files(const WorkflowRunDetail& detail) {
  std::vector<json_ns::value> files;
  const auto* intake = member(detail.run.input, "intake");
  if (intake == nullptr || !intake->is_object()) return files;
  std::optional<std::filesystem::path> home;
  // Without HOME, tokens that begin with "~/" are passed over.
  if (const char* h = std::getenv("HOME"); h && *h) home = h;
  std::optional<std::filesystem::path> data;
  {
    std::error_code ec;
    // Made canonical because consider compares it with canonical file paths; a link or ".." in
    // either one would spoil a comparison by components.
    auto canon = std::filesystem::canonical(storage_plane::data_dir(), ec);
    if (!ec) data = canon;
  }
  // Characters that end an unquoted path: Unicode white space, brackets, quotes and full-width
  // punctuation. ASCII commas, full stops and colons are not among them because they can occur
  // within a file name; scan_line strips them from the end of a token instead.
  auto separator = [](char32_t c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
        (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
        c == 0x3000) {
      return true;
    }
    switch (c) {
      case '"':
      case '\'':
      case '(':
      case ')':
      case '<':
      case '>':
      case '[':
      case ']':
      case '`':
      case 0x2018:
      case 0x2019:
      case 0x201C:
      case 0x201D:
      case 0x3001:
      case 0x3002:
      case 0xFF08:
      case 0xFF09:
      case 0xFF0C:
      case 0xFF1A:
      case 0xFF1B:
        return true;
      default:
        return c >= 0x300A && c <= 0x3011;
    }
  };
  // Gives the mark that closes a quotation opened by c, or 0 when c opens none. The ASCII marks
  // close themselves; the curly quotes and corner brackets have a separate closing character.
  auto closing = [](char32_t c) -> char32_t {
    switch (c) {
      case '"':
      case '\'':
      case '`':
        return c;
      case 0x2018:
        return 0x2019;
      case 0x201C:
        return 0x201D;
      case 0x300C:
        return 0x300D;
      case 0x300E:
        return 0x300F;
      default:
        return 0;
    }
  };
  // Checks one token and adds its file to the list. The result is true only when this addition
  // filled the list; a rejected token, a duplicate and a normal addition all give false.
  auto consider = [&](std::string token) -> bool {
    // Only absolute and home paths count. A relative path has no known base here, and ordinary
    // words are dropped before the file system is touched.
    if (!(token.starts_with("/") || token.starts_with("~/"))) return false;
    std::filesystem::path p;
    if (token.starts_with("~/")) {
      if (!home) return false;
      p = *home / token.substr(2);
    } else {
      p = token;
    }
    std::error_code ec;
    // Must come before canonical, which would follow the link and hide it. This looks at the last
    // component only; links among the parent directories are resolved in the next step.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(p, ec))) return false;
    // Fails when the path does not exist, which is how words that only look like paths drop out.
    auto canon = std::filesystem::canonical(p, ec);
    if (ec) return false;
    auto st = std::filesystem::status(canon, ec);
    if (ec || !std::filesystem::is_regular_file(st)) return false;
    auto size = std::filesystem::file_size(canon, ec);
    // 200 * 1024 * 1024 bytes; a file of exactly this size is still accepted.
    if (ec || size > 209715200) return false;
    if (data) {
      // Keeps files of the application's own data directory out of the step. With data at /d/app,
      // the file /d/app/x.db gives "x.db" and is rejected, while /d/notes.txt gives "../notes.txt"
      // and goes on.
      auto rel = canon.lexically_relative(*data);
      if (!rel.empty() && *rel.begin() != "..") return false;
    }
    const std::string text = canon.string();
    // Compared by canonical path, so a file mentioned once with "~/" and once in full is attached
    // once.
    for (const auto& f : files) {
      if (f.at("path").as_string() == text) return false;
    }
    std::string name = canon.filename().string();
    files.push_back(to_json_value(
        AgentStepFileEntry{text, name.empty() ? text : name, static_cast<std::uint64_t>(size)}));
    return files.size() >= 10;
  };
  auto scan_line = [&](std::string_view line) -> bool {
    for (std::size_t i = 0; i < line.size();) {
      std::size_t start = i;
      char32_t c = next_utf8_scalar(line, i);
      // Text in quotes is taken as one token, which is the way to name a path with spaces, such as
      // "/data/my file.csv".
      if (char32_t close = closing(c)) {
        std::size_t j = i;
        bool closed = false;
        while (j < line.size()) {
          // Remembers where the character begins, since next_utf8_scalar moves j past it. The
          // token ends before the closing mark and scanning resumes after it.
          std::size_t at = j;
          if (next_utf8_scalar(line, j) == close) {
            if (consider(std::string(trim(line.substr(i, at - i))))) return true;
            i = j;
            closed = true;
            break;
          }
        }
        if (!closed) continue;  // a lone quote is skipped as one character
        continue;
      }
      if (separator(c)) continue;
      std::size_t end = i;
      std::size_t j = i;
      while (j < line.size()) {
        std::size_t at = j;
        if (separator(next_utf8_scalar(line, j))) {
          end = at;
          break;
        }
        end = j;
      }
      // Resumes on the separator and not after it, because that character may itself be an opening
      // quote the next round has to see.
      i = end;
      std::string_view token = line.substr(start, end - start);
      // Drops the punctuation of the sentence around the path: "/tmp/a.csv." becomes "/tmp/a.csv".
      while (!token.empty() && std::string_view(".,;:!?").find(token.back()) != std::string::npos) {
        token.remove_suffix(1);
      }
      if (consider(std::string(token))) return true;
    }
    return false;
  };
  // Works line by line, so a quote opened on one line cannot pair with a mark on a later one.
  auto scan_text = [&](std::string_view text) -> bool {
    std::size_t at = 0;
    // The comparison includes the end of the text: after a final line break there is one empty
    // line left, which yields nothing, and then the search for another break ends the loop.
    while (at <= text.size()) {
      std::size_t nl = text.find('\n', at);
      std::string_view line = text.substr(at, nl == std::string::npos ? text.npos : nl - at);
      if (scan_line(line)) return true;
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return false;
  };
  // Sorted keys settle which files are kept when more than ten are named. Strings and strings
  // directly inside arrays are read; nested objects are not.
  for (const std::string& key : sorted_keys(intake->get_object())) {
    const json_ns::value& value = intake->get_object().at(key);
    if (value.is_string()) {
      if (scan_text(value.get_string())) break;
    } else if (value.is_array()) {
      bool full = false;
      for (const auto& item : value.get_array()) {
        if (item.is_string() && scan_text(item.get_string())) {
          full = true;
          break;
        }
      }
      if (full) break;
    }
  }
  return files;
}

// The counterpart of validate_agent_step_output, which looks for the last ```json block of the
// answer. Changing the requested format here means changing the reader too. At most 4000
// characters of the schema's text are included.
std::string agent_step_output_instruction(const json_ns::object& schema) {
  return fmt::format(
      "End your answer with one JSON object in a ```json code block that matches this JSON "
      "schema, and put nothing after the block. The next steps read its fields.\n{}",
      truncate_chars(json::write(schema), 4000));
}

// Writes the complete request for the assistant. The sections come in a fixed order: task,
// validation rules, skills and tools, output schema, inputs, closing rules and, for a scheduled
// Work Pack, the schedule note. The task comes from the input, then the node's metadata, then the
// capability's prompt, then a sentence made for a skill node. If none of these gives text, the
// call fails with agent_step_instruction_required.
Result<std::string> build_agent_step_instruction(const WorkflowValidationServices& services,
                                                 const WorkflowNode& node,
                                                 std::string_view work_pack_title,
                                                 const json_ns::value& input, bool schedule_flag) {
  std::optional<std::string> task;
  if (input.is_object()) {
    // The first of the three keys that renders to text wins; a null or blank one passes the turn
    // to the next.
    for (std::string_view k : {"instruction", "prompt", "task"}) {
      if (const auto* v = input.get_object().if_contains(k)) {
        if ((task = render_value_as_step_text(*v))) break;
      }
    }
  }
  if (!task) {
    if (const auto* v = member(node.metadata, "instruction")) task = render_value_as_step_text(*v);
  }
  if (!task) {
    if (auto id = services.node_capability_id(node)) {
      if (auto prompt = agent_run_capability_prompt(*id)) task = std::string(*prompt);
    }
  }
  const bool skill_node = node.type == "skill" && node.skill_id && !is_blank(*node.skill_id);
  if (!task && skill_node) {
    task =
        fmt::format("Do the step \"{}\" with its skill, using the inputs below.", trim(node.name));
  }
  if (!task) return fail("agent_step_instruction_required");

  std::vector<std::string> sections{*task};
  const auto* gate = member(node.metadata, "validationGate");
  // The same condition sets validation_gate on the stored step in start_workflow_agent_step. The
  // two must change together, or the assistant is told other rules than the step record carries.
  if (node_requires_agent_step(services, node) && gate && gate->is_bool() && gate->get_bool()) {
    sections.emplace_back(
        "(Nobody can answer during a run. Block when any explicit required check in the step "
        "instruction fails, including business rules such as unique IDs or a required control "
        "total. Also block when the input is missing, unreadable or empty, or lacks a field the "
        "result needs. An unspecified optional detail, such as refunds, cancellations, currency "
        "or time zone, is an assumption to name in your result. Check files with list_files and "
        "read_file, not run_command: a check that only read can be retried after the input is "
        "fixed.)");
  }
  std::vector<std::string> uses;
  if (skill_node) {
    std::string s(truncate_chars(trim(*node.skill_id), 120));
    uses.push_back(
        fmt::format("- Load the skill {0} with load_skill (name: {0}) first and follow "
                    "it.",
                    s));
  }
  // Optional hints in the node's metadata on what to use. Each entry becomes one bullet, and an
  // entry without a usable title or id is left out.
  const auto* au = member(node.metadata, "assistantUses");
  if (au && au->is_object()) {
    const auto& a = au->get_object();
    // Returns at most twelve objects of a list; other elements are skipped and do not count
    // towards the twelve. The pointers lead into node.metadata, which outlives this call.
    auto objects = [&](std::string_view key) {
      std::vector<const json_ns::object*> out;
      if (const auto* l = a.if_contains(key); l && l->is_array()) {
        for (const auto& e : l->get_array()) {
          if (out.size() >= 12) break;
          if (e.is_object()) out.push_back(&e.get_object());
        }
      }
      return out;
    };
    for (const auto* s : objects("skills")) {
      auto title = compact_text_field(*s, "title");
      auto id = compact_text_field(*s, "id");
      if (title && id) {
        // With both fields, the title tells the assistant what the skill is and the id is what
        // load_skill takes. With one field only, that one serves for both.
        uses.push_back(
            fmt::format("- Load the skill \"{}\" with load_skill (name: {}) first and follow it.",
                        *title, *id));
      } else if (title || id) {
        uses.push_back(fmt::format("- Load the skill {} with load_skill first and follow it.",
                                   title ? *title : *id));
      }
    }
    for (const auto* s : objects("connections")) {
      auto x = compact_text_field(*s, "title");
      if (!x) x = compact_text_field(*s, "connectorId");
      if (x) uses.push_back(fmt::format("- Use the connected app {}.", *x));
    }
    for (const auto* s : objects("tools")) {
      auto x = compact_text_field(*s, "title");
      auto id = compact_text_field(*s, "id");
      if (!x) x = id;
      if (!x) continue;
      // Compares two optionals, so an entry without a kind is simply not a workflow and gets the
      // plain bullet.
      if (compact_text_field(*s, "kind") == std::optional<std::string>("workflow")) {
        uses.push_back(fmt::format("- Run the saved workflow \"{}\" (id {}) with run_workflow.", *x,
                                   id.value_or("")));
      } else {
        uses.push_back(fmt::format("- Use {}.", *x));
      }
    }
    if (auto x = compact_text_field(a, "deliveryTool")) {
      uses.push_back(fmt::format("- Deliver this step's file with {}.", *x));
    }
  }
  if (!uses.empty()) {
    std::string use = "Use these for this step:\n";
    for (std::size_t i = 0; i < uses.size(); ++i) use += (i ? "\n" : "") + uses[i];
    sections.push_back(std::move(use));
  }
  // The result is used as an object without a further check, so node_assistant_output_schema has
  // to return null or a pointer to an object.
  if (const auto* schema = node_assistant_output_schema(node)) {
    sections.push_back(agent_step_output_instruction(schema->get_object()));
  }
  if (input.is_object()) {
    std::vector<std::string> entries;
    // Sorted by key, so the same input gives the same instruction text however the object was
    // built. The entries point at the values to avoid copying long ones.
    std::vector<std::pair<std::string, const json_ns::value*>> sorted;
    for (const auto& [k, v] : input.get_object()) sorted.emplace_back(std::string(k), &v);
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [k, v] : sorted) {
      // These keys are sources of the task, which already stands at the top, and are not listed as
      // inputs.
      if (k == "task" || k == "prompt" || k == "instruction") continue;
      auto text = render_value_as_step_text(*v);
      if (!text) continue;
      std::string entry = fmt::format("## {}\n{}", k, *text);
      // Leaves out an input that would repeat the task. With the task "Write the report", a key
      // "brief" holding the same words gives "## brief\nWrite the report", which ends with the
      // task and is dropped.
      if (entry.ends_with(*task)) continue;
      entries.push_back(std::move(entry));
    }
    if (!entries.empty()) {
      std::string s = "Inputs for this step:\n\n";
      for (std::size_t i = 0; i < entries.size(); ++i) s += (i ? "\n\n" : "") + entries[i];
      sections.push_back(std::move(s));
    }
  }
  // The step's and the Work Pack's names place the request for the assistant, and the list of
  // delivery tools tells it which files count as delivered.
  sections.push_back(fmt::format(
      "(This is the step \"{}\" of the Work Pack \"{}\". Complete it now without asking "
      "follow-up questions. Deliver a file only when the step asks for one, and deliver it once, "
      "through a delivery tool (create_page for web pages and Markdown, create_document, "
      "create_spreadsheet, create_presentation, deliver_images, deliver_files, video_export): "
      "only those are checked and handed to the project, and a file written with write_file is "
      "not delivered. Otherwise answer with the result itself.)",
      trim(node.name), trim(work_pack_title)));
  if (schedule_flag) {
    sections.emplace_back(
        "(Nuvra's schedule already starts this Work Pack, so any time or repetition in the "
        "request is taken care of. Do this run's work, and do not set up or mention a "
        "schedule.)");
  }
  std::string text;
  for (std::size_t i = 0; i < sections.size(); ++i) text += (i ? "\n\n" : "") + sections[i];
  return std::string(truncate_chars(text, kInstructionCap));
}

// Uses the same test as skill_node in build_agent_step_instruction, so the skill that is checked
// is the one the assistant is told to load.
std::optional<std::string> agent_step_skill_id(const WorkflowNode& node) {
  if (node.type != "skill" || !node.skill_id || is_blank(*node.skill_id)) return std::nullopt;
  return std::string(trim(*node.skill_id));
}

// Decides whether the node's skill may be used in this run; nothing returned means yes, as it does
// for a node without a skill. The checks run in order: the skill is in the run's scope, the node's
// policy grants the capabilities it needs, and its package exists, is enabled and is valid. The
// first one that fails gives the error.
std::optional<WorkflowStepError> check_agent_step_skill_visibility(
    const AgentStepSkillServices& skills, const WorkflowNode& node,
    const WorkflowRunDetail& detail) {
  const std::optional<std::string> skill = agent_step_skill_id(node);
  if (!skill) return std::nullopt;
  // Maps short names to the ids they stand for, so that "pdf" in a node matches "nuvra-pdf" in a
  // scope and the other way round. Both sides of a comparison have to go through it.
  auto normalise = [](std::string_view s) -> std::string {
    if (s == "docx") return "nuvra-word";
    if (s == "pdf") return "nuvra-pdf";
    if (s == "pptx") return "nuvra-pptx";
    if (s == "xlsx") return "nuvra-xlsx";
    if (s == "nuvra-game-design") return "nuvra-game";
    return std::string(s);
  };
  const std::string& s = *skill;
  // g is for comparing only; the package lookup and most messages use the id as the node has it.
  const std::string g = normalise(s);
  const auto* visibility = member(detail.run.context, "skillVisibility");
  const auto* selected = visibility ? member(*visibility, "selectedSkillIds") : nullptr;
  bool in_scope = false;
  // A recorded list is final, even when it is empty: then no skill matches and the step is
  // refused. Only a missing or non-array value leads to resolving the scope below.
  if (selected != nullptr && selected->is_array()) {
    for (const auto& e : selected->get_array()) {
      in_scope = in_scope || (e.is_string() && normalise(e.get_string()) == g);
    }
  } else {
    // A run prepared before its scope was written: the scope is resolved now.
    std::optional<std::string> project_id = detail.run.project_id;
    std::optional<std::string> role_id;
    if (const auto* scope = member(detail.run.context, "executionScope");
        scope && scope->is_object()) {
      const auto& o = scope->get_object();
      // The project in the run's execution scope takes the place of the run's own, so the skills
      // are resolved for the scope the run works in.
      if (const auto* p = o.if_contains("projectId"); p && p->is_string()) {
        project_id = std::string(p->get_string());
      }
      if (const auto* r = o.if_contains("roleId"); r && r->is_string()) {
        role_id = std::string(r->get_string());
      }
    }
    auto ids = skills.resolve_runtime_skill_scope(project_id, role_id);
    if (!ids) return WorkflowStepError{"skill_scope_unavailable", ids.error().text()};
    for (const std::string& id : *ids) in_scope = in_scope || normalise(id) == g;
  }
  if (!in_scope) {
    return WorkflowStepError{"skill_scope_denied",
                             fmt::format("skill {} is not in this run's skill scope", s)};
  }
  const auto* required =
      visibility ? member(*visibility, "requiredCapabilityRefsBySkill") : nullptr;
  if (required && required->is_object()) {
    // Lets a reference match with or without its prefix: "capability:files.read" and "files.read"
    // compare equal. The prefix has 11 characters, hence the size test.
    auto bare = [](std::string_view r) {
      r = trim(r);
      if (r.size() > 10 && r.starts_with("capability:")) r.remove_prefix(11);
      return std::string(r);
    };
    for (const auto& [key, refs] : required->get_object()) {
      // Keys are compared in normalised form, so the requirements count whether they are listed
      // under the short name or the full id. If both are present, both lists must be met.
      if (normalise(key) != g || !refs.is_array()) continue;
      for (const auto& ref : refs.get_array()) {
        if (!ref.is_string() || is_blank(ref.get_string())) continue;
        // Each non-blank reference needs an equal entry in the node's own policy; one that is
        // missing refuses the step.
        bool granted = false;
        for (const auto& cap : node.policy.capabilities) {
          granted = granted || bare(cap) == bare(ref.get_string());
        }
        if (!granted) {
          return WorkflowStepError{
              "skill_capability_ungranted",
              fmt::format("skill {} requires a capability not granted by this Workflow node", g)};
        }
      }
    }
  }
  auto state = skills.inspect_skill_package(s);
  if (!state) return WorkflowStepError{"skill_not_found", state.error().text()};
  if (!state->enabled) {
    return WorkflowStepError{"skill_disabled", fmt::format("skill {} is turned off", s)};
  }
  if (!state->package_valid) {
    return WorkflowStepError{"skill_invalid", fmt::format("skill {} has no SKILL.md", s)};
  }
  return std::nullopt;
}

// Checks that the step may run, prepares its request and files, and inserts its row. The order
// matters: skill, project and role are checked before anything is written, and the row goes in
// last, so a refused step leaves no row behind. Failures come back as codes in the error and the
// stored row is returned on success.
StepResult<WorkflowAgentStep> start_workflow_agent_step(const WorkflowValidationServices& services,
                                                        const AgentStepSkillServices& skills,
                                                        const WorkflowNode& node,
                                                        const WorkflowRunDetail& detail,
                                                        const json_ns::value& input,
                                                        std::uint32_t attempt) {
  const WorkflowRun& run = detail.run;
  if (auto refused = check_agent_step_skill_visibility(skills, node, detail)) {
    return std::unexpected(*refused);
  }
  const auto* scope = member(run.context, "executionScope");
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  if (scope && scope->is_object()) {
    project_id = trimmed_string(scope->get_object().if_contains("projectId"));
    role_id = trimmed_string(scope->get_object().if_contains("roleId"));
  }
  // The execution scope's project comes first; the run's own project fills in when the scope names
  // none or a blank one.
  if (!project_id) project_id = run.project_id;
  if (!project_id || project_id->empty()) {
    return std::unexpected(code_error("agent_step_project_required"));
  }
  auto project = company::get_active_project(*project_id);
  if (!project) return std::unexpected(code_error("agent_step_project_unavailable"));
  if (project->status != "active")
    return std::unexpected(code_error("agent_step_project_inactive"));
  std::optional<company::CompanyRole> role;
  if (role_id) {
    auto found = company::get_company_role(*role_id);
    if (!found) return std::unexpected(code_error("agent_step_role_unavailable"));
    // A role of another company must not be used with this project, even when the role itself is
    // active.
    if (found->status != "active" || found->company_id != project->company_id) {
      return std::unexpected(code_error("agent_step_role_scope_mismatch"));
    }
    role = std::move(*found);
  }
  const std::string title = work_pack_title(run);
  auto db = storage::open_app_database();
  if (!db) return std::unexpected(code_error(std::string(kAgentStepUnavailable)));
  bool schedule_flag = false;
  if (const auto* wp = member(run.input, "workPackInstanceId"); wp && wp->is_string()) {
    // Wrapped in a lambda so that the NUVRA_TRY macros return from it and not from the whole
    // function. Any database error then counts as "not scheduled": the step still starts, only
    // without the schedule note.
    auto q = [&]() -> Result<bool> {
      NUVRA_TRY_LET(auto st, db->prepare("SELECT EXISTS(SELECT 1 FROM scheduled_tasks WHERE "
                                         "target_kind = 'work_pack_instance' AND target_ref = ?1 "
                                         "AND status = 'active' AND archived_at IS NULL)"));
      NUVRA_TRY(st.bind_text(1, trim(wp->get_string())));
      NUVRA_TRY(storage::step_to_row(st));
      return st.column_int64(0) != 0;
    };
    schedule_flag = q().value_or(false);
  }
  // The order of these steps counts. The intake task goes in first so that gathering upstream
  // results compares against the final input, and spilling comes last so that it sees upstream
  // texts too.
  json_ns::value prepared = apply_intake_task_to_input(node, detail, input);
  json_ns::value context = gather_upstream_step_context(node, detail, prepared);
  // A project without its own workspace root uses the default directory for its slug. Spilled
  // files go below this directory because the notes speak of files "in this project".
  const std::filesystem::path workspace =
      project->workspace_root ? std::filesystem::path(*project->workspace_root)
                              : company::default_project_workspace_dir(project->slug);
  SpilledInput spilled =
      spill_long_step_inputs_to_files(std::move(context), workspace, run.id, node.id, kRenderCap,
                                      {"instruction", "prompt", "task"});
  // Takes the spilled input and not the original, so long values appear here as their short notes.
  auto instruction =
      build_agent_step_instruction(services, node, title, spilled.input, schedule_flag);
  if (!instruction) return std::unexpected(code_error(instruction.error().text()));

  NewWorkflowAgentStep step;
  step.workflow_run_id = run.id;
  step.node_id = node.id;
  step.project_id = project->id;
  step.project_name = project->name;
  // Built from the run's id alone, so all steps of one run share a conversation.
  step.session_id = "workflow-run:" + run.id;
  step.session_title = title;
  step.request_text = std::move(*instruction);
  {
    const auto* snap = member(run.input, "runtimeSnapshot");
    const auto* mode = snap ? member(*snap, "assistantApprovalMode") : nullptr;
    // Only the exact string "full_access" in the run's snapshot lifts the approval questions. A
    // missing snapshot, another type or another word means "ask".
    step.approval_mode =
        mode && mode->is_string() && mode->get_string() == "full_access" ? "full_access" : "ask";
  }
  if (const auto* au = member(node.metadata, "assistantUses")) {
    if (const auto* kits = member(*au, "toolkits"); kits && kits->is_array()) {
      for (const auto& k : kits->get_array()) {
        if (!k.is_string()) continue;
        std::string_view t = k.get_string();
        // Names outside this list are ignored, and a repeated one is added once, in the order of
        // first mention.
        bool known =
            t == "browser" || t == "computer" || t == "data" || t == "video" || t == "workflows";
        if (known && std::find(step.preload_toolkits.begin(), step.preload_toolkits.end(), t) ==
                         step.preload_toolkits.end()) {
          step.preload_toolkits.emplace_back(t);
        }
      }
    }
  }
  {
    const auto* gate = member(node.metadata, "validationGate");
    step.validation_gate =
        node_requires_agent_step(services, node) && gate && gate->is_bool() && gate->get_bool();
  }
  // Files from the intake come first and spilled inputs after them, each group limited to ten, so
  // a step has at most twenty input files.
  for (auto& f : collect_agent_step_intake_files(detail))
    step.input_files.emplace_back(std::move(f));
  for (auto& f : spilled.files) step.input_files.emplace_back(std::move(f));
  if (role) {
    step.role_id = role->id;
    step.role_title = role->title;
  }
  step.attempt = attempt;
  auto stored = insert_workflow_agent_step(*db, step);
  if (!stored) return std::unexpected(code_error(stored.error().text()));
  return std::move(*stored);
}

// Returns nothing because a caller has no way to act on the failure here; an error is only logged.
// Use cancel_agent_step_of_canceled_run where the outcome matters.
void cancel_workflow_agent_step(std::string_view step_id, std::string_view code) {
  auto run = [&]() -> Status {
    NUVRA_TRY_LET(auto c, storage::open_app_database());
    return cancel_agent_step_by_id(c, step_id, code);
  };
  if (auto s = run(); !s) {
    log::log(log::Level::kWarn, kLogTarget, "[Workflow] agent step cancel failed: {}",
             s.error().text());
  }
}

// Finds the step by its idempotency key instead of its id, and hands a database error back to the
// caller in place of logging it.
Status cancel_agent_step_of_canceled_run(std::string_view idempotency_key) {
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  return cancel_agent_step_by_key(c, idempotency_key, "workflow_run_cancelled");
}

// Meant to run once after a restart, as its log text says. A failure is logged and does not reach
// the caller, and the log stays silent when there was nothing to recover.
void recover_workflow_agent_steps() {
  auto run = [&]() -> Result<std::int64_t> {
    NUVRA_TRY_LET(auto c, storage::open_app_database());
    return recover_claimed_agent_steps(c);
  };
  auto n = run();
  if (!n) {
    log::log(log::Level::kWarn, kLogTarget, "[Workflow] assistant step recovery failed: {}",
             n.error().text());
  } else if (*n > 0) {
    log::log(log::Level::kInfo, kLogTarget,
             "[Workflow] recovered {} assistant step claim(s) after a restart", *n);
  }
}

// An unknown type name accepts any value, so a schema with a type this check does not know does
// not block a step. "number" covers whole numbers as well as doubles.
bool json_value_has_schema_type(const json_ns::value& value, std::string_view type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "number") return value.is_number();
  // A whole-number literal only: 2.0 is read as a double and fails.
  if (type == "integer") return value.is_int64() || value.is_uint64();
  if (type == "boolean") return value.is_bool();
  return true;
}

// Any entry that is not the string "passed" counts as failing, a value of another type included.
// No checks at all count as not failing, so a caller that needs proof of a passed check must test
// for an empty object itself.
bool has_failing_delivery_check(const json_ns::value* checks) {
  if (checks == nullptr || !checks->is_object()) return false;
  for (const auto& [k, v] : checks->get_object()) {
    if (!v.is_string() || v.get_string() != "passed") return true;
  }
  return false;
}

// Checks a value against the schema keywords type, enum, required, properties and items; other
// keywords have no effect. Returns the first mismatch as a sentence with its path, or nothing when
// the value fits. For {"items":[{"n":"x"}]} with n declared an integer it returns
// "answer.items[0].n should be integer".
std::optional<std::string> check_json_against_schema(const json_ns::value& value,
                                                     const json_ns::value& schema,
                                                     const std::string& path) {
  if (!schema.is_object()) return std::nullopt;
  const auto& s = schema.get_object();
  if (const auto* type = s.if_contains("type"); type && type->is_string()) {
    std::string_view t = type->get_string();
    if (!json_value_has_schema_type(value, t)) return fmt::format("{} should be {}", path, t);
  }
  // An empty enum is treated as no restriction, since otherwise no value could pass.
  if (const auto* e = s.if_contains("enum"); e && e->is_array() && !e->get_array().empty()) {
    const auto& a = e->get_array();
    if (std::find(a.begin(), a.end(), value) == a.end()) {
      return fmt::format("{} is not one of the allowed values", path);
    }
  }
  if (value.is_object()) {
    const auto& o = value.get_object();
    if (const auto* req = s.if_contains("required"); req && req->is_array()) {
      for (const auto& k : req->get_array()) {
        // Only presence counts here: a required key with a null value passes and is left to the
        // type check of its property.
        if (k.is_string() && !o.contains(k.get_string())) {
          return fmt::format("{}.{} is missing", path, std::string_view(k.get_string()));
        }
      }
    }
    if (const auto* props = s.if_contains("properties"); props && props->is_object()) {
      // Sorted so that the same answer reports the same first mismatch however the schema was
      // built. A property that is absent from the value is not looked at; only "required" can
      // demand it.
      std::vector<std::string> names;
      for (const auto& [k, v] : props->get_object()) names.emplace_back(k);
      std::sort(names.begin(), names.end());
      for (const auto& k : names) {
        if (const auto* m = o.if_contains(k)) {
          if (auto f = check_json_against_schema(*m, props->get_object().at(k), path + "." + k)) {
            return f;
          }
        }
      }
    }
  }
  if (value.is_array()) {
    // The one items schema applies to each element, and the index goes into the path of a
    // mismatch.
    if (const auto* items = s.if_contains("items")) {
      const auto& a = value.get_array();
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (auto f = check_json_against_schema(a[i], *items, fmt::format("{}[{}]", path, i))) {
          return f;
        }
      }
    }
  }
  return std::nullopt;
}

// Gets the JSON for the next steps out of the assistant's answer and checks it. It takes the last
// ```json block, or the whole answer when there is none and it begins with a brace or bracket. No
// candidate, unreadable JSON and a mismatch share one error code and differ in the message.
StepResult<json_ns::value> validate_agent_step_output(std::string_view answer,
                                                      const json_ns::object& schema) {
  std::optional<std::string_view> candidate;
  // Searched from the end because the instruction asks for the block to close the answer; earlier
  // blocks may be examples.
  if (std::size_t at = answer.rfind("```json"); at != std::string_view::npos) {
    std::string_view rest = answer.substr(at + 7);
    // Without a closing fence end is npos, and substr then takes all that is left.
    std::size_t end = rest.find("```");
    candidate = trim(rest.substr(0, end));
  } else {
    std::string_view t = trim(answer);
    if (!t.empty() && (t.front() == '{' || t.front() == '[')) candidate = t;
  }
  if (!candidate) {
    return std::unexpected(
        WorkflowStepError{"agent_step_output_invalid",
                          "The assistant's answer has no JSON object for the next steps."});
  }
  auto parsed = json::parse(*candidate);
  if (!parsed) {
    return std::unexpected(
        WorkflowStepError{"agent_step_output_invalid",
                          "The JSON at the end of the assistant's answer could not be read."});
  }
  if (auto f = check_json_against_schema(*parsed, schema, "answer")) {
    return std::unexpected(
        WorkflowStepError{"agent_step_output_invalid",
                          "The assistant's JSON does not match what the next steps need: " + *f});
  }
  return std::move(*parsed);
}

// Turns a finished step row into the node's output, artifacts and log line. Call it only for a
// step that has ended: any status besides "completed" is reported as a failure. The output repeats
// the answer under several keys so that different bindings find it, and adds the artifact and JSON
// fields when their conditions hold.
StepResult<WorkflowStepOutput> read_agent_step_result(const WorkflowAgentStep& step,
                                                      const std::optional<std::string>& contract_id,
                                                      const json_ns::object* schema) {
  if (step.status == "cancelled") {
    return std::unexpected(WorkflowStepError{"agent_step_cancelled",
                                             step.error_code.value_or("agent_step_cancelled")});
  }
  if (step.status != "completed") {
    std::string code = step.error_code.value_or("agent_step_failed");
    std::string message = code;
    // Two codes get a readable message: a blocked validation shows the assistant's own explanation
    // when there is one, and a missing result gets a fixed sentence. For others the code is the
    // message.
    if (code == "agent_step_validation_blocked") {
      message = step.result_text.value_or("The assistant step did not pass validation.");
    } else if (code == "agent_step_validation_missing") {
      message = "The assistant did not report a passing validation result.";
    }
    return std::unexpected(WorkflowStepError{code, message});
  }
  const std::string answer = step.result_text.value_or("");
  // An answer or a file is enough on its own; only the lack of both is an error.
  if (is_blank(answer) && step.artifacts.empty()) {
    return std::unexpected(
        WorkflowStepError{"agent_step_empty_result",
                          "The assistant finished this step without an answer or a file."});
  }
  const json_ns::value chat_run =
      step.chat_run_id ? json_ns::value(*step.chat_run_id) : json_ns::value(nullptr);
  const json_ns::object provenance{{"nodeId", step.node_id},
                                   {"workflowRunId", step.workflow_run_id}};
  std::vector<json_ns::value> artifacts;
  for (const auto& a : step.artifacts) {
    // An element that is not an object cannot carry the extra fields and is passed on as it is.
    if (!a.is_object()) {
      artifacts.push_back(a);
      continue;
    }
    // The step is const, so the stamps go on a copy. They overwrite fields of the same name that
    // the artifact brought along.
    json_ns::object o = a.get_object();
    o["schemaVersion"] = kArtifactSchema;
    o["sourceChatRunId"] = chat_run;
    o["sourceSessionId"] = step.session_id;
    o["provenance"] = provenance;
    artifacts.emplace_back(std::move(o));
  }
  auto has_path = [](const json_ns::object& o) {
    const auto* p = o.if_contains("localPath");
    return p && p->is_string() && !p->get_string().empty();
  };
  // When the node promises an artifact under a contract, one artifact must carry its id. The last
  // file with a path and no failing check is taken, searching from the end so that a later version
  // wins over an earlier one. A file without any checks qualifies here.
  if (contract_id) {
    bool marked = false;
    for (auto it = artifacts.rbegin(); it != artifacts.rend(); ++it) {
      if (!it->is_object() || !has_path(it->get_object())) continue;
      if (has_failing_delivery_check(it->get_object().if_contains("deliveryChecks"))) continue;
      it->get_object()["artifactContractId"] = *contract_id;
      marked = true;
      break;
    }
    // No file fits the contract, so the answer itself is saved as Markdown under the contract's
    // name and becomes the artifact. With a blank answer there is nothing to save and no artifact
    // is marked.
    if (!marked && !is_blank(answer)) {
      auto written = write_workflow_node_workspace_file(step.workflow_run_id, step.node_id,
                                                        *contract_id + ".md", answer);
      if (!written) {
        return std::unexpected(WorkflowStepError{"agent_step_result_unwritable", written.error()});
      }
      artifacts.emplace_back(json_ns::object{{"id", step.node_id + ":" + *contract_id},
                                             {"title", *contract_id},
                                             {"kind", "markdown"},
                                             {"localPath", *written},
                                             {"artifactContractId", *contract_id},
                                             {"schemaVersion", kArtifactSchema},
                                             {"sourceChatRunId", chat_run},
                                             {"sourceSessionId", step.session_id},
                                             {"provenance", provenance}});
    }
  }
  // The list is copied because the output holds it while the artifacts themselves are moved into
  // the result below.
  json_ns::array list;
  for (const auto& a : artifacts) list.push_back(a);
  json_ns::object output{{"text", answer},
                         {"summary", answer},
                         {"result", json_ns::object{{"text", answer}, {"previewText", answer}}},
                         {"artifacts", list},
                         {"chatRunId", chat_run},
                         {"sessionId", step.session_id}};
  // Picks the file that artifactId and artifactPath point to, again from the end. The terms are
  // stricter than for the contract: a non-empty id, a path and at least one check, with all checks
  // passed. The Markdown file made above has no checks and so is not chosen.
  for (auto it = artifacts.rbegin(); it != artifacts.rend(); ++it) {
    if (!it->is_object()) continue;
    const auto& o = it->get_object();
    const auto* id = o.if_contains("id");
    const auto* checks = o.if_contains("deliveryChecks");
    if (!id || !id->is_string() || id->get_string().empty() || !has_path(o)) continue;
    if (!checks || !checks->is_object() || checks->get_object().empty() ||
        has_failing_delivery_check(checks)) {
      continue;
    }
    output["artifactId"] = *id;
    output["artifactPath"] = o.at("localPath");
    break;
  }
  // With a schema, an answer that does not fit fails the step even when it delivered files.
  if (schema) {
    auto validated = validate_agent_step_output(answer, *schema);
    if (!validated) return std::unexpected(validated.error());
    output["json"] = std::move(*validated);
  }
  WorkflowStepOutput out;
  out.logs.push_back("assistant finished the step in conversation " + step.session_id);
  out.artifacts = std::move(artifacts);
  out.output = std::move(output);
  return out;
}

// Tells whether a node may be run again without repeating an effect of its last attempt. No stored
// step means yes. Otherwise the step must have failed or been cancelled, list no artifacts, and
// show no completed tool call beyond the read-only ones below. When the evidence cannot be read
// from a tool event, the answer is no.
Result<bool> is_agent_step_retry_safe(storage::Connection& c, std::string_view run_id,
                                      std::string_view node_id) {
  NUVRA_TRY_LET(auto st, c.prepare("SELECT status, artifacts_json, chat_run_id FROM "
                                   "workflow_agent_steps WHERE workflow_run_id = ?1 AND node_id = "
                                   "?2 ORDER BY attempt DESC, created_at DESC LIMIT 1"));
  NUVRA_TRY(st.bind_text(1, run_id));
  NUVRA_TRY(st.bind_text(2, node_id));
  NUVRA_TRY_LET(auto step, st.step());
  if (step != storage::StepResult::kRow) return true;
  const std::string status = st.column_text(0);
  // A completed step has its result, and one in any other state may still be working, so neither
  // is to be started again.
  if (status != "failed" && status != "cancelled") return false;
  if (auto artifacts = storage::optional_text(st, 1)) {
    auto parsed = json::parse(*artifacts);
    if (parsed && parsed->is_array() && !parsed->get_array().empty()) return false;
  }
  auto chat_run = storage::optional_text(st, 2);
  // Without a chat run there are no tool events to look up.
  if (!chat_run) return true;
  // A tool missing from this list is assumed to change something and blocks the retry. Add a name
  // only if the tool has no lasting effect.
  static constexpr std::string_view kReadOnlyTools[] = {
      "load_skill", "load_tools", "workflow_step_result", "read_file",
      "list_files", "grep",       "web_search",           "web_read",
      "view_image", "recall",     "knowledge_list",       "knowledge_search",
      "ask_choices"};
  NUVRA_TRY_LET(auto events, c.prepare("SELECT payload_json FROM chat_run_events WHERE run_id = "
                                       "?1 AND event_type = 'tool.completed'"));
  NUVRA_TRY(events.bind_text(1, *chat_run));
  for (;;) {
    NUVRA_TRY_LET(auto row, events.step());
    // The rows ran out without a call that counts against a retry.
    if (row != storage::StepResult::kRow) return true;
    auto payload = json::parse(events.column_text(0));
    if (!payload || !payload->is_object()) return false;
    const auto& o = payload->get_object();
    // A call marked as failed is passed over whatever its name. The flag has to be the boolean
    // true; a missing or other value means the call counts.
    if (const auto* f = o.if_contains("failed"); f && f->is_bool() && f->get_bool()) continue;
    const auto* name = o.if_contains("name");
    if (name && name->is_string() &&
        std::find(std::begin(kReadOnlyTools), std::end(kReadOnlyTools),
                  std::string_view(name->get_string())) != std::end(kReadOnlyTools)) {
      continue;
    }
    return false;
  }
}

namespace {

// The status fields are copied before the row is moved into record, so the two statements must
// keep this order. The whole row travels along because read_agent_step_result takes it out again.
WorkflowAgentStepState step_state(WorkflowAgentStep step) {
  WorkflowAgentStepState state{step.id, step.status, step.waited_ms, step.waiting_since, {}};
  state.record = std::move(step);
  return state;
}

}  // namespace

Result<std::variant<WorkflowAgentStepState, NodeFailure>>
WorkflowAgentStepStore::enqueue_workflow_agent_step(const NodeAttempt& attempt) const {
  using Enqueued = std::variant<WorkflowAgentStepState, NodeFailure>;
  auto started = start_workflow_agent_step(node_services_, skills_, attempt.node, attempt.detail,
                                           attempt.input, attempt.attempt);
  // A refused start is a normal outcome for the node and comes back as a NodeFailure value, not as
  // an error of the Result.
  if (!started) return Enqueued(NodeFailure{started.error().code, started.error().message});
  return Enqueued(step_state(std::move(*started)));
}

Result<std::optional<WorkflowAgentStepState>> WorkflowAgentStepStore::load_workflow_agent_step(
    std::string_view step_id) const {
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  // The namespace is needed: inside the class the bare name would find this member function and
  // not the free one. The same holds for the calls in the methods below.
  NUVRA_TRY_LET(auto step, workflow::load_workflow_agent_step(c, step_id));
  // An empty optional means there is no such step, which callers can tell apart from a database
  // error.
  if (!step) return std::optional<WorkflowAgentStepState>();
  return std::optional<WorkflowAgentStepState>(step_state(std::move(*step)));
}

void WorkflowAgentStepStore::cancel_workflow_agent_step(std::string_view step_id,
                                                        std::string_view code) const {
  workflow::cancel_workflow_agent_step(step_id, code);
}

Status WorkflowAgentStepStore::cancel_agent_step_of_canceled_run(
    std::string_view idempotency_key) const {
  return workflow::cancel_agent_step_of_canceled_run(idempotency_key);
}

NodeOutcome WorkflowAgentStepStore::read_agent_step_result(
    const WorkflowAgentStepState& step, const std::optional<std::string>& artifact_contract_id,
    const boost::json::value* assistant_output_schema) const {
  // The pointer form of any_cast gives null instead of throwing when the record is empty or holds
  // another type. Only a state built by step_state has the row this method needs.
  const auto* row = std::any_cast<WorkflowAgentStep>(&step.record);
  if (row == nullptr) {
    return {std::nullopt,
            NodeFailure{std::string(kAgentStepUnavailable), "agent step record missing"}};
  }
  auto result = workflow::read_agent_step_result(
      *row, artifact_contract_id,
      assistant_output_schema != nullptr ? &assistant_output_schema->get_object() : nullptr);
  if (!result) return {std::nullopt, NodeFailure{result.error().code, result.error().message}};
  return {boost::json::value(std::move(result->output)), std::nullopt, std::move(result->logs),
          std::move(result->artifacts)};
}

}  // namespace nuvra::domain::workflow
