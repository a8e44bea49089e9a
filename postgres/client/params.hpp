#pragma once
// The parameters of one statement, each bound with its type OID and sent in
// the binary format:
//
//   Params p(instance_id, task_id, std::optional<UtcInstant>{});  // $1 text, $2 bytea, $3 NULL timestamptz
//
// A value is encoded when it is added, so the caller's objects need not
// outlive the Params.
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "postgres/client/pg_types.hpp"

namespace tamzel::postgres {

class Params {
 public:
  Params() = default;
  template <class... Ts>
  explicit Params(const Ts&... values) {
    (add(values), ...);
  }

  template <class T>
  Params& add(const T& value) {
    // Decaying const T& turns a string literal into const char*.
    using Trait = PgType<std::decay_t<const T&>>;
    const std::size_t start = buffer_.size();
    Trait::encode(value, buffer_);
    entries_.push_back({Trait::oid, start, buffer_.size() - start, false});
    return *this;
  }
  template <class T>
  Params& add(const std::optional<T>& value) {
    if (value) return add(*value);
    entries_.push_back({PgType<T>::oid, buffer_.size(), 0, true});
    return *this;
  }
  // A typed NULL.
  template <class T>
  Params& add_null() {
    return add(std::optional<T>{});
  }

  int size() const { return static_cast<int>(entries_.size()); }

  // The four parallel arrays libpq takes; valid until the next add.
  struct Native {
    std::vector<Oid> types;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
  };
  Native native() const;

 private:
  struct Entry {
    Oid type;
    std::size_t offset;
    std::size_t length;
    bool null;
  };
  std::string buffer_;
  std::vector<Entry> entries_;
};

}  // namespace tamzel::postgres
