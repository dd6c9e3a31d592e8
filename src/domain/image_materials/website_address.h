// A website address, typed or found on a page, put in the form a browser would read it before
// the strict URL parser sees it: the fragment dropped, backslashes before the query read as
// slashes, an international host name in its ASCII form and the other characters of the path and
// query percent-encoded; and the dot segments of a path resolved.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nuvra::domain::image_materials {

// An absolute address or one relative to a page, ready for the strict parser; none when its
// host is no valid domain name.
std::optional<std::string> prepare_url_text(std::string_view text);

// "." and ".." segments resolved ("/a/./b/../c" is "/a/c").
std::string remove_dot_segments(std::string_view path);

}  // namespace nuvra::domain::image_materials
