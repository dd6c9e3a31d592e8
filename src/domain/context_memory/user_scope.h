// The user memory scope: "user:account:" + SHA-256 of the verified cloud account's id, else
// "user:local:" + the local workspace's user id.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::domain::context_memory {

struct UserMemoryScope {
  std::string scope;
  bool local = false;
  friend bool operator==(const UserMemoryScope&, const UserMemoryScope&) = default;
};

// The trimmed account id, else the trimmed user id, when verified and one is not blank; else
// the local user (whose lookup error is returned). The raw account id never appears in it.
Result<UserMemoryScope> user_memory_scope_of(
    bool verified, std::string_view account_id, std::string_view user_id,
    const std::function<Result<std::string>()>& local_user);

}  // namespace nuvra::domain::context_memory
