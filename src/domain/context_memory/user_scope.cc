// The user memory scope.
#include "domain/context_memory/user_scope.h"

#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::domain::context_memory {

// Tries the verified ids first and calls local_user only when they give nothing, so the local
// lookup and its possible error do not touch a verified account.
Result<UserMemoryScope> user_memory_scope_of(
    bool verified, std::string_view account_id, std::string_view user_id,
    const std::function<Result<std::string>()>& local_user) {
  if (verified) {
    std::string_view id = trim(account_id);
    if (id.empty()) id = trim(user_id);
    if (!id.empty()) return UserMemoryScope{"user:account:" + sha256_hex_of_bytes(id), false};
  }
  // Calling an empty std::function would throw, so it becomes an ordinary error.
  if (!local_user) return fail("local default user is unavailable");
  NUVRA_TRY_LET(std::string local, local_user());
  return UserMemoryScope{"user:local:" + local, true};
}

}  // namespace nuvra::domain::context_memory
