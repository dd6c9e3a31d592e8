// A fetched HTML page as plain text, with its title, meta tags and canonical link. Pure; none
// means not found.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nuvra::domain::nuvra_search {

// Only &amp; &quot; &#39; &#x27; &lt; &gt; &nbsp;, in that order ("&amp;lt;" ends as "<").
std::string decode_html_entities(std::string_view text);
// Scripts, styles and noscript blocks dropped, tags turned into spaces, entities decoded,
// white space collapsed.
std::string html_to_text(std::string_view html);
std::optional<std::string> html_title(std::string_view html);
// The content of the first <meta> whose `attribute` equals `wanted` ignoring ASCII case.
std::optional<std::string> html_meta_content(std::string_view html, std::string_view attribute,
                                             std::string_view wanted);
// The href of the first <link> whose rel is exactly "canonical".
std::optional<std::string> html_canonical_url(std::string_view html);

}  // namespace nuvra::domain::nuvra_search
