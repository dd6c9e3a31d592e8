// The process-wide registry of admitted chat runs: which runs this process admitted, and
// which live owner token (a page instance) holds each one. Other names: is_run_admitted
// (is_chat_run_admitted), forget_admitted_run (forget_admitted_chat_run), run_admitted_elsewhere
// (is_chat_run_held_by_live_owner).
#pragma once

#include <optional>
#include <string_view>

namespace nuvra::domain::chat_store {

void admit_chat_run_in_registry(std::string_view run_id);
bool is_chat_run_admitted(std::string_view run_id);
void forget_admitted_chat_run(std::string_view run_id);

// Binds the run to an owner token and marks the token live.
void bind_chat_run_owner(std::string_view run_id, std::string_view owner_token);
// A replaced page instance stops being live, and is remembered as a reloaded page.
void retire_owner_token(std::string_view owner_token);
// True when the claimant is a page instance that has since been replaced (reloaded).
bool is_reloaded_page_claimant(std::string_view claimant);
// True when another token than `owner_token` holds the run and is still live.
bool is_chat_run_held_by_live_owner(std::string_view run_id,
                                    std::optional<std::string_view> owner_token);

}  // namespace nuvra::domain::chat_store
