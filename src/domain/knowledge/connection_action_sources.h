// Sources read through connection actions: web documents, drives, mail, Notion pages, channel
// history and every kind without a reader of its own. Running an action belongs to the
// connection runner; the program installs it, and without one every action is refused.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::knowledge {

struct KnowledgeSourceRequest;
struct LoadedKnowledgeSource;

// The fields of a connection action request the reader fills; the rest stay empty.
struct KnowledgeConnectionActionCall {
  std::string capability_id;
  std::optional<std::string> role_id;
  std::optional<std::string> project_id;
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
  std::vector<std::string> resource_refs;
  std::optional<std::string> target_instance_id;
  boost::json::value input_json;
};

// What the reader uses of an action's result.
struct KnowledgeConnectionActionOutcome {
  std::string route_id;
  std::string connector_id;
  std::string instance_id;
  std::optional<std::string> resource_id;
  boost::json::value output_json;
  boost::json::value detail_json;
};

using KnowledgeConnectionActionRunner =
    std::function<Result<KnowledgeConnectionActionOutcome>(const KnowledgeConnectionActionCall&)>;

// The runner every later read uses; an empty one takes it away again.
void install_knowledge_connection_action_runner(KnowledgeConnectionActionRunner runner);

std::vector<std::string_view> knowledge_action_ids_for_kind(std::string_view kind);

// The first key whose value is a string that is not blank, trimmed; absent for a non-object.
std::optional<std::string> first_json_text_field(const boost::json::value& value,
                                                 std::initializer_list<std::string_view> keys);

std::optional<std::string> knowledge_result_text(const boost::json::value& output);
std::optional<std::string> knowledge_result_url(const boost::json::value& output);
boost::json::value knowledge_output_shape(const boost::json::value& output);

// Tries the kind's actions in order; the first output with readable text is the document.
// When all fail, the error joins every failure with "; ".
Result<LoadedKnowledgeSource> read_connection_action_source(const KnowledgeSourceRequest& request,
                                                            const std::string& kind,
                                                            const std::string& locator);

}  // namespace nuvra::domain::knowledge
