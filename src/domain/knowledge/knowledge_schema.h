// The seven knowledge tables of app.db: indexes with their sources, chunks and refresh runs,
// knowledge bases (back-filled from indexes that had none), their bindings and test runs.
#pragma once

#include "utils/error.h"

namespace nuvra::domain::knowledge {

Status register_knowledge_migrations();

}  // namespace nuvra::domain::knowledge
