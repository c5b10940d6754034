#pragma once
// A throw-away RabbitMQ on loopback (tests/support/broker.sh), on ports chosen free at start.
// Tests either start their own (Broker::Start, stopped by the destructor) or use the one the
// `broker` CTest fixture started for the whole run (Broker::Shared, see broker.cmake).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace ombrix::testing {

class Broker {
 public:
  // A fresh broker with its data in `dir` (wiped first); returns once it accepts logins.
  static std::unique_ptr<Broker> Start(const std::filesystem::path& dir);
  // The broker another process started in `dir`; not stopped by the destructor.
  static std::unique_ptr<Broker> Attach(const std::filesystem::path& dir);
  // The fixture's broker, named by OMBRIX_TEST_BROKER_DIR; fails the calling test when unset.
  static Broker& Shared();

  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  void stop();     // graceful; the data stays
  void start();    // again after stop(), with the same ports and data; waits until ready
  void restart() { stop(); start(); }
  // Ends the broker and its epmd for good (the destructor does it for owned brokers).
  void shutdown();
  // Lets the broker outlive this object (the fixture's start step).
  void release() { owned_ = false; }

  int port() const { return amqpPort_; }
  int tlsPort() const { return amqpsPort_; }
  std::string url(const std::string& user = "guest", const std::string& password = "guest") const;
  // amqps:// to `host` (the certificate names "localhost").
  std::string tlsUrl(const std::string& host = "localhost") const;
  std::filesystem::path caFile() const { return dir_ / "tls" / "ca.crt"; }
  std::filesystem::path otherCaFile() const { return dir_ / "tls" / "other-ca.crt"; }

  // rabbitmqctl against this broker (about a second each: Erlang starts every time).
  platform::ProcessOutput ctl(const std::vector<std::string>& args) const;
  // Adds a user with full rights on "/".
  void addUser(const std::string& user, const std::string& password) const;
  // Closes every client connection of `user` from the broker's side (320 CONNECTION_FORCED).
  void closeConnectionsOf(const std::string& user) const;

 private:
  explicit Broker(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void readPorts();
  platform::ProcessOutput script(const std::vector<std::string>& args) const;
  void waitReady() const;

  std::filesystem::path dir_;
  int amqpPort_ = 0, amqpsPort_ = 0, epmdPort_ = 0, distPort_ = 0;
  bool owned_ = false;
  bool running_ = false;
};

}  // namespace ombrix::testing
