// The AI connection check.
#include "commands/config/ai_connection_test_run.h"

#include <chrono>

#include <boost/json/object.hpp>

#include "commands/config/app_config.h"
#include "commands/config/model_routing.h"
#include "tool_launch/openclaw.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::config {
namespace {

namespace bj = boost::json;

// Colour and cursor sequences ("ESC [ ... letter") dropped.
std::string without_terminal_sequences(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An ESC that ends the text, or is not followed by '[', falls through and is kept as an
    // ordinary byte.
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // Stops on the sequence's final byte, '@' to '~': in "\x1b[31mOK" j runs from 2 to the 'm'
      // at 4, and the loop's ++i goes on at 'O'. Without a final byte the rest of the text is
      // dropped.
      std::size_t j = i + 2;
      while (j < text.size() && !(text[j] >= '@' && text[j] <= '~')) ++j;
      i = j;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// Sequences go first, so a colour code inside the word cannot hide a warning line. Lines without
// the word are joined again by '\n'; empty lines before the first kept text vanish, a trailing
// newline stays.
std::string cleaned_output(std::string_view text) {
  const std::string plain = without_terminal_sequences(text);
  std::string out;
  std::size_t at = 0;
  // `<=` takes in the empty line after a final '\n'. For "OK" `at` goes from 0 to 3 and the loop
  // ends after one line.
  while (at <= plain.size()) {
    std::size_t end = plain.find('\n', at);
    if (end == std::string::npos) end = plain.size();
    const std::string_view line(plain.data() + at, end - at);
    if (line.find("ExperimentalWarning") == std::string_view::npos) {
      if (!out.empty()) out.push_back('\n');
      out.append(line);
    }
    at = end + 1;
  }
  return out;
}

// The fallback names are set first, so a failed load, an unset primary model or an unknown
// provider leaves them in the report and the test still runs.
void primary_model(AiConnectionTestReport& report) {
  report.provider = "agent-runtime";
  report.model = "agent";
  auto document = load_app_config(false);
  if (!document) return;
  const std::optional<std::string> primary = read_primary_model(*document);
  if (!primary) {
    NUVRA_LOG_INFO(kAiConfigLogTarget, "[AI测试] 当前未设置主模型");
    return;
  }
  boost::system::error_code ec;
  const bj::value* providers = document->find_pointer("/models/providers", ec);
  // A provider name may hold slashes itself: for "a/b/m" the loop tries "a", then "a/b". The
  // shortest prefix that is a configured provider wins, and what follows its slash is the model.
  for (std::size_t slash = primary->find('/'); slash != std::string::npos;
       slash = primary->find('/', slash + 1)) {
    const std::string provider = primary->substr(0, slash);
    if (providers != nullptr && providers->is_object() &&
        providers->get_object().contains(provider)) {
      report.provider = provider;
      report.model = primary->substr(slash + 1);
      return;
    }
  }
}

}  // namespace

AiConnectionTestReport run_ai_connection_test() {
  NUVRA_LOG_INFO(kAiConfigLogTarget, "[AI测试] 开始测试 AI 连接...");
  AiConnectionTestReport report;
  primary_model(report);
  // Started after the configuration load, so the latency is the command's alone. It is stored
  // before the output is judged, so a failed run reports it too.
  const auto started = std::chrono::steady_clock::now();
  NUVRA_LOG_INFO(kAiConfigLogTarget,
                 "[AI测试] 执行: openclaw agent --local --to +1234567890 --message 回复 OK");
  auto output = tool_launch::run_openclaw_command(
      {"agent", "--local", "--to", "+1234567890", "--message", "回复 OK"}, std::chrono::minutes(3));
  report.latency_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started)
                                     .count());
  NUVRA_LOG_INFO(kAiConfigLogTarget, "[AI测试] 命令执行完成, 耗时: {}ms", *report.latency_ms);
  // A run that failed (not started, not found, or ended with a non-zero code) is a failed test
  // with the runner's words, whatever they say.
  if (!output) {
    report.error = output.error().text();
    return report;
  }
  NUVRA_LOG_DEBUG(kAiConfigLogTarget, "[AI测试] 原始输出: {}", *output);
  const std::string& text = *output;
  const std::string cleaned = cleaned_output(text);
  // Judged on the cleaned text, so "error" in a dropped warning line does not count. Only the word
  // needs lower case; the codes are digits.
  if (ascii_lowercase(cleaned).find("error") != std::string::npos ||
      cleaned.find("401") != std::string::npos || cleaned.find("403") != std::string::npos) {
    NUVRA_LOG_WARN(kAiConfigLogTarget, "[AI测试] ✗ AI 连接测试失败: {}", cleaned);
    report.error = cleaned;
    return report;
  }
  NUVRA_LOG_INFO(kAiConfigLogTarget, "[AI测试] ✓ AI 连接测试成功");
  report.success = true;
  report.response = cleaned;
  return report;
}

}  // namespace nuvra::commands::config
