#include "platform/powershell_command.h"

#include <filesystem>

#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::platform {

namespace {

constexpr std::string_view kConsoleEncodingLine =
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8\n";

bool is_powershell(std::string_view program) {
  const std::string name = std::filesystem::path(program).filename().string();
  return name == "powershell.exe" || name == "powershell" || name == "pwsh" || name == "pwsh.exe";
}

}  // namespace

std::optional<ProgramInvocation> powershell_encoded_command_standin(
    std::string_view program, const std::vector<std::string>& args) {
  if (!is_powershell(program)) return std::nullopt;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-EncodedCommand") continue;
    auto bytes = base64_decode(args[i + 1]);
    if (!bytes || bytes->size() % 2 != 0) return std::nullopt;
    std::u16string units(bytes->size() / 2, u'\0');
    for (std::size_t k = 0; k < units.size(); ++k)
      units[k] = static_cast<char16_t>(static_cast<unsigned char>((*bytes)[2 * k]) |
                                       (static_cast<unsigned char>((*bytes)[2 * k + 1]) << 8));
    auto text = utf16_to_utf8(units);
    if (!text) return std::nullopt;
    std::string_view script = *text;
    if (script.starts_with(kConsoleEncodingLine)) script.remove_prefix(kConsoleEncodingLine.size());
    return ProgramInvocation{"/bin/bash", {"-c", std::string(script)}};
  }
  return std::nullopt;
}

}  // namespace nuvra::platform
