#include "commands/code_mode/file_manager_reveal.h"

#include "domain/shared_helpers/local_paths.h"

namespace nuvra::commands::code_mode {

Status reveal_path_in_file_manager(const std::filesystem::path& path) {
  return domain::shared_helpers::open_path_with_default_app(path);
}

}  // namespace nuvra::commands::code_mode
