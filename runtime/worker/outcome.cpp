#include "runtime/worker/outcome.hpp"

namespace tamzel::runtime::worker {

std::string extract_panic_message(const std::exception_ptr& payload) {
  if (!payload) return "Task panicked with unknown payload";
  try {
    std::rethrow_exception(payload);
  } catch (const char* text) {
    return text;
  } catch (const std::string& text) {
    return text;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Task panicked with unknown payload";
  }
}

}  // namespace tamzel::runtime::worker
