// Test support: JSON from text, and video project documents with their revision filled in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/video_editor/project_store/project_store.h"
#include "utils/json_reader.h"

namespace nuvra::domain::video_editor::project_delivery_evidence::testing {

// A parse failure is recorded against the test along with the text, but does not stop it: the
// caller goes on with a null value.
inline boost::json::value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : boost::json::value();
}

// The document with a "revision" whose content hash matches it.
inline boost::json::value with_revision(boost::json::object document, const std::string& id,
                                        std::uint64_t sequence, boost::json::value parent) {
  // Drops a revision already present, so that a stale one cannot reach the hash.
  document.erase("revision");
  boost::json::value value(document);
  // The hash is taken before the new revision is attached, because the revision carries that hash.
  // If hashing fails, contentHash is left empty and no failure is raised here.
  auto hash = project_store::video_project_content_hash(value);
  value.as_object()["revision"] = boost::json::object{{"revisionId", id},
                                                      {"sequence", sequence},
                                                      {"contentHash", hash ? *hash : ""},
                                                      {"parentRevisionId", std::move(parent)}};
  return value;
}

// Returned without a revision and as an object, so a test can alter members before passing it to
// with_revision. The "projectId" member holds the video project's id, not the company project's.
// The timeline lasts 240 frames at 24 fps, which is 10 seconds.
inline boost::json::object base_document(const std::string& video_project_id = "vp-1") {
  namespace bj = boost::json;
  return bj::object{
      {"schemaVersion", project_store::kVideoProjectSchema},
      {"projectId", video_project_id},
      {"assets", bj::array{bj::object{{"id", "a1"}}, bj::object{{"id", "a2"}}}},
      {"timeline", bj::object{{"tracks", bj::array{bj::object{{"id", "t1"}}}},
                              {"title", "first"},
                              {"durationFrames", 240},
                              {"fps", 24},
                              {"width", 1280},
                              {"height", 720}}},
      {"provenance", bj::object{{"sourceRunId", "run-7"}}}};
}

}  // namespace nuvra::domain::video_editor::project_delivery_evidence::testing
