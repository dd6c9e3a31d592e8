// The text-model environment as the interface sees it: the nine descriptive names only.
#include <gtest/gtest.h>

#include "runtime/nuvra_runtime/model_env.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

// Projects six variables of which two are listed and compares the whole result, so an extra name
// fails the test just as a lost one does; the lower-case protocol name and the account id show
// that neither case-folding nor the shared prefix is enough.
TEST(RuntimeTextModelEnvProjection, KeepsTheNineNamesAndNeverTheKey) {
  const std::map<std::string, std::string> env{
      {"NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "sk-secret"},
      {"NUVRA_RUNTIME_TEXT_MODEL_MODEL", "gpt-x"},
      {"NUVRA_RUNTIME_TEXT_MODEL_SUPPORTS_REASONING", "true"},
      {"nuvra_runtime_text_model_protocol", "openai"},
      {"NUVRA_RUNTIME_TEXT_MODEL_ACCOUNT_ID", "acct"},
      {"PATH", "/bin"}};
  EXPECT_EQ(project_runtime_text_model_env(env),
            (std::map<std::string, std::string>{
                {"NUVRA_RUNTIME_TEXT_MODEL_MODEL", "gpt-x"},
                {"NUVRA_RUNTIME_TEXT_MODEL_SUPPORTS_REASONING", "true"}}));
  EXPECT_TRUE(project_runtime_text_model_env({}).empty());
}

}  // namespace
}  // namespace nuvra::runtime::nuvra_runtime
