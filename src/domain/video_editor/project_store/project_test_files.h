// Test support: video project documents with their content hash filled in, and the timeline
// transactions and scripts that chain revisions together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "domain/video_editor/project_store/project_store.h"

namespace nuvra::domain::video_editor::project_store::testing {

// Builds in memory the JSON that project store tests work on: documents whose revision carries a
// computed content hash, transactions that link two documents, and scripts and bundles bound to a
// document. Revision ids follow from the sequence number alone, so a document at sequence 3 gets
// "rev-3" and the parent "rev-2" without the earlier document being at hand. The other builders
// copy revision data out of the values passed in, so the document is made first, then the script,
// then the bundle. Documents handed to them need a "revision" member, which one at sequence 0
// lacks.
inline std::string revision_name(std::uint64_t sequence) { return "rev-" + std::to_string(sequence); }

// A document at `sequence` (0: no "revision"), parented on the previous sequence's revision.
inline boost::json::value make_document(const std::string& video_project_id,
                                        std::uint64_t sequence, const std::string& title = "t") {
  // Title and sequence both sit in the timeline, so documents of one project that differ in either
  // also differ outside their "revision".
  boost::json::object doc{{"schemaVersion", kVideoProjectSchema},
                          {"projectId", video_project_id},
                          {"timeline", boost::json::object{{"title", title},
                                                           {"sequence", sequence}}}};
  if (sequence == 0) return doc;
  boost::json::value value(doc);
  // Hashed while the document has no "revision" yet, since that member is to hold the hash. A
  // failed hash does not stop the builder.
  auto hash = video_project_content_hash(value);
  boost::json::object revision{{"revisionId", revision_name(sequence)},
                               {"sequence", sequence},
                               {"contentHash", hash ? *hash : std::string()}};
  // Sequence 1 gets an explicit null parent, sequence 2 gets "rev-1".
  revision["parentRevisionId"] =
      sequence > 1 ? boost::json::value(revision_name(sequence - 1)) : boost::json::value(nullptr);
  value.as_object()["revision"] = revision;
  return value;
}

// at() throws when a member is absent, so a document made at sequence 0 cannot be passed here.
inline std::string hash_of(const boost::json::value& document) {
  return std::string(document.at("revision").at("contentHash").as_string());
}

// The transaction that made `committed` from `base` (none: the first revision).
inline boost::json::value make_transaction(const std::string& video_project_id,
                                           const std::string& id,
                                           const std::optional<boost::json::value>& base,
                                           const boost::json::value& committed,
                                           const std::string& command = "move-clip",
                                           const std::string& intent = "edit") {
  // The default intent and command make an ordinary edit, which finishing_base in script recovery
  // refuses. A step it can cross needs the intent "finishing_apply" and a command such as
  // "add-title".
  boost::json::object tx{{"schemaVersion", "nuvra.video.timeline_transaction.v1"},
                         {"projectId", video_project_id},
                         {"id", id},
                         {"intent", intent},
                         {"commands", boost::json::array{boost::json::object{{"type", command}}}},
                         {"committedRevision", committed.at("revision")}};
  // Without a base both members stay absent, and a walk back through the revisions ends at this
  // transaction.
  if (base) {
    tx["baseRevisionId"] = base->at("revision").at("revisionId");
    tx["baseContentHash"] = base->at("revision").at("contentHash");
  }
  return tx;
}

// A plain string will do as a segment, because validate_semantic_script asks of "segments" only
// that it be an array.
inline boost::json::value make_script_v1(const std::string& video_project_id,
                                         const boost::json::value& document) {
  return boost::json::object{
      {"schemaVersion", "nuvra.video.semantic_script.v1"},
      {"projectId", video_project_id},
      {"segments", boost::json::array{"intro"}},
      {"revision", boost::json::object{{"revisionId", document.at("revision").at("revisionId")},
                                       {"contentHash", document.at("revision").at("contentHash")}}}};
}

inline boost::json::value make_script_v2(const std::string& video_project_id,
                                         const boost::json::value& document) {
  boost::json::object script{{"schemaVersion", "nuvra.video.semantic_script.v2"},
                             {"projectId", video_project_id}};
  // The same ten lists that validate_semantic_script_v2 requires. Empty ones pass, a missing one
  // does not.
  for (const char* key : {"segments", "tokens", "roleCues", "anchors", "selections", "moments",
                          "trackSpecs", "assetIntents", "styleRefs", "runChoices"}) {
    script[key] = boost::json::array();
  }
  script["caption"] = boost::json::object{{"units", boost::json::array()},
                                          {"words", boost::json::array()},
                                          {"cueBreaks", boost::json::array()}};
  script["revision"] =
      boost::json::object{{"revisionId", document.at("revision").at("revisionId")},
                          {"contentHash", document.at("revision").at("contentHash")}};
  return script;
}

// The binding is taken from the script, so bundle and source agree on the revision.
// validate_semantic_source_bundle wants a v2 script inside; a v1 script gives
// video_semantic_source_bundle_source_not_v2.
inline boost::json::value make_bundle(const std::string& video_project_id,
                                      const boost::json::value& script) {
  return boost::json::object{{"schemaVersion", "nuvra.video.semantic_source_bundle.v1"},
                             {"videoProjectId", video_project_id},
                             {"revision", script.at("revision")},
                             {"semanticSource", script},
                             {"rvmlCompilationContext", boost::json::object{{"compiler", "t"}}}};
}

}  // namespace nuvra::domain::video_editor::project_store::testing
