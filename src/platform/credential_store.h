// Generic credentials of the Windows Credential Manager, as the stand-in keeps them: one file
// per entry under <standin>/credential-store/ (folder 0700, files 0600), named by the SHA-256
// of the entry's target name, the blob kept as the raw UTF-16LE bytes Windows would hold.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::platform {

// The secret text of the entry "account.service", nothing when there is none. Unavailable
// (an error) while NUVRA_DOGFOOD_DISABLE_KEYCHAIN is "1", without touching the store.
Result<std::optional<std::string>> read_generic_credential(std::string_view service,
                                                           std::string_view account);
// Creates or replaces the entry (type generic, persist enterprise) through a temporary file.
Status write_generic_credential(std::string_view service, std::string_view account,
                                std::string_view secret);
// A missing entry counts as deleted.
Status delete_generic_credential(std::string_view service, std::string_view account);

}  // namespace nuvra::platform
