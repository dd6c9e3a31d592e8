// The design board patch: node and edge upserts and removals, a schema upgrade, and replaced
// viewport, groups and annotations, applied to a board document; orphan annotations pruned.
// Pure: the commit checks and stores the result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::design_boards {

struct DesignBoardSchemaUpgrade {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::string migration;
  friend bool operator==(const DesignBoardSchemaUpgrade&,
                         const DesignBoardSchemaUpgrade&) = default;
};
NUVRA_RECORD(DesignBoardSchemaUpgrade, "DesignBoardSchemaUpgrade", field("from", &T::from),
             field("to", &T::to), field("migration", &T::migration), deny_unknown_fields())

struct BoardItemsPatch {
  std::vector<boost::json::value> upsert;
  std::vector<std::string> remove;
  friend bool operator==(const BoardItemsPatch&, const BoardItemsPatch&) = default;
};
NUVRA_RECORD(BoardItemsPatch, "BoardItemsPatch", field("upsert", &T::upsert),
             field("remove", &T::remove), deny_unknown_fields(), unknown_fields_one_of())

struct DesignBoardPatch {
  std::optional<DesignBoardSchemaUpgrade> schema_upgrade;
  BoardItemsPatch nodes;
  BoardItemsPatch edges;
  std::optional<boost::json::value> viewport;
  std::optional<std::vector<boost::json::value>> groups;
  std::optional<std::vector<boost::json::value>> annotations;
  friend bool operator==(const DesignBoardPatch&, const DesignBoardPatch&) = default;
};
NUVRA_RECORD(DesignBoardPatch, "DesignBoardPatch", field("schemaUpgrade", &T::schema_upgrade),
             field("nodes", &T::nodes), field("edges", &T::edges), field("viewport", &T::viewport),
             field("groups", &T::groups), field("annotations", &T::annotations),
             deny_unknown_fields())

Result<boost::json::value> apply_design_board_patch(boost::json::value document,
                                                    const DesignBoardPatch& patch);
// Drops annotations whose string "targetId" names no node of the document.
void prune_orphan_annotations(boost::json::value& document);

}  // namespace nuvra::domain::design_boards
