// Test support for the context memory: a fresh data directory per test, a clock that stands
// still, handles for two accounts and no scope, and short forms of a put.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/context_memory/memory_inputs.h"
#include "domain/context_memory/memory_store.h"
#include "domain/context_memory/memory_writes.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::context_memory::test {

inline Timestamp at(std::string_view text) { return parse_rfc3339(text).value(); }

class MemoryTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    clock_.set(at("2026-03-01T10:00:00+00:00"));
  }

  std::filesystem::path path() const {
    return data_dir() / "state" / "context-memory" / "records.json";
  }
  ContextMemoryStore unscoped() const { return {path(), std::nullopt}; }
  static std::string account_scope(std::string_view account) {
    return "user:account:" + sha256_hex_of_bytes(account);
  }
  ContextMemoryStore account(std::string_view id = "A") const {
    return {path(), account_scope(id)};
  }
  std::string file() const { return nuvra::testing::read_file(path()); }
  void write(std::string_view text) const { nuvra::testing::write_file(path(), text); }

  static NuvraContextMemoryPutInput input(std::string ns, std::string kind, std::string title,
                                          std::string summary,
                                          boost::json::value metadata = nullptr) {
    NuvraContextMemoryPutInput in;
    in.primary_namespace = std::move(ns);
    in.record_kind = std::move(kind);
    in.title = std::move(title);
    in.summary = std::move(summary);
    in.metadata = std::move(metadata);
    return in;
  }
  NuvraContextMemoryRecord put(const ContextMemoryStore& store, NuvraContextMemoryPutInput in) {
    auto r = put_memory_record(store, in);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : NuvraContextMemoryRecord{};
  }
  static boost::json::value reviewed() {
    return boost::json::object{{"management", "explicit_user_managed"}};
  }
  std::vector<NuvraContextMemoryRecord> stored() const {
    auto doc = read_context_memory_store(unscoped());
    EXPECT_TRUE(doc) << doc.error().text();
    return doc ? doc->records : std::vector<NuvraContextMemoryRecord>{};
  }

  ManualClock clock_;
  ScopedClockForTesting clock_scope_{clock_};
};

}  // namespace nuvra::domain::context_memory::test
