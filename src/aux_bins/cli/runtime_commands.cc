// The runtime family: grammar, the warm-acceptance report, text output and exit codes.
#include "aux_bins/cli/runtime_commands.h"

#include <unistd.h>

#include <algorithm>
#include <ostream>

#include <fmt/core.h>
#include <CLI/CLI.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "aux_bins/cli/headless_readout.h"
#include "aux_bins/cli/skills_projection.h"
#include "aux_bins/cli/version_command.h"
#include "commands/config/runtime_model_env.h"
#include "runtime/desktop_observation/desktop_observation.h"
#include "runtime/nuvra_runtime/doctor_report.h"
#include "runtime/nuvra_runtime/model_env.h"
#include "runtime/nuvra_runtime/prompt_dispatch.h"
#include "runtime/nuvra_runtime/text_model_turn.h"
#include "runtime/nuvra_runtime/worker_loop.h"
#include "utils/blocking.h"
#include "utils/redaction.h"
#include "utils/text.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"
#include "wiring/model_journal_store.h"
#include "wiring/model_route_plan.h"

namespace nuvra::aux_bins::cli {
namespace {

namespace bj = boost::json;
namespace rt = runtime::nuvra_runtime;

constexpr std::string_view kRuntimeFooter =
    "Examples:\n  nuvra runtime doctor --json\n  nuvra runtime serve --protocol acp --stdio --mode "
    "model\n\nUse nuvra status for host process observation. runtime doctor reports "
    "configuration in this CLI process; it does not probe the desktop supervisor or call a "
    "model.";

int run_doctor(const OutputContext& ctx) {
  // The configuration's route is read with its stored health, in app.db.
  (void)wiring::register_all_app_migrations();
  wiring::install_ai_config_model_env();
  const bj::value report = rt::build_runtime_doctor_report(
      rt::process_env_lookup(), runtime::desktop_observation::read_desktop_observation());
  // JSON output carries the full report; the text form below picks out only the model's status.
  if (ctx.json) return emit_command_result(ctx, "Nuvra Runtime", report);
  std::ostream& out = *ctx.out;
  print_section_title(out, "Nuvra Runtime", ctx.color);
  print_key_value(out, "version", kCliVersion, ctx.color);
  print_key_value(out, "transport", "ACP stdio", ctx.color);
  // The status is looked up step by step: a missing textModel, one that is not an object, or a
  // status that is not a string all end as "unknown" instead of failing the command.
  const bj::value* text_model = report.as_object().if_contains("textModel");
  const bj::value* status = text_model != nullptr && text_model->is_object()
                                ? text_model->as_object().if_contains("status")
                                : nullptr;
  const std::string configured =
      status != nullptr && status->is_string() ? std::string(status->as_string()) : "unknown";
  print_key_value(out, "model configuration", configured, ctx.color);
  out << "  CLI process configuration only; no live model or desktop supervisor probe.\n"
      << std::flush;
  return 0;
}

int run_canonical_events(const RuntimeArgs& args, const OutputContext& ctx) {
  // Every program registers the whole migration list before it touches app.db; this read
  // opens the file read-only without migrating, so a clash only matters to later opens.
  (void)wiring::register_all_app_migrations();
  // The lambda captures args by reference, which holds because the call waits for its result
  // before this function goes on.
  Result<bj::object> page = run_blocking_wait("read_headless_run_events", [&] {
    return read_headless_run_events(args.session_id, args.turn_id, args.run_id, args.cursor,
                                    args.limit);
  });
  // Rewraps the page as a general JSON value and carries an error over unchanged, so
  // emit_command_result can deal with both outcomes and choose the exit code.
  Result<bj::value> result =
      page ? Result<bj::value>(bj::value(std::move(*page))) : Result<bj::value>(fail(page.error()));
  return emit_command_result(ctx, "Nuvra Runtime canonical events", result);
}

// Tells three cases apart: loading failed (error), loading worked but gave no environment
// (missing), or there is one (projected). Only variable names are copied out: a map with A and B
// gives envKeyCount 2 and envKeys ["A","B"], without their values.
bj::object provider_projection() {
  auto env = rt::load_runtime_worker_model_env();
  bj::object out;
  if (!env) {
    out["status"] = "error";
    out["error"] = sanitize_projection_error(env.error().text());
  } else if (*env) {
    bj::array keys;
    for (const auto& [name, value] : **env) keys.emplace_back(name);  // std::map: sorted
    out["status"] = "projected";
    out["envKeyCount"] = (*env)->size();
    out["envKeys"] = std::move(keys);
  } else {
    // Keeps the count and the list, as zero and empty, so a reader finds the same keys as in the
    // projected case.
    out["status"] = "missing";
    out["envKeyCount"] = 0;
    out["envKeys"] = bj::array();
  }
  out["valuesIncluded"] = false;
  return out;
}

bj::object skill_projection(std::string_view session_key) {
  auto projected = project_session_skills("nuvra_runtime", session_key);
  bj::object out;
  if (projected) {
    out["status"] = "projected";
    out["source"] = projected->source;
    out["sessionKey"] = projected->session_key;
    out["skillCount"] = projected->skill_count;
    // Says only whether a path exists. An empty or blank path counts as absent, and the path
    // itself stays out of the report.
    out["manifestPathPresent"] = !is_blank(projected->manifest_path);
  } else {
    out["status"] = "error";
    out["error"] = sanitize_projection_error(projected.error().text());
  }
  out["mode"] = "manifest_only";
  out["pathsIncluded"] = false;
  return out;
}

int run_warm_acceptance(const RuntimeArgs& args, const OutputContext& ctx) {
  (void)wiring::register_all_app_migrations();
  wiring::install_ai_config_model_env();
  // A key made only of spaces trims to empty and is handled like a missing one: a key ending in
  // the current milliseconds is made up for this run.
  std::string key = args.session_key ? std::string(trim(*args.session_key)) : std::string();
  if (key.empty()) key = fmt::format("warm-acceptance-{}", now_epoch_millis());
  bj::object report;
  report["kind"] = "nuvra_runtime_warm_acceptance";
  report["schemaVersion"] = 1;
  report["generatedAt"] = now_rfc3339();
  // The two projections report failure inside their own section, as status "error", so one failing
  // does not keep the rest of the report from being built. The supervisor snapshot is taken after
  // both.
  report["providerProjection"] = provider_projection();
  report["skillManifestProjection"] = skill_projection(key);
  report["nuvraRuntimeSupervisor"] = rt::runtime_supervisor_warm_snapshot();
  report["redaction"] =
      "Provider values, provider tokens, raw prompts, skill file contents, and connector outputs "
      "are not included.";
  if (ctx.json) return emit_command_result(ctx, "", bj::value(std::move(report)));
  *ctx.out << "Nuvra Runtime warm acceptance trigger completed.\n" << std::flush;
  return 0;
}

int run_serve(const RuntimeArgs& args, const OutputContext& ctx) {
  // The parser accepts serve without --stdio, so the missing transport is caught here, before
  // migrations or stores are touched, with an error that names the full command.
  if (!args.stdio) {
    return report_cli_error(ctx, "unsupported_runtime_transport",
                            "nuvra runtime serve currently supports only --protocol acp --stdio",
                            "Nuvra Runtime serves ACP over stdin/stdout and is governed by Nuvra "
                            "Runtime Layer.",
                            "nuvra runtime serve --protocol acp --stdio");
  }
  rt::FdLineSink stdout_sink(STDOUT_FILENO);
  // Journaled model requests write to app.db, which needs the whole migration list first.
  (void)wiring::register_all_app_migrations();
  wiring::install_chat_store_model_journal();
  wiring::install_ai_config_model_env();
  // Each prompt reads the configuration's plan, so its fallbacks answer when a route fails.
  auto backends = rt::text_model_backends(
      {.env = rt::process_env_lookup(), .route_plan = &commands::config::current_model_route_plan});
  rt::ServeOptions options;
  // The parser admits only echo, fixture and model, so the last branch stands for echo.
  options.mode = args.mode == "model"     ? rt::ServeMode::kModel
                 : args.mode == "fixture" ? rt::ServeMode::kFixture
                                          : rt::ServeMode::kEcho;
  options.fixture = args.fixture;
  options.input_fd = STDIN_FILENO;
  options.output = &stdout_sink;
  // The options hold plain pointers to backends and stdout_sink. Both are locals of this function
  // and must live until serve_runtime returns.
  options.backends = backends.get();
  std::ostream* err = ctx.err;
  // Diagnostics go to the error stream because stdout carries the ACP messages, and stray text
  // there would break the protocol.
  options.diagnostics = [err](std::string_view text) { *err << text << std::flush; };
  return rt::serve_runtime(options);
}

}  // namespace

// Splits the text into words, redacts them, joins them with single spaces, then masks two field
// names. Runs of white space therefore shrink to one space, and leading or trailing space
// disappears.
std::string sanitize_projection_error(std::string_view text) {
  // Words are split at Unicode white space.
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    // next_utf8_scalar moves i past a whole character. Keeping the start lets all its bytes be
    // appended together, for example two bytes when i goes from 4 to 6.
    const std::size_t start = i;
    if (is_unicode_white_space(next_utf8_scalar(text, i))) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has no specified content, so it is cleared before the next word is
      // collected.
      word.clear();
    } else {
      word.append(text.substr(start, i - start));
    }
  }
  // Text that does not end in white space leaves its last word pending, and it is added here.
  if (!word.empty()) words.push_back(std::move(word));
  std::string joined;
  for (const std::string& word : redact_key_words(std::move(words))) {
    if (!joined.empty()) joined.push_back(' ');
    joined += word;
  }
  for (std::string_view field : {"rawPrompt", "raw_prompt"}) {
    // Searches again from the beginning after each replacement. This ends because
    // "[redacted-field]" contains neither of the two names.
    for (std::size_t at; (at = joined.find(field)) != std::string::npos;) {
      joined.replace(at, field.size(), "[redacted-field]");
    }
  }
  return joined;
}

// Binds the options to args, which must outlive the parse. capture_default_str() reads the current
// field values for the help text, so args has to hold its defaults before this call. The returned
// command is the one read_runtime_subcommand() expects.
CLI::App* add_runtime_command(CLI::App& root, RuntimeArgs& args) {
  CLI::App* runtime =
      root.add_subcommand("runtime", "Diagnose or serve the first-party Nuvra Runtime over ACP");
  runtime->footer(std::string(kRuntimeFooter));
  runtime->add_subcommand("doctor", "Report Nuvra Runtime backend readiness");

  CLI::App* events = runtime->add_subcommand(
      "canonical-events", "Read persisted canonical events for an existing headless run");
  events->add_option("--session-id", args.session_id)->required()->type_name("SESSION_ID");
  events->add_option("--turn-id", args.turn_id)->required()->type_name("TURN_ID");
  events->add_option("--run-id", args.run_id)->required()->type_name("RUN_ID");
  // The upper bound is the largest signed 64-bit value, so an accepted cursor also fits a signed
  // offset.
  events->add_option("--cursor", args.cursor, "Event offset to resume reading from")
      ->type_name("CURSOR")
      ->check(CLI::Range(std::uint64_t{0}, std::uint64_t{9223372036854775807ULL}))
      ->capture_default_str();
  events->add_option("--limit", args.limit, "Maximum events to read (1–64)")
      ->type_name("LIMIT")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{64}))
      ->capture_default_str();

  CLI::App* warm = runtime->add_subcommand(
      "warm-acceptance",
      "Trigger provider and skill-manifest projection for warm runtime acceptance");
  warm->add_option("--session-key", args.session_key,
                   "Session key used for the Nuvra Runtime skill manifest projection")
      ->type_name("SESSION_KEY");

  CLI::App* serve = runtime->add_subcommand("serve", "Serve Nuvra Runtime over a machine protocol");
  serve->add_option("--protocol", args.protocol, "Runtime protocol")
      ->type_name("PROTOCOL")
      ->check(CLI::IsMember({"acp"}))
      ->capture_default_str();
  serve->add_flag("--stdio", args.stdio, "Use stdin/stdout transport");
  serve->add_option("--mode", args.mode, "Runtime serve mode")
      ->type_name("MODE")
      ->check(CLI::IsMember({"echo", "fixture", "model"}))
      ->capture_default_str();
  // The allowed names come from the runtime's own scenario list, so a scenario added there is
  // accepted here without a change.
  serve->add_option("--fixture", args.fixture, "Fixture scenario used when --mode fixture")
      ->type_name("FIXTURE")
      ->check(CLI::IsMember(std::vector<std::string>(rt::kRuntimeFixtureScenarios.begin(),
                                                     rt::kRuntimeFixtureScenarios.end())))
      ->capture_default_str();

  runtime->require_subcommand(1);
  return runtime;
}

void read_runtime_subcommand(const CLI::App& runtime, RuntimeArgs& args) {
  const auto chosen = runtime.get_subcommands();
  // With no subcommand parsed the name is empty and falls through to kDoctor, the read-only
  // report.
  const std::string name = chosen.empty() ? std::string() : chosen.front()->get_name();
  args.sub = name == "canonical-events"  ? RuntimeArgs::Sub::kCanonicalEvents
             : name == "warm-acceptance" ? RuntimeArgs::Sub::kWarmAcceptance
             : name == "serve"           ? RuntimeArgs::Sub::kServe
                                         : RuntimeArgs::Sub::kDoctor;
}

int run_runtime_command(const RuntimeArgs& args, const OutputContext& ctx) {
  switch (args.sub) {
    case RuntimeArgs::Sub::kDoctor:
      return run_doctor(ctx);
    case RuntimeArgs::Sub::kCanonicalEvents:
      return run_canonical_events(args, ctx);
    case RuntimeArgs::Sub::kWarmAcceptance:
      return run_warm_acceptance(args, ctx);
    case RuntimeArgs::Sub::kServe:
      return run_serve(args, ctx);
  }
  // Reached only if sub holds a value outside the four cases. Having no default label lets the
  // compiler warn when a new enumerator is left unhandled.
  return 1;
}

}  // namespace nuvra::aux_bins::cli
