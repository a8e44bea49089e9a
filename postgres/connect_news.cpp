#include "postgres/connect_news.hpp"

#include <mutex>
#include <string>
#include <unordered_set>

namespace tamzel::postgres {

namespace {

struct Connected {
  std::mutex mu;
  std::unordered_set<std::string> urls;
};

// Never destroyed: a worker thread may still connect while the process exits.
Connected& connected() {
  static auto* state = new Connected;
  return *state;
}

}  // namespace

ConnectNews connect_news_for(std::string_view url) {
  Connected& c = connected();
  std::lock_guard lock(c.mu);
  return c.urls.contains(std::string(url)) ? ConnectNews::Again : ConnectNews::First;
}

void note_connected(std::string_view url) {
  Connected& c = connected();
  std::lock_guard lock(c.mu);
  c.urls.emplace(url);
}

}  // namespace tamzel::postgres
