// Config command bodies. `set` holds the configuration lock from its load to its save, as the
// desktop's own save does, so neither program saves over a change it did not read.
#include "aux_bins/cli/config_command.h"

#include <algorithm>
#include <filesystem>
#include <ostream>

#include <CLI/CLI.hpp>
#include <boost/json/object.hpp>

#include "commands/config/ai_provider_change.h"
#include "commands/config/app_config.h"
#include "commands/config/config_document_commands.h"
#include "commands/config/config_paths.h"
#include "commands/config/provider_policy.h"
#include "storage/atomic_file.h"
#include "storage/manager_audit_log.h"
#include "storage/read_only_guard.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/secret_patterns.h"
#include "utils/text.h"

namespace nuvra::aux_bins::cli {
namespace bj = boost::json;
namespace fs = std::filesystem;
namespace cfg = commands::config;

namespace {

constexpr std::string_view kFooter =
    "Examples:\n  nuvra config list --json\n  nuvra config get agents.defaults.model.primary\n  "
    "nuvra config set agents.defaults.model.primary provider/model --dry-run\n\nUse nuvra info "
    "to locate the active Nuvra configuration.";

// Recursive half of flatten_config. Arrays count as leaves and an empty object adds nothing:
// {"b":{"y":1,"x":{}},"a":null} gives a = null, then b.y = 1.
void flatten_into(const bj::value& value, const std::string& path,
                  std::vector<std::pair<std::string, bj::value>>& out) {
  const bj::object* object = value.if_object();
  if (object == nullptr) {
    out.emplace_back(path, value);
    return;
  }
  // The views point at the keys inside the object, which stays unchanged during the walk, so
  // sorting them copies no text.
  std::vector<std::string_view> keys;
  for (const auto& member : *object) keys.push_back(member.key());
  std::sort(keys.begin(), keys.end());
  for (std::string_view key : keys) {
    // At the root the path is still empty, and joining without this test would give keys a leading
    // dot, such as ".a".
    flatten_into(object->at(key), path.empty() ? std::string(key) : path + "." + std::string(key),
                 out);
  }
}

// What get and list print: every text the terminal output would mask is masked in the JSON and
// nested forms too, so no form of either shows a stored key or token.
bj::value masked(const bj::value& value) {
  // Rebuilds the value from the leaves up. Strings go through the pattern masking at whatever
  // depth they sit, while member names and the shape of the document stay as they were.
  if (const bj::string* text = value.if_string()) {
    return bj::value(redact_secret_patterns(std::string_view(*text)).text);
  }
  if (const bj::array* items = value.if_array()) {
    bj::array out;
    out.reserve(items->size());
    for (const bj::value& item : *items) out.push_back(masked(item));
    return out;
  }
  if (const bj::object* members = value.if_object()) {
    bj::object out;
    for (const auto& member : *members) out[member.key()] = masked(member.value());
    return out;
  }
  // Numbers, booleans and null hold no text to mask.
  return value;
}

// A string is printed bare, without JSON quotes, so a script can use it directly. Objects and
// arrays get the indented form, which brings its own line end; the other scalars need one added.
void print_plain_value(std::ostream& out, const bj::value& value) {
  if (const bj::string* text = value.if_string()) {
    out << sanitize_terminal_text(std::string_view(*text)) << "\n";
  } else if (value.is_object() || value.is_array()) {
    out << pretty_json_line(value);
  } else {
    out << json::write(value) << "\n";
  }
}

// The document the dry run checks against: the stored one, else the older file, else empty.
Result<bj::value> current_document_for_preview() {
  // With an error code, exists answers false instead of throwing, so a path that cannot be
  // examined falls through to the next choice.
  std::error_code ec;
  if (fs::exists(cfg::nuvra_runtime_config_file(), ec)) {
    return cfg::read_runtime_config_document();
  }
  if (fs::exists(cfg::runtime_config_file(), ec)) {
    NUVRA_TRY_LET(auto text, storage::read_file_if_exists(cfg::runtime_config_file()));
    // The file can disappear between the exists test and the read; that counts as having no stored
    // document.
    if (!text) return bj::value(bj::object());
    return json::parse(*text);
  }
  return bj::value(bj::object());
}

int run_get(const ConfigArgs& args, const OutputContext& ctx) {
  auto config = cfg::get_config();
  if (!config) return report_cli_error(ctx, "command_failed", config.error().text());
  auto segments = parse_config_path(args.key);
  if (!segments) return report_cli_error(ctx, "command_failed", segments.error().text());
  // Walks by pointer into `config` without copying, so `config` has to stay alive and unchanged
  // until the value is masked below.
  const bj::value* at = &*config;
  for (const std::string& segment : *segments) {
    const bj::object* object = at->if_object();
    // A scalar or array in the middle of the path is treated like a missing key: with a = "x",
    // asking for a.b reports a.b as not found. Array elements cannot be addressed by index.
    const bj::value* next = object ? object->if_contains(segment) : nullptr;
    if (next == nullptr) {
      return report_cli_error(ctx, "config_key_not_found", "Config key not found: " + args.key,
                              "Run `nuvra config list --json` to inspect available keys.",
                              "nuvra config get agents.defaults.model.primary");
    }
    at = next;
  }
  // Masked before the output form is chosen, so the JSON and the plain form start from the same
  // masked value.
  const bj::value shown = masked(*at);
  if (ctx.json) {
    *ctx.out << pretty_json_line(bj::object{{"key", args.key}, {"value", shown}}) << std::flush;
  } else {
    print_plain_value(*ctx.out, shown);
    ctx.out->flush();
  }
  return 0;
}

int run_list(const OutputContext& ctx) {
  auto config = cfg::get_config();
  if (!config) return report_cli_error(ctx, "command_failed", config.error().text());
  const auto entries = flatten_config(*config);
  if (ctx.json) {
    bj::object all;
    // The JSON form is one flat object whose names are the full dotted paths, not the nested
    // document.
    for (const auto& [path, value] : entries) all[path] = masked(value);
    *ctx.out << pretty_json_line(all) << std::flush;
    return 0;
  }
  std::ostream& out = *ctx.out;
  if (entries.empty()) out << "No config values.\n";
  // The column is as wide as the longest path, so the padding below cannot go negative. With `a`
  // and `longer.path` the width is 11: `a` gets 12 spaces, `longer.path` gets 2, and both values
  // start at the same column.
  std::size_t width = 0;
  for (const auto& entry : entries) width = std::max(width, entry.first.size());
  for (const auto& [path, value] : entries) {
    // Strings are shown without quotes; other leaves, arrays included, become compact JSON so that
    // an entry fits on one row.
    const std::string shown =
        value.is_string() ? std::string(value.get_string()) : json::write(value);
    out << "  " << sanitize_terminal_text(path) << std::string(width - path.size() + 2, ' ')
        << sanitize_terminal_text(shown) << "\n";
  }
  out << std::flush;
  return 0;
}

// Runs the path, read-only and provider checks of the real write, but takes no lock and saves
// nothing. Refusals carry the code invalid_config_change, where the real write reports
// command_failed.
int run_set_preview(const ConfigArgs& args, const OutputContext& ctx) {
  const bj::value value = parse_config_value(args.value);
  const auto refused = [&](const Error& e) {
    return report_cli_error(ctx, "invalid_config_change", e.text());
  };
  if (auto segments = parse_config_path(args.key); !segments) return refused(segments.error());
  if (Status guard = storage::guard_read_only_write("config.save"); !guard) {
    return refused(guard.error());
  }
  auto current = current_document_for_preview();
  if (!current) return refused(current.error());
  // The changed copy is thrown away; what counts is whether set_config_path accepts the change.
  if (auto next = set_config_path(*current, args.key, value); !next) return refused(next.error());
  // Shows the value as it would be stored, not as typed: the argument `42` appears as the number
  // 42.
  bj::value preview = bj::object{
      {"dryRun", true}, {"operation", "config.set"}, {"key", args.key}, {"value", value}};
  return emit_command_result(ctx, "Config Write Preview", preview);
}

// The order matters: cheap refusals come first, then the lock, then load, change, check and save
// under it. An early return at any step leaves the stored document as it was and releases the lock
// if it was taken.
Status write_config_value(const ConfigArgs& args) {
  const bj::value value = parse_config_value(args.value);
  // The segments are not kept, as set_config_path splits the key again; parsing here refuses a bad
  // key before waiting for the lock.
  NUVRA_TRY(parse_config_path(args.key));
  NUVRA_TRY(storage::guard_read_only_write("config.save"));
  // Held by this local until the function returns, so it covers both loads and the save. Giving it
  // a narrower scope would let another writer in between load and save.
  NUVRA_TRY_LET(cfg::AppConfigLock held, cfg::lock_app_config());
  NUVRA_TRY_LET(bj::value loaded, cfg::load_app_config(false));
  NUVRA_TRY_LET(bj::value next, set_config_path(loaded, args.key, value));
  // Asked a second time because read-only mode may have been switched on since the first check,
  // for instance during the wait for the lock.
  NUVRA_TRY(storage::guard_read_only_write("config.save"));
  // set_config_path has compared the change with `loaded`; this compares the final document with a
  // fresh read, so the provider check applies to what is stored right before the save.
  NUVRA_TRY_LET(bj::value again, cfg::load_app_config(false));
  NUVRA_TRY(cfg::check_config_provider_changes(again, next));
  // A failed save is recorded in the audit log and its own error is returned. The success line and
  // the provider notice below are reached only after a save that worked.
  if (Status saved = cfg::save_app_config(next); !saved) {
    storage::append_manager_audit_line("config.save.failed", saved.error().text());
    return saved;
  }
  storage::append_manager_audit_line("config.save", "save_config");
  cfg::notify_ai_provider_change("config-save");
  return ok();
}

int run_set(const ConfigArgs& args, const OutputContext& ctx) {
  if (Status written = write_config_value(args); !written) {
    return report_cli_error(ctx, "command_failed", written.error().text());
  }
  // Both forms echo the typed text rather than the parsed value: after setting `true` the JSON
  // answer has the string "true", while a later get shows the boolean.
  if (ctx.json) {
    *ctx.out << pretty_json_line(bj::object{{"key", args.key}, {"ok", true}, {"value", args.value}})
             << std::flush;
  } else {
    *ctx.out << sanitize_terminal_text(args.key) << " = " << sanitize_terminal_text(args.value)
             << "\n"
             << std::flush;
  }
  return 0;
}

}  // namespace

// Splits at each dot and keeps everything else, spaces included. For "a.b" the first dot is at 1,
// giving "a" and start 2; no further dot is found, so the rest, "b", is the last segment.
Result<std::vector<std::string>> parse_config_path(std::string_view key) {
  if (key.empty()) return fail("配置路径不能为空");
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = key.find('.', start);
    segments.emplace_back(key.substr(start, dot == std::string_view::npos ? dot : dot - start));
    // Covers a leading, doubled or trailing dot. For "a." the start equals the length, where
    // substr still gives an empty text instead of throwing, so the key is refused here.
    if (segments.back().empty()) return fail("配置路径包含空段: {}", key);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return segments;
}

Result<bj::value> set_config_path(const bj::value& config, std::string_view key, bj::value value) {
  NUVRA_TRY_LET(std::vector<std::string> segments, parse_config_path(key));
  // Works on a copy so the untouched `config` is still there to compare with in the provider check
  // at the end.
  bj::value next = config;
  bj::value* at = &next;
  for (const std::string& segment : segments) {
    // With {"a":"x"} and the key a.b, the second round finds the string "x", replaces it with an
    // empty object and adds b to that. What stood there before is lost, but siblings of `a` stay.
    if (!at->is_object()) *at = bj::object();
    // operator[] adds a null member when the name is missing, which the next round turns into an
    // object or the final assignment fills.
    at = &at->get_object()[segment];
  }
  *at = std::move(value);
  NUVRA_TRY(cfg::check_config_provider_changes(config, next));
  return next;
}

bj::value parse_config_value(std::string_view text) {
  // `true`, `42` and `[1,2]` become JSON values, and `provider/model` stays text. To store the
  // text 42, the argument itself must contain the quotes: "42".
  if (auto parsed = json::parse(text)) return std::move(*parsed);
  return bj::value(bj::string(text));
}

std::vector<std::pair<std::string, bj::value>> flatten_config(const bj::value& config) {
  std::vector<std::pair<std::string, bj::value>> out;
  // A document whose root is not an object gives an empty list instead of one entry with an empty
  // path.
  if (config.is_object()) flatten_into(config, "", out);
  return out;
}

// The options write straight into `args`, so it must outlive the parse. `get` and `set` share
// args.key, which works because one parse accepts a single subcommand.
void add_config_command(CLI::App& root, ConfigArgs& args) {
  CLI::App* config = root.add_subcommand(
      "config", "Manage Nuvra Runtime configuration and App Connections sidecars");
  config->footer(std::string(kFooter));
  CLI::App* get = config->add_subcommand(
      "get", "Read a config value by dotted path, for example agents.defaults.model");
  get->add_option("key", args.key)->required()->type_name("KEY");
  CLI::App* set = config->add_subcommand("set", "Write a config value");
  set->add_option("key", args.key)->required()->type_name("KEY");
  set->add_option("value", args.value, "Config value, either JSON or plain text")
      ->required()
      ->type_name("VALUE");
  set->add_flag("--dry-run", args.dry_run, "Preview the write without applying it");
  config->add_subcommand("list", "List all config values");
  // Exactly one subcommand has to be given; read_config_subcommand depends on this when it takes
  // the first one.
  config->require_subcommand(1);
}

// Call it after a successful parse in which `config` was chosen, as front() on an empty list is
// undefined. A name other than get or set means list.
void read_config_subcommand(const CLI::App& command, ConfigArgs& args) {
  const std::string name = command.get_subcommands().front()->get_name();
  args.variant = name == "get"   ? ConfigArgs::Variant::kGet
                 : name == "set" ? ConfigArgs::Variant::kSet
                                 : ConfigArgs::Variant::kList;
}

int run_config_command(const ConfigArgs& args, const OutputContext& ctx) {
  switch (args.variant) {
    case ConfigArgs::Variant::kGet:
      return run_get(args, ctx);
    case ConfigArgs::Variant::kSet:
      // dry_run selects the function here, so the writing path itself has no dry-run branch to
      // keep right.
      return args.dry_run ? run_set_preview(args, ctx) : run_set(args, ctx);
    case ConfigArgs::Variant::kList:
      break;
  }
  return run_list(ctx);
}

}  // namespace nuvra::aux_bins::cli
