// Connection texts against libpq's own reading: a text libpq refuses is
// refused and never shown; of one it reads, every password libpq would use
// is masked in messages, the shown text keeps what libpq reads but for the
// masks, and the reading finds the fault libpq stops at exactly when libpq
// refuses.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "postgres/connection_text.hpp"
#include "postgres/url_redaction.hpp"
#include "tests/postgres/libpq_oracle.hpp"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamzel::postgres;
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (auto disagreement = redaction_disagreement(text)) fail(*disagreement);
  if (text.find('\0') == std::string::npos) {
    const bool refused = !libpq_refusal(text).empty();
    if (refused != read_connection_text(text).fault.has_value()) {
      fail("the reading and libpq part ways on whether [" + printable(text) + "] can be read");
    }
  }
  return 0;
}
