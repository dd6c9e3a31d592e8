// Four tests that walk a list and stop at the first entry that matches; they only read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace nuvra::domain::media_records {

// Whether a model's capability texts name a text model: an entry holding "chat", "text",
// "code", "agent" or "completion" with its ASCII letters lowered.
bool capabilities_mention_text_model(const std::vector<std::string>& capabilities);

// Whether an entry is an object with `kind` and `targetRef` equal to the given texts and
// `source` "agent_assignment".
bool has_agent_assignment_entry(const std::vector<boost::json::value>& entries,
                                std::string_view kind, std::string_view target_ref);

// The first board node whose `id` equals the edge's `source`, of `type` "reference", whose
// `data.kind` is "image" and whose `data.previsSource` equals `previs_source` (a missing member
// counting as null each time).
std::optional<boost::json::value> find_previs_reference_image_node(
    const std::vector<boost::json::value>& nodes, const boost::json::value& edge,
    const boost::json::value& previs_source);

// Whether a capability run's document has `nodeId` equal to `node_id` and holds a
// `workflowMediaArtifact` member, null included.
bool has_workflow_media_artifact(const std::vector<boost::json::value>& run_documents,
                                 std::string_view node_id);

// JSON equality: numbers equal only within one kind (non-negative integer, negative integer,
// floating point), so 1 differs from 1.0 and NaN equals nothing; objects in any key order.
bool json_values_equal(const boost::json::value& a, const boost::json::value& b);

}  // namespace nuvra::domain::media_records
