/*
 * Turns what the user typed into one HTML page of a public website. The address is normalized
 * first, the screened request then follows redirects under the rules built here, and its answer
 * passes checks of status, type and size before the body is decoded.
 */
#include "domain/image_materials/website_page.h"

#include "domain/image_materials/material_profile.h"
#include "utils/text.h"

namespace nuvra::domain::image_materials {
namespace {

constexpr std::size_t kPageLimit = 1'000'000;
constexpr std::string_view kReadFailed = "Could not read the website: ";
constexpr std::string_view kTooLarge = "The website page is too large to import";

}  // namespace

Result<FetchedWebsitePage> fetch_public_website_page(std::string_view typed) {
  NUVRA_TRY_LET(std::string url, normalize_public_https_website(typed));
  const ScreenedGetRules rules{
      "text/html,application/xhtml+xml", std::string(kReadFailed),
      "The website redirect is invalid", "The website redirected too many times",
      // A redirect to plain HTTP, to credentials or to another port is no public website.
      [](const std::string& next) { return normalize_public_https_website(next); }};
  NUVRA_TRY_LET(ScreenedAnswer answer, screened_website_get(std::move(url), rules));
  auto& exchange = *answer.exchange;
  const long status = exchange.status();
  if (status < 200 || status > 299) return fail("Could not read the website (HTTP {})", status);
  // A missing Content-Type is accepted. The prefix test lets parameters such as a charset follow,
  // and it is case-sensitive.
  if (auto type = exchange.header("content-type");
      type && !type->starts_with("text/html") && !type->starts_with("application/xhtml+xml")) {
    return fail("The website did not return an HTML page");
  }
  if (declares_body_over(exchange, kPageLimit)) return fail(std::string(kTooLarge));
  // Counts the bytes that really arrive, since an answer need not declare its length.
  NUVRA_TRY_LET(std::string body, read_capped_body(exchange, kPageLimit, kReadFailed, kTooLarge));
  return FetchedWebsitePage{std::move(answer.url), utf8_lossy(body), std::move(answer.client)};
}

}  // namespace nuvra::domain::image_materials
