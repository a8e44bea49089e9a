/*
 * Encodes and decodes values in the server's binary format. Every integer crosses the wire
 * big-endian through the wire helpers, and each decoder first checks the column's OID and then the
 * exact byte length, returning a decode error built by type_mismatch or bad_length. Timestamps are
 * microseconds counted from the server's epoch and are shifted to and from Unix seconds here.
 * Arrays are framed by begin_array and cut into element views by split_array, while the templates
 * in the header encode and decode the elements themselves.
 */
#include "postgres/client/pg_types.hpp"

#include <bit>
#include <limits>

namespace tamzel::postgres {

namespace {
// The server counts timestamps from 2000-01-01T00:00:00Z.
constexpr std::int64_t kPgEpochUnixSecs = 946'684'800;
constexpr std::int64_t kMicrosPerSec = 1'000'000;

// Reads the big-endian bytes as unsigned and casts them to the signed T, so two's complement
// carries the sign: int2 bytes FF FE give 0xFFFE, which becomes -2.
template <class T>
PgResult<T> fixed_int(std::string_view wanted, Oid expected, Oid t, std::string_view raw) {
  if (t != expected) return Err(type_mismatch(wanted, t));
  if (raw.size() != sizeof(T)) return Err(bad_length(wanted, raw.size()));
  if constexpr (sizeof(T) == 2) {
    return static_cast<T>(wire::get_u16(raw.data()));
  } else if constexpr (sizeof(T) == 4) {
    return static_cast<T>(wire::get_u32(raw.data()));
  } else {
    return static_cast<T>(wire::get_u64(raw.data()));
  }
}
}  // namespace

namespace wire {
// High byte first: 0x1234 is written as 0x12 then 0x34.
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
std::uint16_t get_u16(const char* p) {
  // Each char is cast to uint8 before shifting, so a byte of 0x80 or more does not sign-extend
  // into the higher bits.
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(p[0]) << 8) | static_cast<std::uint8_t>(p[1]));
}
std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
  return v;
}
std::uint64_t get_u64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
  return v;
}
}  // namespace wire

PgError type_mismatch(std::string_view wanted, Oid found) {
  return PgError::decode("expected " + std::string(wanted) + ", found a column of type OID " +
                         std::to_string(found));
}

PgError bad_length(std::string_view wanted, std::size_t found) {
  return PgError::decode("expected " + std::string(wanted) + ", found " + std::to_string(found) + " bytes");
}

// The result is in microseconds, e.g. 2 s gives micros 2'000'000, while 1500 ns fails the
// divisibility check. The range test is on nanoseconds, so durations whose microseconds would
// still fit are also refused above that bound.
std::optional<PgInterval> PgInterval::from_duration(Duration d) {
  const u128 nanos = d.as_nanos();
  if (nanos > static_cast<u128>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  if (nanos % 1000 != 0) return std::nullopt;
  return PgInterval{static_cast<std::int64_t>(nanos / 1000), 0, 0};
}

PgResult<bool> PgType<bool>::decode(Oid t, std::string_view raw) {
  if (t != oid) return Err(type_mismatch("bool", t));
  if (raw.size() != 1) return Err(bad_length("bool", raw.size()));
  // Any non-zero byte reads as true.
  return raw[0] != 0;
}

PgResult<std::int16_t> PgType<std::int16_t>::decode(Oid t, std::string_view raw) {
  return fixed_int<std::int16_t>("int2", oid, t, raw);
}
PgResult<std::int32_t> PgType<std::int32_t>::decode(Oid t, std::string_view raw) {
  return fixed_int<std::int32_t>("int4", oid, t, raw);
}
PgResult<std::int64_t> PgType<std::int64_t>::decode(Oid t, std::string_view raw) {
  return fixed_int<std::int64_t>("int8", oid, t, raw);
}

// The double's IEEE 754 bit pattern is sent as a big-endian 64-bit integer; decode reverses it
// with the same bit_cast.
void PgType<double>::encode(double v, std::string& out) { wire::put_u64(out, std::bit_cast<std::uint64_t>(v)); }

PgResult<double> PgType<double>::decode(Oid t, std::string_view raw) {
  if (t != oid) return Err(type_mismatch("float8", t));
  if (raw.size() != 8) return Err(bad_length("float8", raw.size()));
  return std::bit_cast<double>(wire::get_u64(raw.data()));
}

// Any length is accepted, and the bytes are copied as they arrived.
PgResult<std::string> PgType<std::string>::decode(Oid t, std::string_view raw) {
  if (!accepts(t)) return Err(type_mismatch("text", t));
  return std::string(raw);
}

PgResult<Bytes> PgType<Bytes>::decode(Oid t, std::string_view raw) {
  if (t != oid) return Err(type_mismatch("bytea", t));
  return to_bytes(raw);
}

void PgType<UtcInstant>::encode(UtcInstant v, std::string& out) {
  // The supported range of instants (about +-262000 years) stays far inside
  // 64-bit microseconds, so this cannot overflow; the server refuses what
  // lies outside its own range.
  const std::int64_t micros = (v.unix_secs() - kPgEpochUnixSecs) * kMicrosPerSec + v.subsec_nanos() / 1000;
  wire::put_u64(out, static_cast<std::uint64_t>(micros));
}

PgResult<UtcInstant> PgType<UtcInstant>::decode(Oid t, std::string_view raw) {
  if (t != oid) return Err(type_mismatch("timestamptz", t));
  if (raw.size() != 8) return Err(bad_length("timestamptz", raw.size()));
  const auto micros = static_cast<std::int64_t>(wire::get_u64(raw.data()));
  // The server writes 'infinity' and '-infinity' as the largest and smallest int64.
  if (micros == std::numeric_limits<std::int64_t>::max()) return UtcInstant::max();
  if (micros == std::numeric_limits<std::int64_t>::min()) return UtcInstant::min();
  // Division truncates toward zero, so a negative remainder is moved into the previous second:
  // micros -1 gives secs 0 and rem -1, which become secs -1 and rem 999'999, i.e. 999'999'000 ns.
  std::int64_t secs = micros / kMicrosPerSec;
  std::int64_t rem = micros % kMicrosPerSec;
  if (rem < 0) {
    rem += kMicrosPerSec;
    secs -= 1;
  }
  return UtcInstant::from_unix(secs + kPgEpochUnixSecs, static_cast<std::uint32_t>(rem) * 1000u);
}

// 16 bytes in this order (micros, days, months), the layout decode reads back.
void PgType<PgInterval>::encode(const PgInterval& v, std::string& out) {
  wire::put_u64(out, static_cast<std::uint64_t>(v.micros));
  wire::put_u32(out, static_cast<std::uint32_t>(v.days));
  wire::put_u32(out, static_cast<std::uint32_t>(v.months));
}

PgResult<PgInterval> PgType<PgInterval>::decode(Oid t, std::string_view raw) {
  if (t != oid) return Err(type_mismatch("interval", t));
  if (raw.size() != 16) return Err(bad_length("interval", raw.size()));
  return PgInterval{static_cast<std::int64_t>(wire::get_u64(raw.data())),
                    static_cast<std::int32_t>(wire::get_u32(raw.data() + 8)),
                    static_cast<std::int32_t>(wire::get_u32(raw.data() + 12))};
}

namespace detail {

// Header words: dimension count, NULL flag, element OID, then for one dimension its size and lower
// bound. Three int4 values give 1, 0, 23, 3, 1 (20 bytes); an empty array stops after 12 bytes.
void begin_array(std::string& out, Oid element, std::size_t count) {
  wire::put_u32(out, count == 0 ? 0 : 1);  // dimensions
  wire::put_u32(out, 0);                   // no NULL element
  wire::put_u32(out, element);
  if (count == 0) return;
  wire::put_u32(out, static_cast<std::uint32_t>(count));
  wire::put_u32(out, 1);  // lower bound
}

// The element views point into raw, so they are valid only while raw's storage lives. The element
// OID is taken from the header, and each element's own decoder checks it against its type.
PgResult<ArrayHeader> split_array(std::string_view raw) {
  auto truncated = [&] { return PgError::decode("array value is truncated"); };
  if (raw.size() < 12) return Err(truncated());
  const auto dims = static_cast<std::int32_t>(wire::get_u32(raw.data()));
  ArrayHeader header;
  header.element = wire::get_u32(raw.data() + 8);
  if (dims == 0) return header;
  if (dims != 1) return Err(PgError::decode("expected a one-dimensional array, found " + std::to_string(dims) +
                                            " dimensions"));
  // 20 bytes: the 12-byte header plus the dimension's size and lower bound.
  if (raw.size() < 20) return Err(truncated());
  const auto count = static_cast<std::int32_t>(wire::get_u32(raw.data() + 12));
  if (count < 0) return Err(truncated());
  std::size_t pos = 20;
  header.elements.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    // pos never exceeds raw.size(), so this subtraction cannot wrap around.
    if (raw.size() - pos < 4) return Err(truncated());
    const auto len = static_cast<std::int32_t>(wire::get_u32(raw.data() + pos));
    pos += 4;
    // A length of -1 marks a NULL element.
    if (len < 0) return Err(PgError::decode("unexpected NULL array element"));
    if (raw.size() - pos < static_cast<std::size_t>(len)) return Err(truncated());
    header.elements.push_back(raw.substr(pos, static_cast<std::size_t>(len)));
    pos += static_cast<std::size_t>(len);
  }
  return header;
}

}  // namespace detail

}  // namespace tamzel::postgres
