#include "postgres/wakeup/payload.hpp"

#include <cstdint>

#include "core/text/utf8.hpp"
#include "postgres/wakeup/base64.hpp"

namespace tamzel::postgres::wakeup {

namespace {

void put_u64_le(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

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

  Result<std::uint64_t, std::string> u64(std::string_view field) {
    auto raw = take(field, 8);
    if (!raw) return Err(std::move(raw).error());
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>((*raw)[i]);
    return v;
  }

  Result<Hash32, std::string> hash(std::string_view field) {
    auto raw = take(field, 32);
    if (!raw) return Err(std::move(raw).error());
    Hash32::Bytes32 bytes;
    for (std::size_t i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>((*raw)[i]);
    return Hash32(bytes);
  }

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
  std::size_t pos_ = 1;  // after the wire version
};

}  // namespace

std::optional<std::string> build_task_ready_payload(const WorkflowSnapshot& snapshot) {
  const auto* in_progress = snapshot.state.get_if<WorkflowSnapshotState::InProgress>();
  if (!in_progress) return std::nullopt;
  const auto* at = in_progress->position.get_if<ExecutionPosition::AtTask>();
  if (!at) return std::nullopt;
  for (const bool with_tags : {true, false}) {
    std::string bytes;
    bytes.push_back(static_cast<char>(kWireVersion));
    put_text(bytes, snapshot.instance_id);
    put_hash(bytes, at->task_id);
    put_hash(bytes, snapshot.definition_hash);
    put_u64_le(bytes, with_tags ? snapshot.task_tags.size() : 0);
    if (with_tags) {
      for (const std::string& tag : snapshot.task_tags) put_text(bytes, tag);
    }
    std::string text = base64_encode_unpadded(bytes);
    if (text.size() < kNotifyPayloadLimit) return text;
  }
  return std::nullopt;
}

Result<persistence::TaskWakeupHint, std::string> decode_task_ready_payload(std::string_view text) {
  auto decoded = base64_decode_unpadded(text);
  if (!decoded) return Err("base64: " + decoded.error());
  const std::string& bytes = *decoded;
  if (bytes.empty()) return Err(std::string("empty payload"));
  const auto version = static_cast<unsigned char>(bytes[0]);
  if (version != kWireVersion) return Err("unsupported wire version: " + std::to_string(version));

  FieldReader reader(bytes);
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

}  // namespace tamzel::postgres::wakeup
