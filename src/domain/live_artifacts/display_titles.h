// Display titles of listed records: a record whose artifact the person named shows that name;
// one whose own title is only a placeholder shows the display title stored for its artifact.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::storage {
class Connection;
class Statement;
}  // namespace nuvra::storage

namespace nuvra::domain::live_artifacts {

// Artifact id to title, for the rows the person gave (source 'user').
Result<std::map<std::string, std::string, std::less<>>> list_user_artifact_display_names(
    storage::Connection& c);

// The person's own name for an artifact: the id trimmed (1 to 512 bytes, else
// "invalid_artifact_name_request"), the title's white-space runs folded to single spaces; an
// empty title clears the person's name (never a model name) and answers none; more than 120
// characters is "artifact_name_too_long". A person's name replaces a model name.
Result<std::optional<std::string>> set_user_artifact_display_name(storage::Connection& c,
                                                                  std::string_view artifact_id,
                                                                  std::string_view title);
// The two command bodies, each on a connection of its own.
Result<std::map<std::string, std::string, std::less<>>> user_artifact_names();
Result<std::optional<std::string>> rename_artifact(std::string_view artifact_id,
                                                   std::string_view title);

// Blank; the id or the file name it ends in, either with or without a short extension; or a
// listed placeholder (generator defaults, fallbacks, system file stems, identifiers).
bool is_placeholder_title(std::string_view title, std::string_view artifact_id);

// Runs the prepared "SELECT title FROM artifact_display_names WHERE artifact_id=?1".
Result<std::optional<std::string>> query_artifact_display_title(storage::Statement& statement,
                                                                std::string_view artifact_id);

// One record's artifact and the title to replace in place.
struct TitledArtifact {
  std::string artifact_id;
  std::string* title = nullptr;
};
// One connection, one map of user titles and one statement for the whole list. On an error
// no title has been changed.
Status apply_artifact_display_titles(std::span<const TitledArtifact> records);

}  // namespace nuvra::domain::live_artifacts
