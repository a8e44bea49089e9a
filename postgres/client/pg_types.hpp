#pragma once
// How values travel to and from the server: every parameter is sent with an
// explicit type OID in the binary format, and every column is read in the
// binary format, so no value is ever rebuilt from text the session's
// DateStyle, TimeZone or extra_float_digits could change.
//
// PgType<T> is the one trait per C++ type: its OID (and the OID of an array of
// it), its binary encoder, and its decoder, which also checks that the column
// has a type the value can come from. std::optional<T> stands for a nullable
// value and std::vector<T> for a one-dimensional array (Bytes excepted: a
// byte string is bytea).
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.hpp"
#include "core/model/hash32.hpp"
#include "core/time/duration.hpp"
#include "core/time/instant.hpp"
#include "postgres/client/pg_error.hpp"

namespace tamzel::postgres {

using Oid = unsigned int;

namespace oid {
inline constexpr Oid kBool = 16;
inline constexpr Oid kBytea = 17;
inline constexpr Oid kName = 19;
inline constexpr Oid kInt8 = 20;
inline constexpr Oid kInt2 = 21;
inline constexpr Oid kInt4 = 23;
inline constexpr Oid kText = 25;
inline constexpr Oid kFloat8 = 701;
inline constexpr Oid kUnknown = 705;
inline constexpr Oid kBoolArray = 1000;
inline constexpr Oid kBpchar = 1042;
inline constexpr Oid kVarchar = 1043;
inline constexpr Oid kByteaArray = 1001;
inline constexpr Oid kInt2Array = 1005;
inline constexpr Oid kInt4Array = 1007;
inline constexpr Oid kTextArray = 1009;
inline constexpr Oid kInt8Array = 1016;
inline constexpr Oid kFloat8Array = 1022;
inline constexpr Oid kTimestamptz = 1184;
inline constexpr Oid kTimestamptzArray = 1185;
inline constexpr Oid kInterval = 1186;
}  // namespace oid

// An interval as the server holds it: months, days and microseconds are
// separate fields that do not convert into each other.
struct PgInterval {
  std::int64_t micros = 0;
  std::int32_t days = 0;
  std::int32_t months = 0;

  // 0 months, 0 days and the duration's microseconds; none when the duration
  // is not a whole number of microseconds or its nanoseconds do not fit a
  // signed 64-bit integer.
  static std::optional<PgInterval> from_duration(Duration d);

  friend bool operator==(const PgInterval&, const PgInterval&) = default;
};

// Big-endian integers, the byte order of the binary format.
namespace wire {
void put_u16(std::string& out, std::uint16_t v);
void put_u32(std::string& out, std::uint32_t v);
void put_u64(std::string& out, std::uint64_t v);
std::uint16_t get_u16(const char* p);
std::uint32_t get_u32(const char* p);
std::uint64_t get_u64(const char* p);
}  // namespace wire

// "expected bytea, found column of type OID 25"-style texts for decoders.
PgError type_mismatch(std::string_view wanted, Oid found);
PgError bad_length(std::string_view wanted, std::size_t found);

template <class T>
struct PgType;  // no trait: the type cannot be sent or read

template <>
struct PgType<bool> {
  static constexpr Oid oid = oid::kBool;
  static constexpr Oid array_oid = oid::kBoolArray;
  static bool accepts(Oid t) { return t == oid; }
  static void encode(bool v, std::string& out) { out.push_back(v ? 1 : 0); }
  static PgResult<bool> decode(Oid t, std::string_view raw);
};

template <>
struct PgType<std::int16_t> {
  static constexpr Oid oid = oid::kInt2;
  static constexpr Oid array_oid = oid::kInt2Array;
  static bool accepts(Oid t) { return t == oid; }
  static void encode(std::int16_t v, std::string& out) { wire::put_u16(out, static_cast<std::uint16_t>(v)); }
  static PgResult<std::int16_t> decode(Oid t, std::string_view raw);
};

template <>
struct PgType<std::int32_t> {
  static constexpr Oid oid = oid::kInt4;
  static constexpr Oid array_oid = oid::kInt4Array;
  static bool accepts(Oid t) { return t == oid; }
  static void encode(std::int32_t v, std::string& out) { wire::put_u32(out, static_cast<std::uint32_t>(v)); }
  static PgResult<std::int32_t> decode(Oid t, std::string_view raw);
};

template <>
struct PgType<std::int64_t> {
  static constexpr Oid oid = oid::kInt8;
  static constexpr Oid array_oid = oid::kInt8Array;
  static bool accepts(Oid t) { return t == oid; }
  static void encode(std::int64_t v, std::string& out) { wire::put_u64(out, static_cast<std::uint64_t>(v)); }
  static PgResult<std::int64_t> decode(Oid t, std::string_view raw);
};

template <>
struct PgType<double> {
  static constexpr Oid oid = oid::kFloat8;
  static constexpr Oid array_oid = oid::kFloat8Array;
  static bool accepts(Oid t) { return t == oid; }
  static void encode(double v, std::string& out);
  static PgResult<double> decode(Oid t, std::string_view raw);
};

// Text goes out as text; it comes back from any of the string types (SHOW
// answers text, current_database() answers name).
template <>
struct PgType<std::string> {
  static constexpr Oid oid = oid::kText;
  static constexpr Oid array_oid = oid::kTextArray;
  static bool accepts(Oid t) {
    return t == oid::kText || t == oid::kVarchar || t == oid::kName || t == oid::kBpchar || t == oid::kUnknown;
  }
  static void encode(std::string_view v, std::string& out) { out.append(v); }
  static PgResult<std::string> decode(Oid t, std::string_view raw);
};
template <>
struct PgType<std::string_view> : PgType<std::string> {};
template <>
struct PgType<const char*> : PgType<std::string> {};

template <>
struct PgType<Bytes> {
  static constexpr Oid oid = oid::kBytea;
  static constexpr Oid array_oid = oid::kByteaArray;
  static bool accepts(Oid t) { return t == oid; }
  static void encode(const Bytes& v, std::string& out) { out.append(as_text(v)); }
  static PgResult<Bytes> decode(Oid t, std::string_view raw);
};

// Task ids and definition hashes are stored as their 32 raw bytes.
template <std::derived_from<Hash32> H>
struct PgType<H> {
  static constexpr Oid oid = oid::kBytea;
  static constexpr Oid array_oid = oid::kByteaArray;
  static bool accepts(Oid t) { return t == oid; }
  static void encode(const H& v, std::string& out) {
    out.append(reinterpret_cast<const char*>(v.bytes().data()), v.bytes().size());
  }
  static PgResult<H> decode(Oid t, std::string_view raw);
};

template <>
struct PgType<UtcInstant> {
  static constexpr Oid oid = oid::kTimestamptz;
  static constexpr Oid array_oid = oid::kTimestamptzArray;
  static bool accepts(Oid t) { return t == oid; }
  // Whole microseconds: the server's resolution; finer digits are dropped
  // toward the past.
  static void encode(UtcInstant v, std::string& out);
  // 'infinity' and '-infinity' read as the last and first supported instants.
  static PgResult<UtcInstant> decode(Oid t, std::string_view raw);
};

template <>
struct PgType<PgInterval> {
  static constexpr Oid oid = oid::kInterval;
  static constexpr Oid array_oid = 1187;
  static bool accepts(Oid t) { return t == oid; }
  static void encode(const PgInterval& v, std::string& out);
  static PgResult<PgInterval> decode(Oid t, std::string_view raw);
};

// A one-dimensional array with lower bound 1 and no NULL element; the empty
// array has no dimension at all, as the server writes it.
template <class T>
  requires requires { PgType<T>::array_oid; }
struct PgType<std::vector<T>> {
  static constexpr Oid oid = PgType<T>::array_oid;
  static bool accepts(Oid t) { return t == oid || (oid == oid::kTextArray && t == 1015 /* varchar[] */); }
  static void encode(const std::vector<T>& v, std::string& out);
  static PgResult<std::vector<T>> decode(Oid t, std::string_view raw);
};

namespace detail {
// Splits a binary array into its elements after checking the header: one
// dimension at most, lower bound 1, no NULL, elements of an accepted type.
struct ArrayHeader {
  Oid element = 0;
  std::vector<std::string_view> elements;
};
PgResult<ArrayHeader> split_array(std::string_view raw);
void begin_array(std::string& out, Oid element, std::size_t count);
}  // namespace detail

template <class T>
  requires requires { PgType<T>::array_oid; }
void PgType<std::vector<T>>::encode(const std::vector<T>& v, std::string& out) {
  detail::begin_array(out, PgType<T>::oid, v.size());
  std::string item_bytes;
  for (const T& item : v) {
    item_bytes.clear();
    PgType<T>::encode(item, item_bytes);
    wire::put_u32(out, static_cast<std::uint32_t>(item_bytes.size()));
    out.append(item_bytes);
  }
}

template <class T>
  requires requires { PgType<T>::array_oid; }
PgResult<std::vector<T>> PgType<std::vector<T>>::decode(Oid t, std::string_view raw) {
  if (!accepts(t)) return Err(type_mismatch("an array", t));
  auto header = detail::split_array(raw);
  if (!header) return Err(std::move(header).error());
  std::vector<T> out;
  out.reserve(header->elements.size());
  for (std::string_view item : header->elements) {
    auto value = PgType<T>::decode(header->element, item);
    if (!value) return Err(std::move(value).error());
    out.push_back(std::move(value).value());
  }
  return out;
}

template <std::derived_from<Hash32> H>
PgResult<H> PgType<H>::decode(Oid t, std::string_view raw) {
  if (!accepts(t)) return Err(type_mismatch("bytea", t));
  if (raw.size() != 32) return Err(bad_length("a 32-byte id", raw.size()));
  Hash32::Bytes32 bytes;
  for (std::size_t i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(raw[i]);
  return H(Hash32(bytes));
}

}  // namespace tamzel::postgres
