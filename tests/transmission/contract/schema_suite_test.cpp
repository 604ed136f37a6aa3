// The schema check against the JSON-Schema test suite that Debian ships. Its
// newest cases are draft 7, which agrees with draft 2020-12 on the keywords
// below; a group runs when its schema uses only the keywords this check
// knows. The package missing is a failure, never a skip.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "contract/transmission_contract/schema_check.h"
#include "support/temp_dir.h"

namespace zivora::contract {
namespace {

using json::Value;

const std::set<std::string> kKeywords = {"$schema",
                                         "$defs",
                                         "$ref",
                                         "type",
                                         "properties",
                                         "required",
                                         "additionalProperties",
                                         "items",
                                         "minItems",
                                         "maxItems",
                                         "uniqueItems",
                                         "const",
                                         "enum",
                                         "minLength",
                                         "maxLength",
                                         "pattern",
                                         "minimum",
                                         "maximum",
                                         "title",
                                         "description",
                                         "format"};

// Written apart from the check itself, so that the check refusing a schema
// it should know fails the test instead of skipping the group.
bool only_known_keywords(const Value& schema) {
  if (schema.is_boolean()) return true;
  if (!schema.is_object()) return false;
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    const std::string& keyword = it.key();
    const Value& v = it.value();
    if (!kKeywords.count(keyword)) return false;
    if (keyword == "$ref" && (!v.is_string() || v.get<std::string>().rfind("#/$defs/", 0) != 0))
      return false;
    if (keyword == "items" && !v.is_object() && !v.is_boolean()) return false;
    if (keyword == "items" || keyword == "additionalProperties") {
      if (!only_known_keywords(v)) return false;
    }
    if (keyword == "properties" || keyword == "$defs") {
      for (const auto& member : v)
        if (!only_known_keywords(member)) return false;
    }
  }
  return true;
}

TEST(SchemaTestSuiteTest, PassesEveryCaseOfItsKeywords) {
  const std::filesystem::path suite = ZIVORA_SCHEMA_TEST_SUITE_DIR;
  ASSERT_TRUE(std::filesystem::is_directory(suite)) << suite << ": install json-schema-test-suite";
  const char* files[] = {"type",    "properties", "required",  "additionalProperties",
                         "items",   "minItems",   "maxItems",  "uniqueItems",
                         "const",   "enum",       "minLength", "maxLength",
                         "pattern", "minimum",    "maximum"};
  for (const std::string file : files) {
    const Value groups = Value::parse(testing::read_file(suite / (file + ".json")));
    int groups_run = 0;
    for (const auto& group : groups) {
      const Value& schema = group["schema"];
      if (!only_known_keywords(schema)) continue;
      ++groups_run;
      const Value defs =
          schema.is_object() ? schema.value("$defs", Value::object()) : Value::object();
      for (const auto& test : group["tests"]) {
        bool accepted = false;
        EXPECT_NO_THROW(accepted = schema_accepts(defs, schema, test["data"]))
            << file << ": " << group["description"] << ": " << test["description"];
        EXPECT_EQ(accepted, test["valid"].get<bool>())
            << file << ": " << group["description"] << ": " << test["description"];
      }
    }
    EXPECT_GT(groups_run, 0) << file << " gave no group";
  }
}

}  // namespace
}  // namespace zivora::contract
