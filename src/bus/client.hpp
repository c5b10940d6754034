#pragma once
// One AMQP client connection (rabbitmq-c) and the channels on it.
//
// rabbitmq-c is not thread-safe and answers heartbeats only inside its own calls. Every use of a
// connection's state therefore happens under its `use_` lock, and one I/O thread per connection
// sleeps in poll() on the socket and a wake-up eventfd. It takes the lock only to read what arrived
// (deliveries, closes from the broker) and to send a heartbeat when one is due, so it wakes at
// most every half heartbeat interval while idle. Other threads (declare, publish, ack) take the lock
// for the length of their call and then wake the I/O thread if the library buffered input meanwhile.
// A handler that runs for minutes on another thread thus never stalls the heartbeats.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bus/message.hpp"
#include "platform/error.hpp"

struct amqp_connection_state_t_;

namespace ombrix::bus::detail {

struct Url {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string vhost;
  bool tls = false;
};

// Parses an amqp:// or amqps:// URI. The error text never repeats the URI (it holds a password).
Result<Url> parseUrl(const std::string& uri);


// What the I/O thread and the users of one client channel share.
struct ChannelState {
  std::mutex m;
  std::condition_variable cv;
  bool closed = false;
  std::optional<Error> closeError;  // none when the program closed it
  bool consuming = false;
  bool consumerEnded = false;  // the broker cancelled the consumer
  std::string consumerTag;
  std::deque<DeliveredMessage> deliveries;

  void markClosed(std::optional<Error> error);
};

class ClientChannel;

class Client : public std::enable_shared_from_this<Client> {
 public:
  static Result<std::shared_ptr<Client>> dial(const Url& url, const DialSettings& settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<std::shared_ptr<ClientChannel>> openChannel();
  // Closes the connection for good; its close notification then ends without an error.
  Status close();
  // Blocks until the connection is gone: the error when it was lost, none when the program closed it.
  std::optional<Error> waitClosed();

 private:
  friend class ClientChannel;
  Client() = default;

  void run();
  void pump();
  void dispatch(const void* frame);
  void deliver(std::uint16_t channel, const void* deliverMethod);
  Error replyError(std::uint16_t channel, const void* reply);
  Error brokerClose(std::uint16_t channel, const void* method);
  void dropChannel(std::uint16_t channel, std::optional<Error> error);
  void lose(std::optional<Error> error);
  Error libraryError(int status);
  void wake();
  // Runs `op` with the connection's state, or returns the closed error when the connection is gone.
  template <typename Op>
  auto use(bool mayRead, Op&& op) -> decltype(op(static_cast<amqp_connection_state_t_*>(nullptr)));
  bool isOpen(std::uint16_t id, const std::shared_ptr<ChannelState>& state) const;

  std::mutex use_;
  amqp_connection_state_t_* conn_ = nullptr;  // guarded by use_
  bool dead_ = false;                          // guarded by use_
  bool stopping_ = false;                      // guarded by use_
  std::map<std::uint16_t, std::shared_ptr<ChannelState>> channels_;  // guarded by use_
  std::uint16_t lastChannel_ = 0;                                      // guarded by use_
  std::uint16_t channelMax_ = 0;
  int fd_ = -1;
  int wakeFd_ = -1;
  int heartbeat_ = 0;
  bool tls_ = false;

  std::mutex endMutex_;
  std::condition_variable endCv_;
  bool ended_ = false;
  std::optional<Error> endError_;

  std::thread io_;
};

// A channel on one client connection; every operation returns the closed error once it is gone.
class ClientChannel {
 public:
  ClientChannel(std::shared_ptr<Client> client, std::uint16_t id, std::shared_ptr<ChannelState> state)
      : client_(std::move(client)), id_(id), state_(std::move(state)) {}

  Status close();
  std::optional<Error> waitClosed();
  Result<Queue> declare(const std::string& name, bool durable, bool autoDelete, bool exclusive, const Table& args);
  Status qos(std::uint16_t prefetchCount, std::uint32_t prefetchSize, bool global);
  Status publish(const std::string& exchange, const std::string& key, bool mandatory, bool immediate,
                 const Publishing& message);
  Status ack(std::uint64_t tag, bool multiple);
  Status consume(const std::string& queue, const std::string& consumer, bool autoAck, bool exclusive, bool noLocal,
                 const Table& args);
  // The next delivery of the consumer; none once the channel is gone or the broker cancelled the
  // consumer. Deliveries still queued when the channel goes are dropped: they cannot be
  // acknowledged any more and the broker delivers them again.
  std::optional<DeliveredMessage> nextDelivery();

 private:
  std::shared_ptr<Client> client_;
  std::uint16_t id_;
  std::shared_ptr<ChannelState> state_;
};

}  // namespace ombrix::bus::detail
