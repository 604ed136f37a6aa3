#pragma once
// JSON Schema (draft 2020-12) checking of exactly the keywords the contract's
// schema is written with: "$schema", "$defs", "$ref" ("#/$defs/<name>" only),
// "type", "properties", "required", "additionalProperties", "items" (one
// schema), "minItems", "maxItems", "uniqueItems", "const", "enum",
// "minLength", "maxLength", "pattern", "minimum", "maximum", and the
// annotations "title", "description" and "format" (never asserted). Any other
// keyword makes a schema unusable rather than being ignored.
#include "common/json.h"
#include "platform/errors.h"

namespace zivora::contract {

// A schema this check cannot evaluate: an unknown keyword, a keyword value of
// the wrong form, a reference that names no definition.
class UnusableSchema : public InvalidValue {
 public:
  using InvalidValue::InvalidValue;
};

// Whether `value` matches `schema`, whose references resolve in `defs` (the
// root schema's "$defs"). The whole schema, and every definition it reaches,
// must be usable whatever the value. Throws UnusableSchema.
bool schema_accepts(const json::Value& defs, const json::Value& schema, const json::Value& value);
// The two halves of schema_accepts, for a caller that checks each schema's
// usability once: the first throws UnusableSchema, the second takes the
// schema as usable.
void check_schema_usable(const json::Value& defs, const json::Value& schema);
bool usable_schema_accepts(const json::Value& defs, const json::Value& schema,
                           const json::Value& value);

// Equality as JSON Schema defines it: numbers by value (1 equals 1.0),
// objects whatever their member order.
bool json_equal(const json::Value& a, const json::Value& b);
// Whether `list` is an array holding `item` by json_equal.
bool json_among(const json::Value& list, const json::Value& item);

}  // namespace zivora::contract
