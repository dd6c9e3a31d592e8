// Renders vector covers one after the other until it is killed, announcing each one done.
#include <chrono>
#include <cstdio>

#include <boost/json.hpp>

#include "commands/config/config_paths.h"
#include "commands/workflow/vector_cover.h"
#include "storage/app_database.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

// Failed setup exits with 2, and a failed render prints its error to stderr and exits with 1.
// Successful renders never end the loop, so a run without errors stops only from outside.
int main() {
  namespace json = boost::json;
  if (!nuvra::wiring::register_all_app_migrations()) return 2;
  auto db = nuvra::storage::open_app_database();
  if (!db) return 2;
  // If the date can't be formatted this is empty text, and that same value goes into both
  // publishedAt and the render call.
  const auto today = nuvra::local_date_text(std::chrono::system_clock::now()).value_or("");
  const json::value brief =
      json::object{{"title", "新模型发布"},
                   {"summary", "一个关于新模型发布的简短总结。"},
                   {"sourceName", "OpenAI"},
                   {"sourceUrl", "https://openai.com/news/x"},
                   {"publishedAt", today},
                   {"searchHits", json::array{json::object{{"url", "https://openai.com/news/x"}}}}};
  nuvra::domain::workflow::WorkflowNode node;
  node.id = "cover";
  nuvra::domain::workflow::WorkflowRun run;
  run.id = "run-crash";
  // Node, run id, brief and date are set once above, so each pass asks for the same cover again.
  for (;;) {
    auto made = nuvra::commands::workflow::run_vector_cover_capability(
        *db, node, run, brief, nuvra::commands::config::workspace_dir(), today);
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().c_str());
      return 1;
    }
    std::printf("done %s\n", json::serialize(made->output).c_str());
    // Output to a pipe or file is normally block buffered, so without this flush a kill could lose
    // lines for covers already finished.
    std::fflush(stdout);
  }
}
