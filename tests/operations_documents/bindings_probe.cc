// Links bindings from a second process for the operations documents test: "<document> <count>
// <prefix>" creates workflow bindings <prefix>0 ... <prefix><count - 1> to the document. Exit 0
// when every link was made, 1 when one failed, 4: usage.
#include <cstdlib>
#include <optional>
#include <string>

#include "domain/operations/link_store.h"
#include "testing/probe_ready.h"

int main(int argc, char** argv) {
  namespace ops = nuvra::domain::operations;
  if (argc != 4) return 4;
  const std::string document = argv[1];
  const int count = std::atoi(argv[2]);
  const std::string prefix = argv[3];
  nuvra::testing::say_probe_ready();
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    const std::string id = prefix + std::to_string(i);
    if (!ops::create_binding({document, ops::OperationsLinkTargetKind::kWorkflow, id, id,
                              std::nullopt, std::nullopt})) {
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
