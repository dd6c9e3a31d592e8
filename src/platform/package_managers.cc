#include "platform/package_managers.h"

#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "platform/standin_root.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace nuvra::platform {

namespace fs = std::filesystem;

fs::path package_managers_dir() { return standin_root() / "package-managers"; }

ToolOutput run_package_manager_standin(std::string_view program,
                                       const std::vector<std::string>& args) {
  static std::mutex m;
  std::lock_guard lock(m);
  const fs::path dir = package_managers_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  boost::json::array list;
  for (const std::string& a : args) list.emplace_back(a);
  const boost::json::object line{
      {"time", now_rfc3339()}, {"program", std::string(program)}, {"args", std::move(list)}};
  {
    std::ofstream out(dir / "requests.jsonl", std::ios::app | std::ios::binary);
    out << json::write(line) << '\n';
  }
  std::ifstream in(dir / (std::string(program) + ".json"), std::ios::binary);
  if (!in) {
    return ToolOutput{.exit_code = 9009,
                      .err = fmt::format("'{}' is not recognized as an internal or external "
                                         "command, operable program or batch file.\r\n",
                                         program)};
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  boost::system::error_code parse_ec;
  const boost::json::value answer = boost::json::parse(text, parse_ec);
  if (parse_ec || !answer.is_object()) {
    return ToolOutput{.exit_code = 1,
                      .err = fmt::format("{}: unreadable answer file\r\n", program)};
  }
  const auto& o = answer.as_object();
  ToolOutput output;
  if (const auto* code = o.if_contains("exitCode"); code && code->is_int64()) {
    output.exit_code = static_cast<int>(code->as_int64());
  }
  if (const auto* s = o.if_contains("stdout"); s && s->is_string()) output.out = s->as_string();
  if (const auto* s = o.if_contains("stderr"); s && s->is_string()) output.err = s->as_string();
  return output;
}

}  // namespace nuvra::platform
