#pragma once
#include <string>
#include <string_view>

namespace tamzel {

// Linux keeps at most 15 bytes of a thread name: cut longer names at the last
// UTF-8 character boundary that fits.
std::string truncate_thread_name(std::string_view name);

// Names the calling thread. Best effort: a failed rename is ignored and never
// stops the thread from doing its work.
void set_current_thread_name(std::string_view name);

}  // namespace tamzel
