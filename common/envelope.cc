/*
 * Maps the Envelope record to and from JSON. read_envelope pulls the seven fields out of a parsed
 * node through RecordReader, and to_json writes them under the same names into either an
 * insertion-ordered or a key-sorted JSON object.
 */
#include "common/envelope.h"

#include <vector>

namespace {

// Order matters: in the array form, element i is assigned to entry i, and the unknown-field
// message lists the names in this order.
const std::vector<std::string_view> envelope_fields = {
    "version", "secretId", "deviceId", "nonce", "ciphertext", "wrapNonce", "wrappedKey"};

template <class J>
J to_json(const Envelope& envelope) {
  J out = J::object();
  out["version"] = envelope.version;
  out["secretId"] = envelope.secret_id;
  out["deviceId"] = envelope.device_id;
  out["nonce"] = envelope.nonce;
  out["ciphertext"] = envelope.ciphertext;
  out["wrapNonce"] = envelope.wrap_nonce;
  out["wrappedKey"] = envelope.wrapped_key;
  return out;
}

}  // namespace

Result<Envelope> read_envelope(const JsonDocument& doc, const JsonNode& node) {
  // The minimum of seven equals the field count, so the array form must hold exactly seven values.
  const RecordReader reader = TRY(RecordReader::open(doc, node, "Envelope", envelope_fields, 7));
  Envelope envelope;
  // The range is checked against 255 before the cast, so 257 is refused rather than narrowed to 1.
  envelope.version = static_cast<std::uint8_t>(TRY(reader.unsigned_integer("version", 255, "u8")));
  envelope.secret_id = TRY(reader.string("secretId"));
  envelope.device_id = TRY(reader.string("deviceId"));
  envelope.nonce = TRY(reader.string("nonce"));
  envelope.ciphertext = TRY(reader.string("ciphertext"));
  envelope.wrap_nonce = TRY(reader.string("wrapNonce"));
  envelope.wrapped_key = TRY(reader.string("wrappedKey"));
  return envelope;
}

Result<Envelope> parse_envelope(std::string_view text) {
  const JsonDocument doc = TRY(parse_document(text));
  return read_envelope(doc, doc.root());
}

OrderedJson envelope_json(const Envelope& envelope) { return to_json<OrderedJson>(envelope); }
Json envelope_value(const Envelope& envelope) { return to_json<Json>(envelope); }
