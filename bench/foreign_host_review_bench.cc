// Reviewed foreign-host tools and the provider auth registry against the plain work under them:
//   - reviewing a 256-property schema and validating a 1,024-item value against it, against
//     parsing both texts;
//   - the digest of a 256-capability catalog, against SHA-256 of its compact bytes;
//   - reading and writing a 200-provider auth registry through the record codec, against a
//     plain JSON parse and dump of the same text.
// The printed ratio is the baseline's time over ours.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <boost/json.hpp>

#include "domain/connection_actions/foreign_host_catalog.h"
#include "domain/connectors/service/reviewed_schema.h"
#include "paired.h"
#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/record.h"

namespace {

namespace bj = boost::json;
namespace ca = nuvra::domain::connection_actions;
namespace svc = nuvra::domain::connectors::service;
namespace rt = nuvra::runtime::nuvra_runtime;

// Builds the schema whose keys and types value_text must mirror. The remainder of i by 4 picks the
// type, which gives 64 strings, 64 integers, 64 booleans and 63 number lists; the items list
// brings the total to 256. A change to one switch needs the same change in the other, or main
// stops because the value is refused.
std::string schema_text() {
  // 255 scalar and list properties and one list of 1,024 objects: 256 in all, the limit.
  bj::object properties;
  for (int i = 0; i < 255; ++i) {
    const std::string key = "p" + std::to_string(i);
    switch (i % 4) {
      case 0:
        properties[key] = bj::object{{"type", "string"}, {"maxLength", 64}, {"pattern", "^[a-z]"}};
        break;
      case 1:
        properties[key] = bj::object{{"type", "integer"}, {"minimum", 0}, {"maximum", 1000}};
        break;
      case 2:
        properties[key] = bj::object{{"type", "boolean"}};
        break;
      default:
        properties[key] = bj::object{
            {"type", "array"}, {"items", bj::object{{"type", "number"}}}, {"maxItems", 1024}};
    }
  }
  // With uniqueItems set, the 1,024 objects must all differ. value_text gives them the ids 0 to
  // 1023, so no duplicate makes the value invalid.
  properties["items"] = bj::object{
      {"type", "array"},
      {"uniqueItems", true},
      {"items", bj::object{{"type", "object"},
                           {"properties", bj::object{{"id", bj::object{{"type", "integer"}}}}},
                           {"required", bj::array{"id"}}}}};
  return bj::serialize(bj::object{{"type", "object"}, {"properties", properties}});
}

std::string value_text() {
  bj::object value;
  for (int i = 0; i < 255; ++i) {
    const std::string key = "p" + std::to_string(i);
    switch (i % 4) {
      case 0:
        // Gives abc0 up to abc252, at most 6 characters against a limit of 64. The pattern is
        // anchored only at the start, so the digits after the first letter are accepted.
        value[key] = "abc" + std::to_string(i);
        break;
      case 1:
        // The largest i that lands here is 253, well inside the schema's range of 0 to 1000.
        value[key] = i;
        break;
      case 2:
        value[key] = i % 3 == 0;
        break;
      default:
        value[key] = bj::array{1.5, 2.5};
    }
  }
  bj::array items;
  for (int i = 0; i < 1024; ++i) items.push_back(bj::object{{"id", i}});
  value["items"] = std::move(items);
  return bj::serialize(value);
}

// Fills a catalog with 256 capabilities that all point at one resource. It is built the same way
// on each call, so the benchmark and the paired run in main digest equal content.
ca::ForeignHostCatalogProjectionV1 catalog_of_256() {
  ca::ForeignHostCatalogProjectionV1 c;
  c.adapter_id = ca::kForeignHostAdapterId;
  c.connection_instance_id = ca::kForeignHostInstanceId;
  c.credential_custody = ca::kForeignHostCredentialCustody;
  // A made-up digest in the usual written form, the prefix and 64 hex digits. The same text fills
  // every digest field, since only its shape and length matter to the measurement.
  const std::string d = "sha256:" + std::string(64, 'a');
  c.host_identity = {std::string(ca::kReviewedCodexVersion), d, d, d};
  c.package_digest = d;
  c.resources.push_back({"external-app:calendar", "calendar", "external_app"});
  for (int i = 0; i < 256; ++i) {
    // The ids run down from tool_1000 to tool_745, so the list is not in ascending order, neither
    // by number nor by text.
    const std::string id = "tool_" + std::to_string(1000 - i);
    // The values are matched to fields by position. Many of them are plain strings, so two swapped
    // neighbours would still compile and only change the content.
    c.capabilities.push_back(
        {id, "external-app:calendar", "srv", id, "Tool " + std::to_string(i),
         bj::object{{"type", "object"},
                    {"properties", bj::object{{"q", bj::object{{"type", "string"}}}}}},
         bj::object{{"type", "object"}, {"properties", bj::object{}}}, "read", "synchronous",
         "none", d});
  }
  return c;
}

// Produces the text that both sides of the registry pair start from. It is written in the pretty
// style, the same style the codec side writes back.
std::string registry_text() {
  rt::ProviderAuthRegistry registry;
  for (int i = 0; i < 200; ++i) {
    rt::ProviderCapabilityState s;
    s.provider_id = "provider-" + std::to_string(i);
    s.auth_mode = rt::ProviderAuthMode::kOauth;
    s.lifecycle_state = rt::ProviderLifecycleState::kConnected;
    s.generation = static_cast<std::uint64_t>(i);
    rt::ProviderAuthSnapshot a;
    a.account_email = "user" + std::to_string(i) + "@example.com";
    a.connected_at = "2025-03-01T08:15:30.120+00:00";
    a.secret_ref =
        rt::ProviderSecretRef{"secret-" + std::to_string(i), "2025-03-01T08:15:30+00:00"};
    a.base_url = "https://api.example.com/v1";
    s.auth = a;
    for (int m = 0; m < 4; ++m)
      s.model_catalog.models.push_back(bj::object{{"id", "model-" + std::to_string(m)}});
    // Must equal the number of models added by the loop above, model-0 to model-3.
    s.projection.projected_model_count = 4;
    s.updated_at = "2025-03-01T08:15:30.120+00:00";
    // The key is looked up before the assignment moves s away, so reading provider_id from s in
    // the same statement is sound. Each entry is therefore stored under its own provider id.
    registry.providers[s.provider_id] = std::move(s);
  }
  return nuvra::to_json_text(registry, nuvra::json::Style::kPretty);
}

void BM_ReviewAndValidate(benchmark::State& state) {
  // Both texts are parsed before the loop, so the timed part holds only the review and the
  // validation.
  const bj::value schema = *nuvra::json::parse(schema_text());
  const bj::value value = *nuvra::json::parse(value_text());
  for (auto _ : state) {
    auto reviewed = svc::review_json_schema_node(schema);
    auto valid = svc::validate_json_schema_node(value, schema);
    benchmark::DoNotOptimize(reviewed);
    benchmark::DoNotOptimize(valid);
  }
}
BENCHMARK(BM_ReviewAndValidate);

void BM_CatalogDigest(benchmark::State& state) {
  const auto catalog = catalog_of_256();
  for (auto _ : state) benchmark::DoNotOptimize(ca::foreign_host_catalog_digest(catalog));
}
BENCHMARK(BM_CatalogDigest);

}  // namespace

int main(int argc, char** argv) {
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;

  const std::string schema_json = schema_text();
  const std::string value_json = value_text();
  const bj::value schema = *nuvra::json::parse(schema_json);
  const bj::value value = *nuvra::json::parse(value_json);
  // The timed lambdas below ignore whether their results are successes. Without this check a
  // refused schema or value could end early, and the ratio would describe the refusal instead of
  // the full work.
  if (!svc::review_json_schema_node(schema) || !svc::validate_json_schema_node(value, schema)) {
    // Prints 1 for accepted and 0 for refused, the schema first and then the value.
    std::fprintf(stderr, "the schema or the value is refused: %d %d\n",
                 static_cast<int>(svc::review_json_schema_node(schema).has_value()),
                 static_cast<int>(svc::validate_json_schema_node(value, schema).has_value()));
    return 1;
  }
  auto review_validate = [&] {
    auto reviewed = svc::review_json_schema_node(schema);
    auto valid = svc::validate_json_schema_node(value, schema);
    benchmark::DoNotOptimize(reviewed);
    benchmark::DoNotOptimize(valid);
  };
  // Parses the same two texts whose parsed forms the other side works on. Parsing is thus the
  // yardstick and is not part of the review and validation time.
  auto parse_both = [&] {
    auto s = nuvra::json::parse(schema_json);
    auto v = nuvra::json::parse(value_json);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(v);
  };
  // The side under test goes first and the baseline second; swapping them would turn the ratio
  // upside down.
  bench_paired::print_ratio("review+validate vs parsing schema and value",
                            bench_paired::paired_ratio(review_validate, parse_both));

  const auto catalog = catalog_of_256();
  // The lambda is called on the spot, so the bytes are prepared once and the baseline times
  // hashing alone. The digest side is handed the catalog itself, so whatever it does to turn that
  // into bytes counts in its time. The catalogDigest member is removed before writing, which keeps
  // it out of the hashed bytes.
  auto compact = [&] {
    bj::value v = nuvra::to_json_value(catalog);
    v.as_object().erase("catalogDigest");
    return nuvra::json::write(v);
  }();
  auto digest = [&] { benchmark::DoNotOptimize(ca::foreign_host_catalog_digest(catalog)); };
  auto sha = [&] { benchmark::DoNotOptimize(nuvra::sha256_hex_of_bytes(compact)); };
  bench_paired::print_ratio("256-capability catalog digest vs SHA-256 of its bytes",
                            bench_paired::paired_ratio(digest, sha));

  const std::string registry = registry_text();
  auto codec = [&] {
    auto read = nuvra::from_json_text<rt::ProviderAuthRegistry>(registry);
    benchmark::DoNotOptimize(nuvra::to_json_text(*read, nuvra::json::Style::kPretty));
  };
  // Reads the same pretty text but goes no further than generic JSON values, with no typed
  // records. Boost.JSON's serialize writes without indentation, so this side also puts out fewer
  // bytes than the codec.
  auto plain = [&] {
    auto parsed = bj::parse(registry);
    benchmark::DoNotOptimize(bj::serialize(parsed));
  };
  bench_paired::print_ratio("200-provider registry read+write vs JSON parse+dump",
                            bench_paired::paired_ratio(codec, plain));
  return 0;
}
