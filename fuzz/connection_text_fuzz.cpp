// Connection texts against libpq's own reading: every password libpq would
// use is masked, nothing else changes meaning, and the redacted text stays
// within one mask per password of the original.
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

  const auto fields = find_secret_fields(text);
  std::size_t previous_end = 0;
  for (const SecretField& f : fields) {
    if (f.begin < previous_end || f.end < f.begin || f.end > text.size()) fail("fields out of order or bounds");
    previous_end = f.end;
  }
  const std::string redacted = redact_connection_url(text);
  if (redacted.size() > text.size() + fields.size() * kRedactedPassword.size()) fail("redaction grew the text");

  if (auto disagreement = redaction_disagreement(text)) fail(*disagreement);
  return 0;
}
