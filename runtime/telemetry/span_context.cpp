#include "runtime/telemetry/span_context.hpp"

#include <algorithm>
#include <span>

#include "core/crypto/random.hpp"

namespace tamzel::runtime::trace_context {

namespace {

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

char* write_hex(char* out, std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::uint8_t b : bytes) {
    *out++ = kDigits[b >> 4];
    *out++ = kDigits[b & 0xF];
  }
  return out;
}

int lower_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Exactly 2 * out.size() lowercase hexadecimal characters.
bool read_hex(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = lower_hex_digit(text[2 * i]);
    const int lo = lower_hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

// Ids are drawn for every span the filter enables, sampled or not: from the
// fast per-thread generator, never a system call each.
template <std::size_t N>
std::array<std::uint8_t, N> random_nonzero() {
  static_assert(N % 8 == 0);
  std::array<std::uint8_t, N> id{};
  do {
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t word = crypto::fast_random_u64();
      for (std::size_t j = 0; j < 8; ++j, word >>= 8) id[i + j] = static_cast<std::uint8_t>(word);
    }
  } while (all_zero(id));
  return id;
}

}  // namespace

bool SpanContext::is_valid() const { return !all_zero(trace_id) && !all_zero(span_id); }

std::string SpanContext::trace_parent() const {
  // Taken at every save of a snapshot: written in place, one allocation.
  std::string out(55, '-');
  out[0] = '0';
  out[1] = '0';
  write_hex(out.data() + 3, trace_id);
  write_hex(out.data() + 36, span_id);
  out[53] = '0';
  out[54] = sampled ? '1' : '0';
  return out;
}

std::optional<SpanContext> parse_trace_parent(std::string_view text) {
  // version(2) - trace id(32) - span id(16) - flags(2)
  constexpr std::size_t kLength = 55;
  if (text.size() < kLength) return std::nullopt;
  std::array<std::uint8_t, 1> version{};
  std::array<std::uint8_t, 1> flags{};
  SpanContext context;
  if (!read_hex(text.substr(0, 2), version) || version[0] == 0xFF) return std::nullopt;
  if (text[2] != '-' || text[35] != '-' || text[52] != '-') return std::nullopt;
  if (!read_hex(text.substr(3, 32), context.trace_id) || !read_hex(text.substr(36, 16), context.span_id) ||
      !read_hex(text.substr(53, 2), flags)) {
    return std::nullopt;
  }
  // Version 00 is exactly this long; later versions may only append fields.
  if (text.size() > kLength && (version[0] == 0 || text[kLength] != '-')) return std::nullopt;
  if (!context.is_valid()) return std::nullopt;
  context.sampled = (flags[0] & 0x01) != 0;
  context.remote = true;
  return context;
}

TraceId random_trace_id() { return random_nonzero<16>(); }
OtelSpanId random_span_id() { return random_nonzero<8>(); }

}  // namespace tamzel::runtime::trace_context
