// The binary bytes of query parameters and the refusal of values that do not fit their type.
#include "domain/connectors/database/postgres_params.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace nuvra::domain::connectors::database {
namespace {

namespace bj = boost::json;

// Iterating as unsigned char matters for bytes of 0x80 and above: a signed char holding 0xff would
// shift to a negative index. Here 0xff gives 15 and 15, so "ff".
std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The hex of the bytes, "NULL", or the refusal's text.
std::string encoded(std::string_view json, std::string type, bool is_enum = false) {
  // bj::parse() throws on malformed JSON, so each case has to be valid JSON by itself. The inner
  // quotes in the raw literals are part of it: R"("42")" is a JSON string, while "42" is a number.
  auto out = encode_postgres_param(bj::parse(json), PostgresParamType{std::move(type), is_enum});
  if (!out) return out.error().text();
  // Two layers are unwrapped: *out is the optional inside the Result and **out the bytes. An empty
  // value would print as "", which keeps it apart from "NULL".
  return *out ? hex(**out) : "NULL";
}

// Rebuilds the whole message, so the refusal tests compare the wording and the quoted value, not
// just the fact of a refusal.
std::string refusal(std::string_view json, std::string_view type) {
  return "cannot use " + std::string(json) + " as a " + std::string(type) +
         " parameter; cast it in the query (for example $1::text)";
}

TEST(PostgresParamsTest, BytesOfEachType) {
  struct Case {
    std::string_view json;
    std::string_view type;
    std::string_view hex;
  };
  // The expected bytes are big-endian. Dates count days from 2000-01-01, so the day before is
  // ffffffff (-1); times count microseconds, so one second is f4240 (1000000). For the numeric
  // -12.5 the last two groups, 000c and 1388, are 12 and 5000: digits in base 10000.
  const Case cases[] = {
      {"null", "int4", "NULL"},
      {"null", "point", "NULL"},
      {"true", "bool", "01"},
      {"false", "bool", "00"},
      {R"("TRUE")", "bool", "01"},
      {R"("T")", "bool", "01"},
      {R"("0")", "bool", "00"},
      {"1", "bool", "01"},
      {"42", "int8", "000000000000002a"},
      {R"(" 42 ")", "int8", "000000000000002a"},
      {R"("-32768")", "int2", "8000"},
      {R"("+7")", "int4", "00000007"},
      {"-1", "int4", "ffffffff"},
      {"9223372036854775807", "int8", "7fffffffffffffff"},
      {"4294967295", "oid", "ffffffff"},
      {"1.5", "float8", "3ff8000000000000"},
      {R"("-2.5e0")", "float4", "c0200000"},
      {R"("Infinity")", "float8", "7ff0000000000000"},
      {R"("-inf")", "float4", "ff800000"},
      {R"("nan")", "float4", "7fc00000"},
      {R"(".5")", "float8", "3fe0000000000000"},
      {R"("NaN")", "numeric", "00000000c0000000"},
      {R"("-12.5")", "numeric", "0002000040000001000c1388"},
      {R"("2000-01-01")", "date", "00000000"},
      {R"("2024-02-29")", "date", "00002279"},
      {R"("1999-12-31")", "date", "ffffffff"},
      {R"("13:05:00.25")", "time", "0000000af764c790"},
      {R"("00:00:01")", "time", "00000000000f4240"},
      {R"("2000-01-01 00:00:01")", "timestamp", "00000000000f4240"},
      {R"("2000-01-01T00:00:00.000001")", "timestamp", "0000000000000001"},
      {R"("2000-01-01 00:01")", "timestamp", "0000000003938700"},
      {R"("2000-01-02")", "timestamp", "000000141dd76000"},
      {R"("2000-01-01T09:00:00+09:00")", "timestamptz", "0000000000000000"},
      {R"("2000-01-01T00:00:00Z")", "timestamptz", "0000000000000000"},
      {R"("2000-01-01 01:30:00+0130")", "timestamptz", "0000000000000000"},
      {R"("2000-01-01 02:00:00+02")", "timestamptz", "0000000000000000"},
      {R"("2000-01-01 00:00:00")", "timestamptz", "0000000000000000"},
      {R"("00112233-4455-6677-8899-aabbccddeeff")", "uuid", "00112233445566778899aabbccddeeff"},
      {R"("00112233445566778899AABBCCDDEEFF")", "uuid", "00112233445566778899aabbccddeeff"},
      {R"("{00112233-4455-6677-8899-aabbccddeeff}")", "uuid", "00112233445566778899aabbccddeeff"},
      {R"("urn:uuid:00112233-4455-6677-8899-aabbccddeeff")", "uuid",
       "00112233445566778899aabbccddeeff"},
      {R"({"a":1})", "json", "7b2261223a317d"},
      {R"("x")", "jsonb", "01227822"},
      {R"({"a":1})", "text", "7b2261223a317d"},
      {R"(" x ")", "varchar", "207820"},
      {"12", "citext", "3132"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoded(c.json, std::string(c.type)), c.hex) << c.json << " as " << c.type;
  }
  // An enum's name belongs to the database, so "mood" can only be accepted through the is_enum
  // flag; the bytes are the label's own characters.
  EXPECT_EQ(encoded(R"("calm")", "mood", true), "63616c6d") << "an enum takes its label";
}

TEST(PostgresParamsTest, ValuesThatDoNotFitAreRefusedNamingTheType) {
  struct Case {
    std::string_view json;
    std::string_view type;
  };
  // Several cases sit one step outside a range: 2147483648 for int4, 9223372036854775808 for int8,
  // 4294967296 for oid. Others fix the strictness: 1.0 is refused for int4 although it is whole,
  // and the string "null" is not a JSON null.
  const Case cases[] = {
      {R"("null")", "int4"},
      {R"("4 2")", "int8"},
      {R"("+")", "int2"},
      {R"("-")", "int8"},
      {"-1", "oid"},
      {"40000", "int2"},
      {"2147483648", "int4"},
      {"9223372036854775808", "int8"},
      {"4294967296", "oid"},
      {"1.0", "int4"},
      {R"(" true")", "bool"},
      {R"("yes")", "bool"},
      {R"("1e40")", "float4"},
      {R"("1e")", "float8"},
      {R"(".")", "float8"},
      {R"("0x10")", "float8"},
      {R"j("nan(1)")j", "float8"},
      {R"("1.2.3")", "numeric"},
      {R"("-")", "numeric"},
      {R"("1e5")", "numeric"},
      {R"("2024-02-30")", "date"},
      {R"("2023-02-29")", "date"},
      {R"("2024-13-01")", "date"},
      {R"("2024-02-29x")", "date"},
      {R"("24:00:00")", "time"},
      {R"("12:00")", "time"},
      {R"("12:00:00.")", "time"},
      {R"("2024-02-29 25:00")", "timestamp"},
      {R"("2024-02-29T13:05:00+0900")", "timestamp"},
      {R"("2024-02-29T13:05:00+9")", "timestamptz"},
      {R"("0011223-4455-6677-8899-aabbccddeeff")", "uuid"},
      {R"("00112233-4455-6677-8899-aabbccddeefg")", "uuid"},
      {R"j("(1,2)")j", "point"},
      {R"("1 day")", "interval"},
      {"[1]", "_int4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoded(c.json, std::string(c.type)), refusal(c.json, c.type))
        << c.json << " as " << c.type;
  }
  // In the raw literal \n is a JSON escape of two characters. Parsing turns it into a real
  // newline, so the texts match only if the message escapes it again.
  EXPECT_EQ(encoded(R"("cal\nm")", "point"), refusal(R"("cal\nm")", "point"))
      << "the value is quoted as compact JSON";
}

TEST(PostgresParamsTest, TimestampFormsAgreeWithEachOther) {
  // Seconds zero, midnight, and an offset that lands on the same instant.
  EXPECT_EQ(encoded(R"("2024-02-29 13:05")", "timestamp"),
            encoded(R"("2024-02-29T13:05:00")", "timestamp"));
  EXPECT_EQ(encoded(R"("2024-02-29")", "timestamp"),
            encoded(R"("2024-02-29 00:00:00")", "timestamp"));
  // 13:05 at nine hours ahead of UTC is 04:05 UTC, and a timestamptz without an offset is read as
  // UTC.
  EXPECT_EQ(encoded(R"("2024-02-29T13:05:00+09:00")", "timestamptz"),
            encoded(R"("2024-02-29 04:05:00")", "timestamptz"));
  // 13:05 at one hour behind UTC is 14:05 UTC. The fraction .1234567 must become .123456; rounding
  // would give .123457 and fail here.
  EXPECT_EQ(encoded(R"("2024-02-29T13:05:00.1234567-01:00")", "timestamptz"),
            encoded(R"("2024-02-29 14:05:00.123456")", "timestamp"))
      << "digits past microseconds are dropped";
}

}  // namespace
}  // namespace nuvra::domain::connectors::database
