/*
 * Parses JSON text into a tree of JsonNode values that records where each value and each member
 * name ended, then reads fixed-shape records from that tree with messages naming the line and
 * column. parse_document copies the text and feeds it to nlohmann's SAX parser through a counting
 * iterator. TreeBuilder turns the parser's events into nodes, refusing duplicate member names,
 * binary values and nesting past 128 levels. RecordReader maps an object's members, or an array's
 * elements by position, to a record's field names and converts each one on request. The document
 * text and node strings are wiped with secure_wipe when destroyed, and the parser's string buffer
 * after each token.
 */
#include "common/json.h"

#include <algorithm>
#include <iterator>

namespace {

// open() checks this before pushing, so at most 128 containers are open at once and the 129th
// fails with "nesting too deep".
constexpr std::size_t max_depth = 128;

// add() uses this to tell whether the last byte the parser read still belongs to the number.
bool number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Walks the text for the parser and leaves the position of the last byte it handed out,
// so the event handler knows where each value ended.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // seen points at one variable shared with the TreeBuilder. Every copy the parser makes writes to
  // it, so all of them report a single position: the count of bytes consumed so far.
  CountingIterator(const char* p, const char** seen) : m_p(p), m_seen(seen) {}
  reference operator*() const { return *m_p; }
  CountingIterator& operator++() {
    ++m_p;
    *m_seen = m_p;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  // Only the position is compared, so an iterator matches the end iterator once every byte has
  // been consumed.
  bool operator==(const CountingIterator& other) const { return m_p == other.m_p; }

 private:
  const char* m_p;
  const char** m_seen;
};

// SAX handler for nlohmann's sax_parse; the type aliases are part of that interface. Any handler
// returning false stops the parse, with m_failure and m_failure_offset describing why. Pointers on
// m_stack stay valid because a parent's members or elements are not appended to while a child
// container is open.
class TreeBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  TreeBuilder(const char* begin, const char** seen) : m_begin(begin), m_seen(seen) {}

  bool null() { return leaf(JsonNode::Kind::null); }
  bool boolean(bool value) {
    JsonNode* node = add(JsonNode::Kind::boolean);
    if (node != nullptr) node->boolean = value;
    return node != nullptr;
  }
  bool number_integer(number_integer_t value) {
    JsonNode* node = add(JsonNode::Kind::integer);
    if (node != nullptr) node->integer = value;
    return node != nullptr;
  }
  bool number_unsigned(number_unsigned_t value) {
    JsonNode* node = add(JsonNode::Kind::unsigned_integer);
    if (node != nullptr) node->unsigned_integer = value;
    return node != nullptr;
  }
  // The number's text is kept as written, so messages show "1.0" rather than a reformatted double.
  bool number_float(number_float_t value, const string_t& written) {
    JsonNode* node = add(JsonNode::Kind::floating);
    if (node == nullptr) return false;
    node->floating = value;
    node->text = written;
    return true;
  }
  bool string(string_t& value) {
    JsonNode* node = add(JsonNode::Kind::string);
    if (node != nullptr) node->text = value;
    // The parser reuses this buffer for the next token; leave no copy of a secret in it.
    secure_wipe(value.data(), value.capacity());
    return node != nullptr;
  }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }
  // The size hint is ignored; members and elements grow as they arrive.
  bool start_object(std::size_t) { return open(JsonNode::Kind::object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonNode::Kind::array); }
  bool end_array() { return close(); }

  // The duplicate check is a linear scan of the members seen so far. An empty node is appended now
  // for add() to fill with the value.
  bool key(string_t& value) {
    JsonNode& object = *m_stack.back();
    for (const auto& member : object.members) {
      if (member.first == value) return fail("duplicate field `" + value + "`");
    }
    object.members.emplace_back(value, JsonNode{});
    object.members.back().second.key_end = offset();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    // Keep the parser's description, without its exception id and its own position.
    std::string text = ex.what();
    const std::size_t colon = text.find(": ");
    if (text.starts_with("[json.exception") && colon != std::string::npos) text.erase(0, colon + 2);
    // Nor the raw bytes it last read: they may be the start of a secret, and may not even
    // be UTF-8.
    const std::size_t echo = text.find("; last read: ");
    if (echo != std::string::npos) text.erase(echo);
    m_failure = text;
    // The parser's own byte position is used here, not offset().
    m_failure_offset = position;
    return false;
  }

  // The root is moved out, so this is called once, after a successful parse.
  JsonNode take_root() { return std::move(m_root); }
  const std::string& failure() const { return m_failure; }
  std::size_t failure_offset() const { return m_failure_offset; }

 private:
  // Bytes consumed so far, which is one past the last byte handed to the parser.
  std::size_t offset() const { return static_cast<std::size_t>(*m_seen - m_begin); }

  bool fail(std::string message) {
    m_failure = std::move(message);
    m_failure_offset = offset();
    return false;
  }

  // Places a new value where the parser is: the root, the member just named, or the next
  // array element.
  JsonNode* add(JsonNode::Kind kind) {
    JsonNode* node = nullptr;
    if (m_stack.empty()) {
      node = &m_root;
    } else if (m_stack.back()->kind == JsonNode::Kind::object) {
      // key() has already appended this member, so the value fills that member's node.
      node = &m_stack.back()->members.back().second;
    } else {
      m_stack.back()->elements.emplace_back();
      node = &m_stack.back()->elements.back();
    }
    node->kind = kind;
    node->end = offset();
    // A number ends only when the parser has read the byte after it.
    const bool number = kind == JsonNode::Kind::integer ||
                        kind == JsonNode::Kind::unsigned_integer ||
                        kind == JsonNode::Kind::floating;
    // In "[1.0, ...", the float is reported only after the comma is read, so the offset is 5. The
    // comma is not a number byte, so end becomes 4. A number ending the text has no extra byte
    // read and keeps its offset.
    if (number && node->end > 0 && !number_byte(m_begin[node->end - 1])) --node->end;
    return node;
  }

  bool leaf(JsonNode::Kind kind) { return add(kind) != nullptr; }

  bool open(JsonNode::Kind kind) {
    // The depth is checked before add(), so a container that is too deep never enters the tree.
    if (m_stack.size() >= max_depth) return fail("nesting too deep");
    m_stack.push_back(add(kind));
    return true;
  }

  bool close() {
    // The end lies just past the closing bracket; missing-field and length messages point there.
    m_stack.back()->end = offset();
    m_stack.pop_back();
    return true;
  }

  const char* m_begin;
  const char** m_seen;
  JsonNode m_root;
  std::vector<JsonNode*> m_stack;
  std::string m_failure;
  std::size_t m_failure_offset = 0;
};

// Lines count from 1; the column is the number of bytes between the start of the line and the
// offset, so a multi-byte character counts more than once. Offsets past the text are clamped to
// its end.
std::string position_text(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

template <class J>
std::string dump(const J& value, int indent) {
  // Invalid UTF-8 in strings is replaced instead of throwing, and non-ASCII text is written as is.
  return value.dump(indent, ' ', false, J::error_handler_t::replace);
}

// Containers are named "map" and "sequence", as in "invalid type: map, expected a string".
std::string kind_name(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::object:
      return "map";
    case JsonNode::Kind::array:
      return "sequence";
    default:
      return node.describe();
  }
}

}  // namespace

JsonNode::~JsonNode() {
  // The capacity is wiped, not just the size, so spare bytes from earlier contents are cleared
  // too.
  secure_wipe(text.data(), text.capacity());
}

// Returns nullptr when this node is not an object or has no such member.
const JsonNode* JsonNode::member(std::string_view name) const {
  if (kind != Kind::object) return nullptr;
  for (const auto& [key, value] : members) {
    if (key == name) return &value;
  }
  return nullptr;
}

// Json sorts its keys, so source member order is lost; since duplicates were refused, no member
// overwrites another.
Json JsonNode::to_json() const {
  switch (kind) {
    case Kind::null:
      return nullptr;
    case Kind::boolean:
      return boolean;
    case Kind::integer:
      return integer;
    case Kind::unsigned_integer:
      return unsigned_integer;
    case Kind::floating:
      return floating;
    case Kind::string:
      return text;
    case Kind::object: {
      Json object = Json::object();
      for (const auto& [name, value] : members) object[name] = value.to_json();
      return object;
    }
    case Kind::array: {
      Json array = Json::array();
      for (const auto& element : elements) array.push_back(element.to_json());
      return array;
    }
  }
  return nullptr;
}

std::string JsonNode::describe() const {
  switch (kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return std::string("boolean `") + (boolean ? "true" : "false") + "`";
    case Kind::integer:
      return "integer `" + std::to_string(integer) + "`";
    case Kind::unsigned_integer:
      return "integer `" + std::to_string(unsigned_integer) + "`";
    case Kind::floating:
      return "floating point `" + text + "`";
    case Kind::string:
      // The string is dumped as JSON, so it appears quoted and escaped, as in string "1".
      return "string " + dump(Json(text), -1);
    case Kind::object:
      return "map";
    case Kind::array:
      return "sequence";
  }
  return "value";
}

JsonDocument::~JsonDocument() {
  secure_wipe(m_text.data(), m_text.capacity());
}

std::string JsonDocument::where(std::size_t offset) const {
  return position_text(m_text, offset);
}

Result<JsonDocument> parse_document(std::string_view text) {
  // The document keeps its own copy, both to turn offsets into positions later and so that the
  // copy can be wiped.
  std::string owned(text);
  const char* seen = owned.data();
  TreeBuilder builder(owned.data(), &seen);
  const bool ok = Json::sax_parse(CountingIterator(owned.data(), &seen),
                                  CountingIterator(owned.data() + owned.size(), &seen), &builder);
  if (!ok) {
    Failure failure{builder.failure() + position_text(owned, builder.failure_offset())};
    // On failure the copy is wiped here because no JsonDocument takes ownership of it.
    secure_wipe(owned.data(), owned.capacity());
    return failure;
  }
  return JsonDocument(std::move(owned), builder.take_root());
}

Result<Json> parse_json(std::string_view text) {
  JsonDocument doc = TRY(parse_document(text));
  // The document, and its wiped text, are destroyed on return; only the converted Json value
  // remains.
  return doc.to_json();
}

std::string compact(const Json& value) {
  return dump(value, -1);
}
std::string compact(const OrderedJson& value) {
  return dump(value, -1);
}
std::string pretty(const Json& value) {
  return dump(value, 2);
}
std::string pretty(const OrderedJson& value) {
  return dump(value, 2);
}

// Rebuilds a Json value as OrderedJson in Json's iteration order, which for objects is sorted by
// key. Null and any other type become null.
OrderedJson ordered(const Json& value) {
  if (value.is_object()) {
    OrderedJson object = OrderedJson::object();
    for (const auto& [name, member] : value.items()) object[name] = ordered(member);
    return object;
  }
  if (value.is_array()) {
    OrderedJson array = OrderedJson::array();
    for (const auto& element : value) array.push_back(ordered(element));
    return array;
  }
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case Json::value_t::number_float:
      return value.get<double>();
    default:
      return nullptr;
  }
}

// For objects, every member name must be one of fields, in any order; absent fields are reported
// only when read. For arrays, element i is field i, and the count must lie between min_array and
// the number of fields. With seven fields and a minimum of 5, the message reads "5 to 7"; a single
// field drops "one of".
Result<RecordReader> RecordReader::open(const JsonDocument& doc, const JsonNode& node,
                                        std::string_view record,
                                        std::vector<std::string_view> fields,
                                        std::size_t min_array) {
  RecordReader reader(doc, node);
  if (node.kind == JsonNode::Kind::object) {
    for (const auto& [name, value] : node.members) {
      auto known = std::find(fields.begin(), fields.end(), name);
      if (known == fields.end()) {
        std::string expected;
        for (std::size_t i = 0; i < fields.size(); ++i) {
          expected += (i == 0 ? "" : ", ");
          expected += "`" + std::string(fields[i]) + "`";
        }
        if (fields.size() > 1) expected = "one of " + expected;
        return Failure{"unknown field `" + name + "`, expected " + expected +
                       doc.where(value.key_end)};
      }
      // The reader keeps pointers into node, so doc and node must outlive it.
      reader.m_values.emplace_back(*known, &value);
    }
    return reader;
  }
  if (node.kind == JsonNode::Kind::array) {
    const std::size_t count = node.elements.size();
    if (count < min_array || count > fields.size()) {
      const std::string wanted = min_array == fields.size() ? std::to_string(min_array)
                                                            : std::to_string(min_array) + " to " +
                                                                  std::to_string(fields.size());
      return Failure{"invalid length " + std::to_string(count) + ", expected struct " +
                     std::string(record) + " with " + wanted + " elements" + doc.where(node.end)};
    }
    for (std::size_t i = 0; i < count; ++i)
      reader.m_values.emplace_back(fields[i], &node.elements[i]);
    return reader;
  }
  // Anything else, such as null, is refused with the record's name at the end of the value.
  return Failure{"invalid type: " + kind_name(node) + ", expected struct " + std::string(record) +
                 doc.where(node.end)};
}

const JsonNode* RecordReader::find(std::string_view field) const {
  for (const auto& [name, value] : m_values) {
    if (name == field) return value;
  }
  return nullptr;
}

// The position is the end of the whole record, since the missing field has no position of its own.
Failure RecordReader::missing(std::string_view field) const {
  return Failure{"missing field `" + std::string(field) + "`" + m_doc->where(m_node->end)};
}

Failure RecordReader::type_error(const JsonNode& node, std::string_view expected) const {
  return Failure{"invalid type: " + kind_name(node) + ", expected " + std::string(expected) +
                 m_doc->where(node.end)};
}

Result<std::string> RecordReader::string(std::string_view field) const {
  const JsonNode* node = find(field);
  if (node == nullptr) return missing(field);
  if (node->kind != JsonNode::Kind::string) return type_error(*node, "a string");
  return node->text;
}

Result<std::optional<std::string>> RecordReader::optional_string(std::string_view field) const {
  const JsonNode* node = find(field);
  // An absent member and an explicit null both give an empty optional.
  if (node == nullptr || node->kind == JsonNode::Kind::null) return std::optional<std::string>();
  if (node->kind != JsonNode::Kind::string) return type_error(*node, "a string");
  return std::optional<std::string>(node->text);
}

Result<std::optional<SecretBytes>> RecordReader::optional_secret(std::string_view field) const {
  const JsonNode* node = find(field);
  if (node == nullptr || node->kind == JsonNode::Kind::null) return std::optional<SecretBytes>();
  if (node->kind != JsonNode::Kind::string) return type_error(*node, "a string");
  return std::optional<SecretBytes>(SecretBytes::copy_of(std::string_view(node->text)));
}

// The parser reports non-negative integers as unsigned and negative ones as signed. A negative
// value therefore gives "invalid value" rather than "invalid type", so -1 reads "invalid value:
// integer `-1`, expected u8". Floats and strings fail as type errors; 257 against a maximum of 255
// fails as a value error.
Result<std::uint64_t> RecordReader::unsigned_integer(std::string_view field, std::uint64_t max,
                                                     std::string_view type) const {
  const JsonNode* node = find(field);
  if (node == nullptr) return missing(field);
  // The lexer reads "-0" as a signed zero; it is still zero.
  if (node->kind == JsonNode::Kind::integer && node->integer == 0) return std::uint64_t{0};
  if (node->kind == JsonNode::Kind::integer) {
    return Failure{"invalid value: " + node->describe() + ", expected " + std::string(type) +
                   m_doc->where(node->end)};
  }
  if (node->kind != JsonNode::Kind::unsigned_integer) return type_error(*node, type);
  if (node->unsigned_integer > max) {
    return Failure{"invalid value: " + node->describe() + ", expected " + std::string(type) +
                   m_doc->where(node->end)};
  }
  return node->unsigned_integer;
}

Result<std::vector<std::string>> RecordReader::string_array(std::string_view field) const {
  const JsonNode* node = find(field);
  if (node == nullptr) return missing(field);
  if (node->kind != JsonNode::Kind::array) return type_error(*node, "a sequence");
  std::vector<std::string> out;
  out.reserve(node->elements.size());
  for (const auto& element : node->elements) {
    // The first element that is not a string fails, with that element's position.
    if (element.kind != JsonNode::Kind::string) return type_error(element, "a string");
    out.push_back(element.text);
  }
  return out;
}

Result<std::map<std::string, std::string>> RecordReader::string_map(
    std::string_view field, std::optional<std::map<std::string, std::string>> when_absent) const {
  const JsonNode* node = find(field);
  if (node == nullptr) {
    // when_absent makes the member optional; without it, an absent member is reported as missing.
    if (when_absent) return std::move(*when_absent);
    return missing(field);
  }
  if (node->kind != JsonNode::Kind::object) return type_error(*node, "a map");
  // std::map sorts the entries by name; the names cannot collide because duplicates were refused
  // during parsing.
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : node->members) {
    if (value.kind != JsonNode::Kind::string) return type_error(value, "a string");
    out.emplace(name, value.text);
  }
  return out;
}
