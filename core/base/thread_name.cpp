#include "core/base/thread_name.hpp"

#include <pthread.h>

namespace tamzel {

std::string truncate_thread_name(std::string_view name) {
  constexpr std::size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
  std::size_t cut = kMax;
  // Step back over continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  const std::string truncated = truncate_thread_name(name);
  (void)pthread_setname_np(pthread_self(), truncated.c_str());
}

}  // namespace tamzel
