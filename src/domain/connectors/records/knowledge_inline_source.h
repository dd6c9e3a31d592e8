// A source document given inline to the knowledge commands ("sources" of a test query or an
// index ingest): its text and where it came from. Only ever read; unknown keys are skipped.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "utils/record.h"

namespace nuvra::domain::connectors::records {

struct KnowledgeInlineSourceInput {
  std::optional<std::string> source_id;
  std::optional<std::string> source_kind;
  std::optional<std::string> title;
  std::string text;
  std::optional<std::string> uri;
  std::optional<std::string> connector_id;
  std::optional<std::string> resource_id;
  // Any JSON value, held as sent.
  std::optional<boost::json::value> metadata_json;
  friend bool operator==(const KnowledgeInlineSourceInput&,
                         const KnowledgeInlineSourceInput&) = default;
};
NUVRA_RECORD(KnowledgeInlineSourceInput, "KnowledgeInlineSourceInput",
             field("sourceId", &T::source_id), field("sourceKind", &T::source_kind),
             field("title", &T::title), field("text", &T::text), field("uri", &T::uri),
             field("connectorId", &T::connector_id), field("resourceId", &T::resource_id),
             field("metadataJson", &T::metadata_json))

}  // namespace nuvra::domain::connectors::records
