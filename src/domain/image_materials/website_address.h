// A typed website address put in the form a browser would read it before the strict URL parser
// sees it: the fragment dropped, backslashes before the query read as slashes, an
// international host name in its ASCII form and the other characters of the path and query
// percent-encoded; and the dot segments of a path resolved.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nuvra::domain::image_materials {

// `text` holds "://". None when its host is no valid domain name.
std::optional<std::string> prepare_typed_website(std::string_view text);

// "." and ".." segments resolved ("/a/./b/../c" is "/a/c").
std::string remove_dot_segments(std::string_view path);

}  // namespace nuvra::domain::image_materials
