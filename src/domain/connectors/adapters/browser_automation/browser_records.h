// The record every browser provider reports one run with, and its JSON form: written by the
// route, read back from the headless runner's standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/workflow/neighbour_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::connectors::adapters::browser_automation {

struct BrowserSessionOptions {
  std::string provider_id;
  std::string profile_mode;
  bool visible = false;
  bool persistent_profile = false;
  bool allow_downloads = false;
  friend bool operator==(const BrowserSessionOptions&, const BrowserSessionOptions&) = default;
};
NUVRA_RECORD(BrowserSessionOptions, "BrowserSessionOptions", field("providerId", &T::provider_id),
             field("profileMode", &T::profile_mode), field("visible", &T::visible),
             field("persistentProfile", &T::persistent_profile),
             field("allowDownloads", &T::allow_downloads))

struct BrowserObservedElement {
  std::string element_ref;
  std::string role;
  std::string name;
  bool stable = false;
  friend bool operator==(const BrowserObservedElement&, const BrowserObservedElement&) = default;
};
NUVRA_RECORD(BrowserObservedElement, "BrowserObservedElement", field("elementRef", &T::element_ref),
             field("role", &T::role), field("name", &T::name), field("stable", &T::stable))

struct BrowserObservation {
  std::string url;
  std::string title;
  std::string status;
  std::string summary;
  std::vector<BrowserObservedElement> elements;
  // The page-content window, present only when the provider read the page's text.
  std::optional<std::string> content;
  std::optional<std::uint64_t> content_offset;
  std::optional<std::uint64_t> content_length;
  std::optional<std::uint64_t> content_total_chars;
  std::optional<bool> content_truncated;
  std::optional<std::uint64_t> next_offset;
  friend bool operator==(const BrowserObservation&, const BrowserObservation&) = default;
};
NUVRA_RECORD(BrowserObservation, "BrowserObservation", field("url", &T::url),
             field("title", &T::title), field("status", &T::status), field("summary", &T::summary),
             field("elements", &T::elements),
             field("content", &T::content).defaulted().omit_if_none(),
             field("contentOffset", &T::content_offset).defaulted().omit_if_none(),
             field("contentLength", &T::content_length).defaulted().omit_if_none(),
             field("contentTotalChars", &T::content_total_chars).defaulted().omit_if_none(),
             field("contentTruncated", &T::content_truncated).defaulted().omit_if_none(),
             field("nextOffset", &T::next_offset).defaulted().omit_if_none())

// Each key may be missing from an object, but the array form holds all three.
// A step, its target and its verification are the workflow's records.
using ::nuvra::domain::workflow::BrowserStep;
using ::nuvra::domain::workflow::BrowserStepVerification;
using ::nuvra::domain::workflow::BrowserTarget;

// Describes an artifact; never carries its bytes.
struct BrowserArtifactPlaceholder {
  std::string artifact_id;
  std::string artifact_kind;
  std::string status;
  std::string title;
  std::string note;
  friend bool operator==(const BrowserArtifactPlaceholder&,
                         const BrowserArtifactPlaceholder&) = default;
};
NUVRA_RECORD(BrowserArtifactPlaceholder, "BrowserArtifactPlaceholder",
             field("artifactId", &T::artifact_id), field("artifactKind", &T::artifact_kind),
             field("status", &T::status), field("title", &T::title), field("note", &T::note))

struct BrowserRunOutput {
  std::string capability_id;
  std::string provider_id;
  std::string status;
  std::string message;
  BrowserSessionOptions session;
  std::optional<std::string> requested_url;
  std::optional<BrowserObservation> observation;
  std::optional<BrowserArtifactPlaceholder> artifact;
  std::vector<BrowserStep> steps;
  boost::json::value detail_json;
  friend bool operator==(const BrowserRunOutput&, const BrowserRunOutput&) = default;
};
// Seven keys are required (the detail may be null, not missing); the array form holds all ten.
NUVRA_RECORD(BrowserRunOutput, "BrowserRunOutput", field("capabilityId", &T::capability_id),
             field("providerId", &T::provider_id), field("status", &T::status),
             field("message", &T::message), field("session", &T::session),
             field("requestedUrl", &T::requested_url), field("observation", &T::observation),
             field("artifact", &T::artifact), field("steps", &T::steps),
             field("detailJson", &T::detail_json))

// The JSON object of a run, members in declaration order.
Result<boost::json::value> browser_step_record_fields(const BrowserRunOutput& output);
// Reads the same form; members the record does not have are ignored.
Result<BrowserRunOutput> parse_browser_run_output(const boost::json::value& value);
Result<BrowserRunOutput> parse_browser_run_output_text(std::string_view text);

}  // namespace nuvra::domain::connectors::adapters::browser_automation
