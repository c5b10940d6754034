// The `broker` CTest fixture: `ombrix_test_broker start DIR` leaves a broker running for the
// tests of one ctest run; `ombrix_test_broker stop DIR` ends it.
#include <cstring>
#include <exception>
#include <iostream>

#include "support/broker.hpp"

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "start") != 0 && std::strcmp(argv[1], "stop") != 0)) {
    std::cerr << "usage: ombrix_test_broker start|stop DIR\n";
    return 2;
  }
  try {
    if (std::strcmp(argv[1], "start") == 0) {
      auto broker = ombrix::testing::Broker::Start(argv[2]);
      broker->release();
      std::cout << "broker ready on 127.0.0.1:" << broker->port() << "\n";
    } else {
      ombrix::testing::Broker::Attach(argv[2])->shutdown();
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
