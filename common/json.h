// Strict JSON reading and the two writing forms.
//
// Reading goes through nlohmann/json's event parser so that every value knows where it
// ended in the text (for messages that say "at line L column C"), repeated members are
// refused wherever they occur, and nesting is bounded. Record readers (RecordReader) then
// refuse unknown members, name missing ones and check each member's type and range
// before taking it.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/failure.h"
#include "common/secret.h"

// Generic values: objects keep their members sorted in ascending byte order.
using Json = nlohmann::json;
// Records: members are written in the order they were inserted (declared order).
using OrderedJson = nlohmann::ordered_json;

// One parsed value, with the byte offset just past its end in the source text.
struct JsonNode {
  enum class Kind { null, boolean, integer, unsigned_integer, floating, string, object, array };

  JsonNode() = default;
  JsonNode(JsonNode&&) noexcept = default;
  JsonNode& operator=(JsonNode&&) noexcept = default;
  ~JsonNode();

  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string text;                                       // string content; wiped on release
  std::vector<std::pair<std::string, JsonNode>> members;  // objects, in document order
  std::vector<JsonNode> elements;                         // arrays
  std::size_t end = 0;                                    // offset just past the value
  std::size_t key_end = 0;                                // for members: offset past the key

  // An object's member, or nullptr when this is not an object or has no such member.
  const JsonNode* member(std::string_view name) const;

  // The value as a generic Json (objects sorted).
  Json to_json() const;
  // A description of the value for type errors: "string \"x\"", "integer `-1`", ...
  std::string describe() const;
};

// A parsed text: the root value and the text it came from (for positions).
class JsonDocument {
 public:
  JsonDocument(std::string text, JsonNode root)
      : m_text(std::move(text)), m_root(std::move(root)) {}
  JsonDocument(JsonDocument&&) noexcept = default;
  JsonDocument& operator=(JsonDocument&&) noexcept = default;
  ~JsonDocument();

  const JsonNode& root() const { return m_root; }
  Json to_json() const { return m_root.to_json(); }
  // " at line L column C" for a byte offset into the text.
  std::string where(std::size_t offset) const;

 private:
  std::string m_text;
  JsonNode m_root;
};

// Parses exactly one JSON text (surrounding whitespace allowed). Repeated object members
// fail with "duplicate field `k`" and nesting deeper than 128 levels is refused; syntax
// errors carry the parser's description. Every message ends with " at line L column C".
Result<JsonDocument> parse_document(std::string_view text);
// The same, giving the generic value.
Result<Json> parse_json(std::string_view text);

// Compact form: no whitespace between tokens.
std::string compact(const Json& value);
std::string compact(const OrderedJson& value);
// Pretty form: two spaces per level, "{}" and "[]" for empty containers, no final newline.
std::string pretty(const Json& value);
std::string pretty(const OrderedJson& value);
// Copies a generic value into an ordered one (keeping its sorted order).
OrderedJson ordered(const Json& value);

// Reads one record (an object with a fixed set of members, or an array holding the
// members' values in declared order) strictly.
class RecordReader {
 public:
  // `fields` in declared order. The array form must hold at least `min_array` and at most
  // fields.size() values; absent trailing values count as absent members.
  static Result<RecordReader> open(const JsonDocument& doc, const JsonNode& node,
                                   std::string_view record, std::vector<std::string_view> fields,
                                   std::size_t min_array);

  // The member's value, or nullptr when it is absent.
  const JsonNode* find(std::string_view field) const;

  Result<std::string> string(std::string_view field) const;
  // Absent and null both give nullopt.
  Result<std::optional<std::string>> optional_string(std::string_view field) const;
  // A string member copied straight into a wiping buffer; absent and null give nullopt.
  Result<std::optional<SecretBytes>> optional_secret(std::string_view field) const;
  // An integer in [0, max]; `type` names it in messages ("u8", "u64").
  Result<std::uint64_t> unsigned_integer(std::string_view field, std::uint64_t max,
                                         std::string_view type) const;
  Result<std::vector<std::string>> string_array(std::string_view field) const;
  // An object of strings, as a sorted map; when absent: `when_absent`, or a missing-field
  // failure if that is nullopt.
  Result<std::map<std::string, std::string>> string_map(
      std::string_view field,
      std::optional<std::map<std::string, std::string>> when_absent = std::nullopt) const;

  Failure missing(std::string_view field) const;
  Failure type_error(const JsonNode& node, std::string_view expected) const;
  const JsonDocument& document() const { return *m_doc; }

 private:
  RecordReader(const JsonDocument& doc, const JsonNode& node) : m_doc(&doc), m_node(&node) {}

  const JsonDocument* m_doc;
  const JsonNode* m_node;
  std::vector<std::pair<std::string_view, const JsonNode*>> m_values;
};
