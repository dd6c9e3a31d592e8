// Column readers of the connection records.
#include "domain/connectors/records/connection_records.h"

#include <algorithm>

#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::records {

// Turns stored column text into typed lists and results, judges operation envelopes and computes
// grant digests. The readers hand parse errors on to the caller, whereas the envelope check stops
// at the first broken rule and returns a bare false. That check leans on the small predicates in
// between, several of which share the marker search.
Result<std::vector<ConnectorSurfaceRef>> read_surfaces_column(std::string_view text) {
  return from_json_text<std::vector<ConnectorSurfaceRef>>(text);
}

Result<std::vector<ConnectorLink>> read_links_column(std::string_view text) {
  return from_json_text<std::vector<ConnectorLink>>(text);
}

Result<std::optional<ConnectionTestResult>> read_test_result_column(
    const std::optional<std::string>& text) {
  // Only an absent column means no result; an empty string is still given to the JSON reader.
  if (!text) return std::optional<ConnectionTestResult>();
  NUVRA_TRY_LET(ConnectionTestResult result, from_json_text<ConnectionTestResult>(*text));
  return std::optional<ConnectionTestResult>(std::move(result));
}

namespace {

// The limit counts bytes. A colon is allowed, so text such as "token:" can pass here, which is why
// the operation reference is searched for markers as well.
bool ref_chars(std::string_view text, std::size_t max) {
  if (text.empty() || text.size() > max) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_';
  });
}

bool valid_reference(std::string_view ref) {
  // Six is the length of "nuvra-", so the bare prefix is already long enough.
  return ref.size() >= 6 && ref.size() <= 512 &&
         (ref.starts_with("nuvra-") || ref.starts_with("connection-operation:")) &&
         !holds_secret_marker(ref);
}

bool safe_text(std::string_view text, std::size_t max) {
  return !is_blank(text) && text.size() <= max && !holds_secret_marker(text);
}

// Both words are compared exactly, case included; "failed" with "executed" is no pair.
bool valid_pair(std::string_view status, std::string_view effect) {
  if (status == "pending") return effect == "pending";
  if (status == "succeeded") return effect == "executed" || effect == "published";
  if (status == "failed") return effect == "blocked" || effect == "unknown";
  if (status == "cancelled") return effect == "cancelled";
  return false;
}

}  // namespace

bool holds_secret_marker(std::string_view text) {
  // The text is lowered once, so a marker added to the list must be in lower case or it can't
  // match.
  const std::string lower = ascii_lowercase(text);
  for (std::string_view marker : {"http://", "https://", "bearer ", "token=", "token:", "password",
                                  "credentialvalue", "providerbody", "providerheader"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

bool validate_connection_operation_envelope(const ConnectionCapabilityOperationEnvelope& e) {
  if (e.schema_version != 1 || !ref_chars(e.operation_ref, 512) ||
      holds_secret_marker(e.operation_ref))
    return false;
  if (!safe_text(e.output_summary, 1024)) return false;
  if (e.artifact_candidates.size() > 20 || e.provenance_refs.size() > 20) return false;
  if (e.output_ref && !valid_reference(*e.output_ref)) return false;
  for (const ConnectionCapabilityOperationArtifactCandidate& c : e.artifact_candidates) {
    if (!ref_chars(c.artifact_id, 256) || !ref_chars(c.kind, 256) || !safe_text(c.title, 256) ||
        (c.output_ref && !valid_reference(*c.output_ref)))
      return false;
  }
  // An empty list passes, so sources are optional.
  if (!std::all_of(e.provenance_refs.begin(), e.provenance_refs.end(), valid_reference))
    return false;
  // An absent code and an empty one both pass; "E_1" fails on its capital letter.
  if (e.error_code) {
    if (e.error_code->size() > 128 ||
        !std::all_of(e.error_code->begin(), e.error_code->end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        }))
      return false;
  }
  // An unknown status or effect forms no allowed pair.
  if (!valid_pair(e.status, e.effect_state)) return false;
  return !e.redaction.raw_provider_payload_included && !e.redaction.secrets_included &&
         !e.redaction.credential_values_included;
}

std::string connection_grant_digest(const ConnectionGrant& grant) {
  // Every field goes into the hash, so a change of `updated_at` alone gives another digest, as
  // does reordering the record's fields.
  return "sha256:" + sha256_hex_of_bytes(to_json_text(grant));
}

}  // namespace nuvra::domain::connectors::records
