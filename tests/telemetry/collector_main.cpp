// The fake collector as a program of its own, for Python tests and
// benchmarks that need somewhere to export to. It listens on a loopback port,
// prints "port <n>" and then answers one line per request read from standard
// input:
//
//   count                  -> the number of spans received so far
//   count <key> <value>    -> of those, the spans whose attribute <key> reads <value>
//
// It exits at the end of its input.
#include <iostream>
#include <sstream>
#include <string>

#include "tests/telemetry/fake_collector.hpp"

int main() {
  using tamzel::runtime::trace_context::testing::FakeCollector;
  using tamzel::runtime::trace_context::testing::ReceivedSpan;
  FakeCollector collector;
  std::cout << "port " << collector.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    std::string key;
    std::string value;
    words >> command >> key >> value;
    if (command != "count") {
      std::cout << "error: unknown request" << std::endl;
      continue;
    }
    std::size_t n = 0;
    for (const ReceivedSpan& s : collector.spans()) {
      if (key.empty() || s.attribute(key) == value) ++n;
    }
    std::cout << n << std::endl;
  }
  return 0;
}
