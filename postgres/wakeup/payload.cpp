/*
 * Encodes wakeup hints into the base64 notification payloads of the ready and due channels, and
 * decodes them back. Encoding puts a version byte first, plus the due time for the due channel. It
 * then appends little-endian integers, length-prefixed texts and raw 32-byte hashes,
 * base64-encodes the bytes, and drops the tags when the text would reach the server limit.
 * Decoding checks the base64 and the version byte in payload_bytes, then a FieldReader walks the
 * fields in the order the encoder wrote them. Every announcement builder ends in as_attempted,
 * which reads the current attempt to silence the announcement or record it.
 */
#include "postgres/wakeup/payload.hpp"

#include <cstdint>

#include "core/text/utf8.hpp"
#include "postgres/wakeup/attempt.hpp"
#include "postgres/wakeup/base64.hpp"

namespace tamzel::postgres::wakeup {

namespace {

// Writes the lowest byte first: 0x0102 becomes 02 01 followed by six zero bytes.
void put_u64_le(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Writes a u64 byte count, then the bytes; texts carry no terminator, so the reader needs the
// length to find where the next field starts.
void put_text(std::string& out, std::string_view text) {
  put_u64_le(out, text.size());
  out.append(text);
}

void put_hash(std::string& out, const Hash32& h) {
  out.append(reinterpret_cast<const char*>(h.bytes().data()), h.bytes().size());
}

// Reads the payload's fields in order; each fault names the field being
// read, where reading stopped, how many bytes it wanted and the size.
class FieldReader {
 public:
  explicit FieldReader(std::string_view bytes) : bytes_(bytes) {}

  // Rebuilds the value from the highest byte down, the inverse of put_u64_le: bytes 02 01 00 00 00
  // 00 00 00 give 0x0102.
  Result<std::uint64_t, std::string> u64(std::string_view field) {
    auto raw = take(field, 8);
    if (!raw) return Err(std::move(raw).error());
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>((*raw)[i]);
    return v;
  }

  Result<std::uint32_t, std::string> u32(std::string_view field) {
    auto raw = take(field, 4);
    if (!raw) return Err(std::move(raw).error());
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>((*raw)[i]);
    return v;
  }

  Result<Hash32, std::string> hash(std::string_view field) {
    auto raw = take(field, 32);
    if (!raw) return Err(std::move(raw).error());
    Hash32::Bytes32 bytes;
    for (std::size_t i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>((*raw)[i]);
    return Hash32(bytes);
  }

  // The error for bad UTF-8 reports the offset of the length prefix (start), not of the text, so
  // it points at the whole field.
  Result<std::string, std::string> read_text(std::string_view field) {
    const std::size_t start = pos_;
    auto length = u64(field);
    if (!length) return Err(std::move(length).error());
    auto raw = take(field, *length);
    if (!raw) return Err(std::move(raw).error());
    if (!text::is_valid_utf8(*raw)) {
      return Err("decode " + std::string(field) + ": invalid UTF-8 in the text at offset " + std::to_string(start) +
                 " (" + std::to_string(*length) + " bytes wanted, payload is " + std::to_string(bytes_.size()) +
                 " bytes)");
    }
    return std::string(*raw);
  }

 private:
  // Compares against the bytes left rather than computing pos_ + n, so a huge length read from the
  // payload cannot overflow the sum; pos_ never passes the size, because both decoders hand in
  // only what payload_bytes returned, which holds at least the version byte.
  Result<std::string_view, std::string> take(std::string_view field, std::uint64_t n) {
    if (n > bytes_.size() - pos_) {
      return Err("decode " + std::string(field) + ": truncated at offset " + std::to_string(pos_) + " (" +
                 std::to_string(n) + " bytes wanted, payload is " + std::to_string(bytes_.size()) + " bytes)");
    }
    std::string_view out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
  }

  std::string_view bytes_;
  // Starts past byte 0, the version byte that payload_bytes has already checked.
  std::size_t pos_ = 1;  // after the wire version
};


// The unpadded base64 text of `head` followed by the hint's fields, without
// its tags when they would take it to the server's limit; none when too
// long even then.
std::optional<std::string> encoded(const std::string& head, const persistence::TaskWakeupHint& hint) {
  // There are two tries at most: the full hint, then the same bytes with a tag count of 0 and no
  // tags. Unpadded base64 of n bytes takes about 4n/3 characters, so 6000 bytes give 8000
  // characters, which is not below the limit, and the tags go.
  for (const bool with_tags : {true, false}) {
    std::string bytes = head;
    put_text(bytes, hint.instance_id);
    put_hash(bytes, hint.task_id);
    put_hash(bytes, hint.definition_hash);
    put_u64_le(bytes, with_tags ? hint.tags.size() : 0);
    if (with_tags) {
      for (const std::string& tag : hint.tags) put_text(bytes, tag);
    }
    std::string text = base64_encode_unpadded(bytes);
    if (text.size() < kNotifyPayloadLimit) return text;
  }
  return std::nullopt;
}

// Precondition: hint.due_at is set, and announcement_of calls this only then. The head is the due
// version byte, the seconds as 8 bytes and the nanoseconds as 4, which is the layout
// decode_task_due_payload reads back with u64 and then u32.
std::optional<std::string> due_payload(const persistence::TaskWakeupHint& hint) {
  std::string head(1, static_cast<char>(kDueWireVersion));
  put_u64_le(head, static_cast<std::uint64_t>(hint.due_at->unix_secs()));
  for (int i = 0; i < 4; ++i) head.push_back(static_cast<char>((hint.due_at->subsec_nanos() >> (8 * i)) & 0xFF));
  return encoded(head, hint);
}

// The bytes of a payload whose first byte must be `version`.
Result<std::string, std::string> payload_bytes(std::string_view text, unsigned char version) {
  auto decoded = base64_decode_unpadded(text);
  if (!decoded) return Err("base64: " + decoded.error());
  // An empty decode has no version byte to check, and FieldReader relies on that byte being
  // present.
  if (decoded->empty()) return Err(std::string("empty payload"));
  const auto found = static_cast<unsigned char>((*decoded)[0]);
  if (found != version) return Err("unsupported wire version: " + std::to_string(found));
  return std::move(*decoded);
}

// The fields after the version (and, in a due payload, the due time).
Result<persistence::TaskWakeupHint, std::string> read_hint(FieldReader& reader) {
  persistence::TaskWakeupHint hint;
  auto instance_id = reader.read_text("instance_id");
  if (!instance_id) return Err(std::move(instance_id).error());
  hint.instance_id = std::move(*instance_id);
  auto task_id = reader.hash("task_id");
  if (!task_id) return Err(std::move(task_id).error());
  hint.task_id = TaskId(*task_id);
  auto definition_hash = reader.hash("definition_hash");
  if (!definition_hash) return Err(std::move(definition_hash).error());
  hint.definition_hash = DefinitionHash(*definition_hash);
  auto count = reader.u64("tag count");
  if (!count) return Err(std::move(count).error());
  // Each tag takes at least its 8-byte length, so a count the payload
  // cannot hold fails at the first missing tag without reserving for it.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto tag = reader.read_text("tags");
    if (!tag) return Err(std::move(tag).error());
    hint.tags.push_back(std::move(*tag));
  }
  return hint;
}

}  // namespace

// A hint with a due time is refused here; announcement_of sends such a hint on the due channel
// instead.
std::optional<std::string> build_task_ready_payload(const WorkflowSnapshot& snapshot) {
  const std::optional<persistence::TaskWakeupHint> hint = persistence::wakeup_hint(snapshot);
  if (!hint || hint->due_at) return std::nullopt;
  return encoded(std::string(1, static_cast<char>(kWireVersion)), *hint);
}

namespace {

// Every announcement a write sends passes here: an attempt made quiet
// (attempt.hpp) sends none, and one that is not notes what it sends.
Announcement as_attempted(Announcement announcement) {
  Attempt* attempt = current_attempt();
  // Outside an attempt, or with nothing to send, the announcement passes through unchanged and
  // nothing is recorded.
  if (attempt == nullptr || !announcement.payload) return announcement;
  // Only the payload is dropped and the channel is kept, so a quiet attempt sends nothing.
  if (attempt->quiet) return Announcement{announcement.channel, std::nullopt};
  attempt->announced = true;
  return announcement;
}

Announcement announcement_of(const std::optional<persistence::TaskWakeupHint>& hint) {
  if (!hint) return Announcement{};
  // The channel follows the hint: a due time sends the due payload on the due channel; otherwise
  // the kWireVersion payload goes on the ready channel.
  if (hint->due_at) return as_attempted(Announcement{kTaskDueChannel, due_payload(*hint)});
  return as_attempted(
      Announcement{kTaskReadyChannel, encoded(std::string(1, static_cast<char>(kWireVersion)), *hint)});
}

}  // namespace

Announcement build_ready_announcement(const WorkflowSnapshot& snapshot) {
  return as_attempted(Announcement{kTaskReadyChannel, build_task_ready_payload(snapshot)});
}

Announcement build_announcement(const WorkflowSnapshot& snapshot) {
  return announcement_of(persistence::wakeup_hint(snapshot));
}

Announcement build_unheld_announcement(const WorkflowSnapshot& snapshot) {
  return announcement_of(persistence::unheld_hint(snapshot));
}

Announcement build_hint_announcement(const persistence::TaskWakeupHint& hint) { return announcement_of(hint); }

Announcement build_look_now_announcement(const WorkflowSnapshot& snapshot) {
  return announcement_of(persistence::look_now_hint(snapshot));
}

Result<persistence::TaskWakeupHint, std::string> decode_task_ready_payload(std::string_view text) {
  auto bytes = payload_bytes(text, kWireVersion);
  if (!bytes) return Err(std::move(bytes).error());
  FieldReader reader(*bytes);
  return read_hint(reader);
}

Result<persistence::TaskWakeupHint, std::string> decode_task_due_payload(std::string_view text) {
  auto bytes = payload_bytes(text, kDueWireVersion);
  if (!bytes) return Err(std::move(bytes).error());
  FieldReader reader(*bytes);
  // Both parts of the due time are reported as "due" in errors; the seconds were written from a
  // signed value and are cast back to one below.
  auto secs = reader.u64("due");
  if (!secs) return Err(std::move(secs).error());
  auto nanos = reader.u32("due");
  if (!nanos) return Err(std::move(nanos).error());
  auto hint = read_hint(reader);
  if (!hint) return hint;
  // The due time is set only after every other field has decoded, so a failed decode returns the
  // error and never a partial hint.
  hint->due_at = UtcInstant::from_unix(static_cast<std::int64_t>(*secs), *nanos);
  return hint;
}

}  // namespace tamzel::postgres::wakeup
