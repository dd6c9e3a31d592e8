// A second process on the knowledge store: "bind <base> <count>" upserts that many bindings
// of the base (consumers "probe-0" ...), "ingest <base> <sources>" ingests that many one-chunk
// inline sources into the base.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/knowledge/knowledge_ingest.h"
#include "domain/knowledge/knowledge_store.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "wiring/app_migrations.h"

namespace {

namespace dk = nuvra::domain::knowledge;

// Returns 3 when the database does not open, 1 at the first upsert that is refused, and 0
// otherwise. A count of zero or less stores nothing and still returns 0.
int bind(const std::string& base, int count) {
  auto c = nuvra::storage::open_app_database();
  if (!c) return 3;
  for (int i = 0; i < count; ++i) {
    dk::KnowledgeBindingUpsertRequest r;
    r.knowledge_base_id = base;
    r.consumer_kind = "agent";
    // Ids depend only on the index, so a second run on the same base names the same consumers
    // again.
    r.consumer_id = fmt::format("probe-{}", i);
    r.policy = boost::json::object();
    r.metadata = boost::json::object();
    auto stored = dk::upsert_knowledge_binding(*c, r);
    if (!stored) {
      std::fprintf(stderr, "bind: %s\n", stored.error().text().c_str());
      return 1;
    }
  }
  return 0;
}

int ingest(const std::string& base, int sources) {
  auto c = nuvra::storage::open_app_database();
  if (!c) return 3;
  dk::KnowledgeIndexIngestInput in;
  in.knowledge_base_id = base;
  in.title = "Crash";
  // The source list is optional: it has to be engaged before the loop pushes through it, and a
  // count of zero sends an empty list, not an unset one.
  in.sources.emplace();
  for (int i = 0; i < sources; ++i) {
    dk::KnowledgeInlineSourceInput s;
    s.source_id = fmt::format("{}-big-{}", base, i);
    s.text = fmt::format("passage {} about refunds and shipping", i);
    in.sources->push_back(std::move(s));
  }
  // All sources go in one call, where bind makes one call per item.
  auto done = dk::refresh_knowledge_index(*c, in);
  if (!done) std::fprintf(stderr, "ingest: %s\n", done.error().text().c_str());
  return done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  // Registration comes before either mode opens the database.
  if (auto s = nuvra::wiring::register_all_app_migrations(); !s) return 3;
  const std::string mode = argv[1];
  // atoi turns text that is no number into 0, so the mode then runs with no items.
  if (mode == "bind") return bind(argv[2], std::atoi(argv[3]));
  if (mode == "ingest") return ingest(argv[2], std::atoi(argv[3]));
  return 2;
}
