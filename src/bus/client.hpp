#pragma once
// One AMQP client connection (rabbitmq-c) and the channels on it.
//
// rabbitmq-c is not thread-safe and answers heartbeats only inside its own calls. Every use of a
// connection's state therefore happens under its `use_` lock, which is never held across a wait
// for the socket: the reader takes the frames the library holds or can read at once, and a
// message whose frames have not all come stays with the FrameReader until the next read. At most one thread at a time is the connection's reader: it sleeps in poll() on
// the socket and a wake-up eventfd, then takes the lock and handles what arrived (deliveries,
// closes from the broker, heartbeats). While a consumer waits for its next delivery it is the
// reader itself, so a request costs no hand-off between threads: the consumer reads it, runs the
// handler, publishes the reply and acknowledges it without waking anyone. The I/O duty (serve(),
// run by the owning Connection's thread) sleeps meanwhile; it takes over the reading only while
// nobody else reads, for example during a handler that runs for minutes, and gives it back as
// soon as a consumer asks. So the heartbeats never stall. Other threads (declare, publish, ack)
// take the lock for the length of their call and wake the reader only when the library buffered
// input meanwhile.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <amqp.h>

#include "bus/amqp.hpp"
#include "bus/frame_reader.hpp"
#include "bus/message.hpp"
#include "platform/error.hpp"

namespace ombrix::bus::detail {

struct Url {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string vhost;
  bool tls = false;
};

// Keeps the entries of an amqp_table_t made from `table` alive for one call.
class EncodedTable {
 public:
  explicit EncodedTable(const Table& table);
  amqp_table_t get() const { return table_; }

 private:
  std::vector<amqp_table_entry_t> entries_;
  amqp_table_t table_{};
};

// Parses an amqp:// or amqps:// URI. The error text never repeats the URI (it holds a password).
Result<Url> parseUrl(const std::string& uri);

// Names the calling thread `<role> <label>` for profilers and ps; when that is longer than the
// kernel's 15 characters, the label's leading "-"-separated parts go first (a queue's device id is
// the same in every thread of the process), and failing that the role alone is used.
void nameThread(std::string_view role, std::string_view label);

// A count of events that a thread looks at, and a stop for good.
class Signal {
 public:
  void notify();
  void stop();
  bool stopped();
  std::uint64_t count();

 private:
  std::mutex m_;
  std::uint64_t count_ = 0;
  bool stopped_ = false;
};

// What a client channel and its users share. The consumer's fields are guarded by the client's
// `use_`; `closed` and `closeError` by `m`, for waitClosed().
struct ChannelState {
  std::mutex m;
  std::condition_variable cv;
  bool closed = false;
  std::optional<Error> closeError;  // none when the program closed it

  bool consuming = false;
  bool consumerEnded = false;  // the broker cancelled the consumer
  std::string consumerTag;
  std::deque<DeliveredMessage> deliveries;

  // Publisher confirms, once confirm.select was answered: publications so far, every one up to
  // `settledUpTo` confirmed or refused by the broker (the last settle a refusal: `nacked`), and
  // the return of the last publication, when no queue took it.
  bool confirming = false;
  std::uint64_t published = 0;
  std::uint64_t settledUpTo = 0;
  bool nacked = false;
  std::optional<Error> returned;

  void markClosed(std::optional<Error> error);
  // None while open; else how it ended (the error, or none when the program closed it).
  std::optional<std::optional<Error>> ended();
};

class ClientChannel;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // `events`, when given, is notified whenever the connection or one of its channels goes. No
  // thread reads the connection until serve() runs.
  static Result<std::shared_ptr<Client>> dial(const Url& url, const DialSettings& settings,
                                              std::shared_ptr<Signal> events = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<std::shared_ptr<ClientChannel>> openChannel();
  // Closes the connection for good; its close notification then ends without an error.
  Status close();
  // Blocks until the connection is gone: the error when it was lost, none when the program closed it.
  std::optional<Error> waitClosed();
  // None while the connection is up; else how it ended, as waitClosed() gives it.
  std::optional<std::optional<Error>> ended();
  // The I/O duty, run by the owner's thread: reads while nobody else does, so that heartbeats go
  // on. Returns true once `events` counted past `seenEvents` or at `deadline`; false once the
  // connection ended, its state released.
  bool serve(std::uint64_t seenEvents, std::chrono::steady_clock::time_point deadline);

 private:
  friend class ClientChannel;
  Client() = default;

  // Who reads the socket now.
  enum class Reader { none, io, consumer };

  // One turn of the reader (use_ held by `lock`): waits for input unless some is buffered, then
  // handles what came. `waitMs` bounds the wait so that heartbeats go out.
  void readTurn(std::unique_lock<std::mutex>& lock, int waitMs);
  void pump(bool tick);
  bool buffered() const;
  // Acts on what a frame completed.
  void dispatch(FrameEvent event);
  Error replyError(std::uint16_t channel, const void* reply);
  Error brokerClose(std::uint16_t channel, const void* method);
  // Answers the broker's close of a channel or of the connection, and ends it.
  void closedByBroker(std::uint16_t channel, Error error);
  void connectionClosedByBroker(Error error);
  void dropChannel(std::uint16_t channel, std::optional<Error> error);
  void lose(std::optional<Error> error);
  Error libraryError(int status);
  void changed();
  void wake();
  // Runs `op` with the connection's state, or returns the closed error when the connection is gone.
  template <typename Op>
  auto use(bool mayRead, Op&& op) -> decltype(op(static_cast<amqp_connection_state_t_*>(nullptr)));
  bool isOpen(std::uint16_t id, const std::shared_ptr<ChannelState>& state) const;
  std::optional<DeliveredMessage> nextDelivery(std::uint16_t id, const std::shared_ptr<ChannelState>& state);
  // Reads (or waits for the reader) until `done` holds, the channel is gone or `deadline` passes
  // (use_ held by `lock`); whether `done` holds.
  template <typename Done>
  bool readUntil(std::unique_lock<std::mutex>& lock, std::uint16_t id, const std::shared_ptr<ChannelState>& state,
                 Done done, std::chrono::steady_clock::time_point deadline);

  std::mutex use_;
  amqp_connection_state_t_* conn_ = nullptr;  // guarded by use_
  bool dead_ = false;                          // guarded by use_
  std::map<std::uint16_t, std::shared_ptr<ChannelState>> channels_;  // guarded by use_
  std::uint16_t lastChannel_ = 0;                                      // guarded by use_
  Reader reader_ = Reader::none;                                       // guarded by use_
  std::uint64_t consumerTurns_ = 0;  // guarded by use_: how often a consumer became the reader
  std::uint64_t ioSeenTurns_ = 0;    // guarded by use_: consumerTurns_ at the I/O duty's last look
  int waitingConsumers_ = 0;         // guarded by use_: consumers waiting for the reader's role
  std::uint64_t changes_ = 0;        // guarded by use_: deliveries, closes (what waiters look for)
  bool ioNeeded_ = false;            // guarded by use_: input is buffered and nobody reads
  FrameReader frames_;               // guarded by use_: the messages read so far
  std::condition_variable turn_;     // with use_: a delivery, a close, or the reader's role free
  std::condition_variable ioWake_;   // with use_: the I/O duty is needed
  std::uint16_t channelMax_ = 0;
  int fd_ = -1;
  int wakeFd_ = -1;
  int heartbeat_ = 0;
  bool tls_ = false;
  std::string label_;
  std::shared_ptr<Signal> events_;

  std::mutex endMutex_;
  std::condition_variable endCv_;
  bool ended_ = false;
  std::optional<Error> endError_;
};

// A channel on one client connection; every operation returns the closed error once it is gone.
class ClientChannel {
 public:
  ClientChannel(std::shared_ptr<Client> client, std::uint16_t id, std::shared_ptr<ChannelState> state)
      : client_(std::move(client)), id_(id), state_(std::move(state)) {}

  Status close();
  std::optional<Error> waitClosed();
  std::optional<std::optional<Error>> ended() { return state_->ended(); }
  Result<Queue> declare(const std::string& name, bool durable, bool autoDelete, bool exclusive, const Table& args);
  Status qos(std::uint16_t prefetchCount, std::uint32_t prefetchSize, bool global);
  Status publish(const std::string& exchange, const std::string& key, bool mandatory, bool immediate,
                 const Publishing& message);
  Status ack(std::uint64_t tag, bool multiple);
  // Publishes with publisher confirms (selected on the channel at its first use) and waits at most
  // until `deadline` for the broker's word on it, reading the socket itself unless another thread
  // does. One publication at a time.
  Result<Confirmation> publishConfirmed(const std::string& exchange, const std::string& key, bool mandatory,
                                        const Publishing& message, std::chrono::steady_clock::time_point deadline);
  // Subscribes, after the declaration and the prefetch of `setup` when it has them. They all go at
  // once, without waiting for each answer: one round trip, however busy the broker. The first one
  // the broker refuses closes the channel, and its reason is the error.
  Status consume(const ChannelSetup& setup, const std::string& queue, const std::string& consumer, bool autoAck,
                 bool exclusive, bool noLocal, const Table& args);
  // The next delivery of the consumer; none once the channel is gone or the broker cancelled the
  // consumer. Deliveries still queued when the channel goes are dropped: they cannot be
  // acknowledged any more and the broker delivers them again. The caller reads the socket itself
  // while it waits, unless another thread already does.
  std::optional<DeliveredMessage> nextDelivery() { return client_->nextDelivery(id_, state_); }

 private:
  std::shared_ptr<Client> client_;
  std::uint16_t id_;
  std::shared_ptr<ChannelState> state_;
};

}  // namespace ombrix::bus::detail
