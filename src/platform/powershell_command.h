// PowerShell is not on this machine. A host shell command reaches it as
// `powershell.exe ... -EncodedCommand <Base64 of UTF-16LE>`; the stand-in decodes the text and
// runs it with `/bin/bash -c` instead, after dropping the console-encoding line the host shell
// puts first. PowerShell syntax therefore does not work here; portable commands do.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::platform {

struct ProgramInvocation {
  std::string program;
  std::vector<std::string> args;
};

// The bash form of an -EncodedCommand start of powershell(.exe); none for anything else (also
// for an encoded text that is not Base64 of UTF-16LE).
std::optional<ProgramInvocation> powershell_encoded_command_standin(
    std::string_view program, const std::vector<std::string>& args);

}  // namespace nuvra::platform
