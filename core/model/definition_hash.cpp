// The canonical text of a definition and its digest. Every byte here is part
// of a stored contract: instances are resumed only against a definition
// whose text hashes the same, so nothing may depend on map order, locale or
// float widening.
#include "core/model/serializable.hpp"
#include "core/text/float_format.hpp"

namespace tamzel {

namespace {

using SC = SerializableContinuation;

// Writes a chain: each node's own piece, then the chain goes on with its
// successor (a fork's successor is its join task, whose text follows "J:").
// Chains are followed in a loop; only nested chains recurse.
template <class Put>
void write_chain(const SC* node, Put& put) {
  for (; node; node = node->successor()) {
    std::visit(
        [&](const auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, SC::Task>) {
            put("T:");
            put(n.id);
            if (n.timeout_ms) {
              put(":t:");
              put(u128_to_string(*n.timeout_ms));
            }
            if (n.retry_policy) {
              // max_delay is deliberately left out of the text.
              put(":r:");
              put(u128_to_string(n.retry_policy->max_retries));
              put(":");
              put(u128_to_string(n.retry_policy->initial_delay.as_millis()));
              put(":");
              put(text::format_plain(n.retry_policy->backoff_multiplier));
            }
            if (n.version) {
              put(":v:");
              put(*n.version);
            }
            put(";");
          } else if constexpr (std::is_same_v<T, SC::Fork>) {
            put("F:");
            put(n.id);
            put("[");
            for (const auto& branch : n.branches) {
              write_chain(branch.get(), put);
              put(",");
            }
            put("]");
            if (n.join_task) put("J:");
          } else if constexpr (std::is_same_v<T, SC::Delay>) {
            put("D:");
            put(n.id);
            put(":");
            put(u128_to_string(n.duration_ms));
            put(";");
          } else if constexpr (std::is_same_v<T, SC::AwaitSignal>) {
            put("S:");
            put(n.signal_id);
            put(":");
            put(n.signal_name);
            if (n.timeout_ms) {
              put(":t:");
              put(u128_to_string(*n.timeout_ms));
            }
            put(";");
          } else if constexpr (std::is_same_v<T, SC::Branch>) {
            put("B:");
            put(n.id);
            put("{");
            // std::map orders std::string keys by their bytes as unsigned
            // values, a prefix before its extensions.
            for (const auto& [key, chain] : n.branches) {
              put(key);
              put("=>");
              write_chain(chain.get(), put);
              put(",");
            }
            put("}");
            if (n.default_chain) {
              put("_=>");
              write_chain(n.default_chain.get(), put);
            }
            put(";");
          } else if constexpr (std::is_same_v<T, SC::Loop>) {
            put("L:");
            put(n.id);
            put(":");
            put(u128_to_string(n.max_iterations));
            put(":");
            put(on_max_text(n.on_max));
            put("{");
            write_chain(n.body.get(), put);
            put("};");
          } else {
            put("CW:");
            put(n.id);
            put("{");
            write_chain(n.child.get(), put);
            put("};");
          }
        },
        node->node());
  }
}

}  // namespace

void hash_continuation(const SerializableContinuation& root, crypto::Sha256& sha) {
  auto put = [&sha](std::string_view piece) { sha.update(piece); };
  write_chain(&root, put);
}

std::string canonical_text(const SerializableContinuation& root) {
  std::string out;
  auto put = [&out](std::string_view piece) { out.append(piece); };
  write_chain(&root, put);
  return out;
}

DefinitionHash SerializableContinuation::compute_definition_hash() const {
  crypto::Sha256 sha;
  hash_continuation(*this, sha);
  return DefinitionHash(Hash32::from_digest(sha));
}

}  // namespace tamzel
