// Text forms the provider tool gate and its receipts check: digests, identifiers, and texts
// that carry or name a secret.
#pragma once

#include <string>
#include <string_view>

namespace nuvra::domain::plugins {

// A sha256 digest, or a label (1 to 64 of a-z 0-9 . _ -, starting with a letter or digit), ":"
// and a sha256 digest.
bool is_labelled_sha256_digest(std::string_view text);
// A C0 or C1 control character anywhere in the text.
bool has_control_character(std::string_view text);
// 1 to 256 bytes of ASCII letters, digits, "-", ".", "_", ":".
bool is_safe_identifier(std::string_view text);
// A safe identifier without "..".
bool is_safe_artifact_id(std::string_view text);
// The text, ASCII letters lower-cased, holds a credential-looking marker ("token=", "bearer " ...).
bool text_has_secret_marker(std::string_view text);
// The key form secret names are matched in: lower case, runs of other characters as one "_",
// ":" and "=" as one ":"; camel-case humps split by "_" when asked.
std::string normalise_secret_key(std::string_view text, bool split_camel_case);
bool key_names_secret(std::string_view normalised_key);
// Either normalisation of the text names a secret.
bool text_names_secret(std::string_view text);

}  // namespace nuvra::domain::plugins
