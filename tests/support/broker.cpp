/*
 * Drives a RabbitMQ node through broker.sh, run by bash with the broker's directory as first
 * argument, and logs in over AMQP to learn when it is ready. The ports file in that directory
 * carries the port numbers from the process that starts a broker to one that attaches later. Two
 * flags steer the life cycle: owned_ decides whether the destructor shuts the broker down,
 * running_ whether stop() has anything to do.
 */
#include "support/broker.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ombrix::testing {
namespace {

const char* kScript = OMBRIX_SOURCE_DIR "/tests/support/broker.sh";

// Free loopback ports, all held open until every one is chosen so that none repeats.
std::vector<int> freePorts(int count) {
  std::vector<int> fds, ports;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed sin_port lets bind pick a free port; getsockname then writes the chosen one back
    // into a.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot find a free port");
    }
    fds.push_back(fd);
    ports.push_back(ntohs(a.sin_port));
  }
  for (int fd : fds) ::close(fd);
  return ports;
}

// Does a complete login, since a port that accepts TCP may belong to a broker that cannot serve
// clients yet. The one-second limit applies to the connect and to the handshake separately.
bool canLogIn(int port) {
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  timeval timeout{1, 0};
  bool ok = false;
  if (socket && amqp_socket_open_noblock(socket, "127.0.0.1", port, &timeout) == AMQP_STATUS_OK) {
    amqp_set_handshake_timeout(conn, &timeout);
    ok = amqp_login(conn, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type ==
         AMQP_RESPONSE_NORMAL;
    if (ok) amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  }
  // This also frees the socket object, which belongs to the connection.
  amqp_destroy_connection(conn);
  return ok;
}

}  // namespace

std::unique_ptr<Broker> Broker::Start(const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::unique_ptr<Broker> b(new Broker(std::filesystem::absolute(dir)));
  auto ports = freePorts(4);
  b->amqpPort_ = ports[0], b->amqpsPort_ = ports[1], b->epmdPort_ = ports[2], b->distPort_ = ports[3];
  // The temporary stream closes at the end of the statement, so the file is complete before
  // start() runs the script.
  std::ofstream(b->dir_ / "ports") << fmt::format("AMQP_PORT={}\nAMQPS_PORT={}\nEPMD_PORT={}\nDIST_PORT={}\n",
                                                  b->amqpPort_, b->amqpsPort_, b->epmdPort_, b->distPort_);
  // Set before start(), so that a throw from there still leads to shutdown() when b is destroyed:
  // after a time-out in waitReady() running_ is already true and the script gets stop, after a
  // failed start it gets only stop-epmd.
  b->owned_ = true;
  b->start();
  return b;
}

std::unique_ptr<Broker> Broker::Attach(const std::filesystem::path& dir) {
  std::unique_ptr<Broker> b(new Broker(std::filesystem::absolute(dir)));
  b->readPorts();
  // Taken for granted, not checked: without it stop() would return early and shutdown() could not
  // end a broker that another process started.
  b->running_ = true;
  return b;
}

Broker& Broker::Shared() {
  // If the lambda throws, the static stays uninitialised and the next call tries again.
  static std::unique_ptr<Broker> shared = [] {
    const char* dir = std::getenv("OMBRIX_TEST_BROKER_DIR");
    if (dir == nullptr) throw std::runtime_error("OMBRIX_TEST_BROKER_DIR is not set: run the test through ctest");
    return Attach(dir);
  }();
  return *shared;
}

Broker::~Broker() {
  if (owned_) shutdown();
}

void Broker::readPorts() {
  std::ifstream in(dir_ / "ports");
  std::string line;
  while (std::getline(in, line)) {
    // AMQP_PORT=40001 splits at position 9 into key and value. Lines without = are skipped, but a
    // value that is not a number makes std::stoi throw, whatever the key.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    int value = std::stoi(line.substr(eq + 1));
    std::string key = line.substr(0, eq);
    if (key == "AMQP_PORT") amqpPort_ = value;
    if (key == "AMQPS_PORT") amqpsPort_ = value;
    if (key == "EPMD_PORT") epmdPort_ = value;
    if (key == "DIST_PORT") distPort_ = value;
  }
  // A missing file ends here too: getline fails at once and the port keeps its initial 0.
  if (amqpPort_ == 0) throw std::runtime_error("no broker ports in " + dir_.string());
}

platform::ProcessOutput Broker::script(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{kScript, dir_.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = platform::systemProcessRunner().run("bash", argv);
  // Only a failure to run bash throws here; a non-zero exit comes back in the result for the
  // caller to check.
  if (!out) throw std::runtime_error("cannot run broker.sh: " + out.error().text());
  return *out;
}

void Broker::start() {
  auto out = script({"start"});
  if (!out.succeeded()) throw std::runtime_error("broker start failed: " + out.err);
  running_ = true;
  waitReady();
}

void Broker::waitReady() const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!canLogIn(amqpPort_)) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("broker not ready after 90 s; see " + (dir_ / "log").string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void Broker::stop() {
  if (!running_) return;
  script({"stop"});
  running_ = false;
}

// The node goes down before epmd, the port mapper it registers with. Clearing owned_ keeps the
// destructor from doing this again after an explicit call.
void Broker::shutdown() {
  stop();
  script({"stop-epmd"});
  owned_ = false;
}

std::string Broker::url(const std::string& user, const std::string& password) const {
  return fmt::format("amqp://{}:{}@127.0.0.1:{}/", user, password, amqpPort_);
}

std::string Broker::tlsUrl(const std::string& host) const {
  return fmt::format("amqps://guest:guest@{}:{}/", host, amqpsPort_);
}

platform::ProcessOutput Broker::ctl(const std::vector<std::string>& args) const {
  std::vector<std::string> all{"ctl"};
  all.insert(all.end(), args.begin(), args.end());
  return script(all);
}

void Broker::addUser(const std::string& user, const std::string& password) const {
  // The user must exist before rights can be set; the three patterns stand for configure, write
  // and read.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"add_user", user, password}, {"set_permissions", "-p", "/", user, ".*", ".*", ".*"}}) {
    auto out = ctl(args);
    if (!out.succeeded()) throw std::runtime_error("rabbitmqctl " + args[0] + " failed: " + out.err);
  }
}

void Broker::closeConnectionsOf(const std::string& user) const {
  auto out = ctl({"list_connections", "-q", "--no-table-headers", "pid", "user"});
  std::istringstream lines(out.out);
  std::string line;
  while (std::getline(lines, line)) {
    auto tab = line.find('\t');
    // The whole rest of the line must equal the name, so closing for "al" leaves "alice"
    // connected.
    if (tab == std::string::npos || line.substr(tab + 1) != user) continue;
    ctl({"close_connection", line.substr(0, tab), "closed by the test"});
  }
}

}  // namespace ombrix::testing
