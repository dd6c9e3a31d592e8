// One HTML page of a public website, as the brand and product imports read it: the address
// the user typed made an HTTPS URL, every redirect hop screened again, at most 1,000,000 bytes.
#pragma once

#include <string>
#include <string_view>

#include "domain/image_materials/website_images.h"
#include "utils/error.h"

namespace nuvra::domain::image_materials {

struct FetchedWebsitePage {
  std::string url;   // of the last request, without fragment
  std::string html;  // decoded as UTF-8, invalid sequences replaced
  // The client of the last request, pinned to that host's screened addresses; the page's
  // same-origin stylesheets are read through it.
  WebsiteClient client;
};

// The page at the typed address; the errors are the sentences the user interface shows.
Result<FetchedWebsitePage> fetch_public_website_page(std::string_view typed);

}  // namespace nuvra::domain::image_materials
