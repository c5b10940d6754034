// ombrix-request: sends one request to a served queue and prints the reply. For technicians on
// site ("is the drawer answering?") and for scripts.
//
//   ombrix-request [-t SECONDS] QUEUE [TEXT | -f FILE]     (no TEXT: the request is read from stdin)
//
// The broker's connection string comes from OMBRIX_CONNECTION_STRING, or from ombrix.conf in the
// working directory; never from the command line, where the process list would show its password.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "config/envfile.hpp"
#include "tools/request.hpp"

namespace {

int usage() {
  std::cerr << "usage: ombrix-request [-t SECONDS] QUEUE [TEXT | -f FILE]\n"
               "  sends TEXT (or FILE, or standard input) to QUEUE and prints the reply;\n"
               "  the broker comes from OMBRIX_CONNECTION_STRING or ./ombrix.conf\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  int i = 1;
  if (i + 1 < argc && std::string(argv[i]) == "-t") {
    seconds = std::atoi(argv[i + 1]);
    if (seconds <= 0) return usage();
    i += 2;
  }
  if (i >= argc || std::string(argv[i]).starts_with("-")) return usage();
  std::string queue = argv[i++];

  std::string body;
  if (i < argc && std::string(argv[i]) == "-f") {
    if (i + 1 >= argc) return usage();
    std::ifstream in(argv[i + 1], std::ios::binary);
    if (!in) {
      std::cerr << "ombrix-request: cannot read " << argv[i + 1] << "\n";
      return 2;
    }
    body.assign(std::istreambuf_iterator<char>(in), {});
  } else if (i < argc) {
    body = argv[i];
  } else {
    body.assign(std::istreambuf_iterator<char>(std::cin), {});
  }

  std::string url;
  if (const char* env = std::getenv("OMBRIX_CONNECTION_STRING"); env != nullptr && *env != '\0') {
    url = env;
  } else if (auto conf = ombrix::config::readEnvFile("ombrix.conf"); conf && conf->contains("OMBRIX_CONNECTION_STRING")) {
    url = conf->at("OMBRIX_CONNECTION_STRING");
  }
  if (url.empty()) {
    std::cerr << "ombrix-request: no connection string: set OMBRIX_CONNECTION_STRING or run where ombrix.conf holds one\n";
    return 2;
  }

  auto reply = ombrix::tools::request(url, queue, body, std::chrono::seconds(seconds));
  if (!reply) {
    std::cerr << "ombrix-request: " << queue << ": " << reply.error().text() << "\n";
    return 1;
  }
  std::cout << *reply;
  if (!reply->empty() && reply->back() != '\n') std::cout << "\n";
  return 0;
}
