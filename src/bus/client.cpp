#include "bus/client.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "bus/errors.hpp"

namespace ombrix::bus::detail {
namespace {

amqp_bytes_t bytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

std::string text(amqp_bytes_t b) { return b.len ? std::string(static_cast<const char*>(b.bytes), b.len) : std::string(); }

timeval toTimeval(std::chrono::milliseconds d) {
  return timeval{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>((d.count() % 1000) * 1000)};
}

// Keeps the entries of an amqp_table_t alive for one call.
class EncodedTable {
 public:
  explicit EncodedTable(const Table& table) {
    entries_.reserve(table.size());
    for (const auto& [key, value] : table) {
      amqp_table_entry_t e{};
      e.key = bytes(key);
      e.value.kind = AMQP_FIELD_KIND_UTF8;
      e.value.value.bytes = bytes(value);
      entries_.push_back(e);
    }
    table_.num_entries = static_cast<int>(entries_.size());
    table_.entries = entries_.empty() ? nullptr : entries_.data();
  }
  amqp_table_t get() const { return table_; }

 private:
  std::vector<amqp_table_entry_t> entries_;
  amqp_table_t table_{};
};

// Errors after which the connection's state cannot be trusted any more.
bool isFatal(int status) { return status != AMQP_STATUS_INVALID_PARAMETER && status != AMQP_STATUS_TABLE_TOO_BIG; }

}  // namespace

Result<Url> parseUrl(const std::string& uri) {
  std::vector<char> buf(uri.begin(), uri.end());
  buf.push_back('\0');
  amqp_connection_info info{};
  amqp_default_connection_info(&info);
  if (int status = amqp_parse_url(buf.data(), &info); status != AMQP_STATUS_OK) {
    return fail(fmt::format("invalid AMQP URI: {}", amqp_error_string2(status)));
  }
  Url url{info.host, info.port, info.user, info.password, info.vhost, info.ssl != 0};
  // "amqp://host/" names no virtual host: use the default one, as "amqp://host" does.
  if (url.vhost.empty()) url.vhost.assign(1, '/');
  return url;
}

void nameThread(std::string_view role, std::string_view label) {
  constexpr std::size_t kMax = 15;  // the kernel's limit, without the final NUL
  while (!label.empty() && role.size() + 1 + label.size() > kMax) {
    auto dash = label.find('-');
    label = dash == std::string_view::npos ? std::string_view() : label.substr(dash + 1);
  }
  std::string name = label.empty() ? fmt::format("ombrix-{}", role) : fmt::format("{} {}", role, label);
  name.resize(std::min(name.size(), kMax));
  ::pthread_setname_np(::pthread_self(), name.c_str());
}

void Signal::notify() {
  std::lock_guard lock(m_);
  ++count_;
}

void Signal::stop() {
  std::lock_guard lock(m_);
  stopped_ = true;
}

bool Signal::stopped() {
  std::lock_guard lock(m_);
  return stopped_;
}

std::uint64_t Signal::count() {
  std::lock_guard lock(m_);
  return count_;
}

// Called with the client's use_ held.
void ChannelState::markClosed(std::optional<Error> error) {
  deliveries.clear();
  consuming = false;
  {
    std::lock_guard lock(m);
    if (closed) return;
    closed = true;
    closeError = std::move(error);
  }
  cv.notify_all();
}

std::optional<std::optional<Error>> ChannelState::ended() {
  std::lock_guard lock(m);
  if (!closed) return std::nullopt;
  return closeError;
}

Result<std::shared_ptr<Client>> Client::dial(const Url& url, const DialSettings& settings,
                                             std::shared_ptr<Signal> events) {
  amqp_connection_state_t conn = amqp_new_connection();
  if (conn == nullptr) return fail("out of memory");
  auto abandon = [&](Error e) -> Result<std::shared_ptr<Client>> {
    amqp_destroy_connection(conn);
    return fail(std::move(e));
  };

  amqp_socket_t* socket = url.tls ? amqp_ssl_socket_new(conn) : amqp_tcp_socket_new(conn);
  if (socket == nullptr) return abandon(Error("could not create a socket"));
  if (url.tls) {
    // The library checks the peer and its host name, but against no trust store unless told.
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
    auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
    if (ctx == nullptr || SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return abandon(Error("could not load the system trust store"));
    }
  }
  timeval handshake = toTimeval(settings.handshakeTimeout);
  amqp_set_handshake_timeout(conn, &handshake);
  timeval connect = toTimeval(settings.connectTimeout);
  if (int status = amqp_socket_open_noblock(socket, url.host.c_str(), url.port, &connect); status != AMQP_STATUS_OK) {
    return abandon(Error(amqp_error_string2(status)));
  }

  // Ask for basic.cancel when the broker drops the consumer (its queue deleted), so that the
  // consumer is renewed instead of waiting for ever.
  amqp_table_entry_t capability{};
  capability.key = amqp_cstring_bytes("consumer_cancel_notify");
  capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
  capability.value.value.boolean = 1;
  amqp_table_entry_t property{};
  property.key = amqp_cstring_bytes("capabilities");
  property.value.kind = AMQP_FIELD_KIND_TABLE;
  property.value.value.table = amqp_table_t{1, &capability};
  amqp_table_t properties{1, &property};
  amqp_rpc_reply_t reply = amqp_login_with_properties(
      conn, url.vhost.c_str(), AMQP_DEFAULT_MAX_CHANNELS, AMQP_DEFAULT_FRAME_SIZE,
      static_cast<int>(settings.heartbeat.count()), &properties, AMQP_SASL_METHOD_PLAIN, url.user.c_str(),
      url.password.c_str());
  if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) return abandon(Error(amqp_error_string2(reply.library_error)));
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) {
    auto reason = closeReason(reply.reply);
    amqp_connection_close_ok_t ok{};
    amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    return abandon(reason.value_or(Error("unexpected reply from the broker")));
  }
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return abandon(Error("no reply from the broker"));

  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return abandon(Error(fmt::format("eventfd: {}", std::strerror(errno))));

  std::shared_ptr<Client> client(new Client());
  client->conn_ = conn;
  client->frames_ = FrameReader(conn);
  client->fd_ = amqp_get_sockfd(conn);
  client->wakeFd_ = wakeFd;
  client->heartbeat_ = amqp_get_heartbeat(conn);
  client->channelMax_ = static_cast<std::uint16_t>(amqp_get_channel_max(conn));
  client->tls_ = url.tls;
  client->label_ = settings.label;
  client->events_ = std::move(events);
  // The I/O duty reads until a consumer asks for the socket.
  client->reader_ = Reader::io;
  return client;
}

Client::~Client() {
  if (conn_ != nullptr) amqp_destroy_connection(conn_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Client::wake() {
  std::uint64_t one = 1;
  ssize_t n = ::write(wakeFd_, &one, sizeof one);
  (void)n;  // a full counter already means "wake up"
}

// Something that waiting consumers look for happened (use_ held).
void Client::changed() {
  ++changes_;
  if (waitingConsumers_ > 0) turn_.notify_all();
}

// The I/O duty: reads while nobody else does. It looks every quarter heartbeat interval whether a
// consumer read since its last look; when none did (a long handler, or no consumer at all), it
// takes the socket so that heartbeats go on.
bool Client::serve(std::uint64_t seenEvents, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  const int idleMs = heartbeat_ > 0 ? heartbeat_ * 500 : -1;
  const auto look = milliseconds(heartbeat_ > 0 ? heartbeat_ * 250 : 1000);
  auto due = [&] { return (events_ && events_->count() != seenEvents) || steady_clock::now() >= deadline; };
  auto release = [&] {
    reader_ = Reader::none;
    ioSeenTurns_ = consumerTurns_;
    if (waitingConsumers_ > 0) turn_.notify_all();
  };
  std::unique_lock lock(use_);
  bool tookOver = false;  // the first turn after taking over looks at the heartbeats at once
  for (;;) {
    if (dead_) {
      if (reader_ == Reader::io) reader_ = Reader::none;
      // Nobody may still wait on the socket when it goes.
      ioWake_.wait(lock, [&] { return reader_ == Reader::none; });
      if (conn_ != nullptr) amqp_destroy_connection(conn_);
      conn_ = nullptr;
      return false;
    }
    if (due()) {
      if (reader_ == Reader::io) release();
      return true;
    }
    if (reader_ == Reader::io) {
      if (waitingConsumers_ > 0) {
        release();
        continue;
      }
      long long left = std::max<long long>(0, duration_cast<milliseconds>(deadline - steady_clock::now()).count() + 1);
      int waitMs = tookOver ? 0 : static_cast<int>(std::min<long long>(left, idleMs < 0 ? 3600000 : idleMs));
      readTurn(lock, waitMs);
      tookOver = false;
      continue;
    }
    ioWake_.wait_until(lock, std::min(steady_clock::now() + look, deadline),
                       [&] { return dead_ || ioNeeded_ || due(); });
    if (dead_) continue;
    if (reader_ == Reader::none && waitingConsumers_ == 0 && (ioNeeded_ || consumerTurns_ == ioSeenTurns_)) {
      reader_ = Reader::io;
      tookOver = true;
    }
    ioNeeded_ = false;
    ioSeenTurns_ = consumerTurns_;
  }
}

bool Client::buffered() const { return amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_); }

void Client::readTurn(std::unique_lock<std::mutex>& lock, int waitMs) {
  bool call = false;  // read from the socket, or let the library look at the heartbeats
  if (!buffered()) {
    lock.unlock();
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = ::poll(fds, 2, waitMs);
    if (n > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t count;
      ssize_t got = ::read(wakeFd_, &count, sizeof count);
      (void)got;
    }
    // Quiet for the whole wait: time to look at the heartbeats. Only woken: with TLS, input may
    // wait inside OpenSSL where poll() cannot see it.
    call = n == 0 || (n > 0 && fds[0].revents != 0) || tls_;
    lock.lock();
    if (dead_) return;
  }
  pump(call);
}

// Handles the frames that are known to be there: what the library holds, and one read when the
// socket had input or the heartbeats are due (`call`). With TLS it reads until nothing is left,
// since OpenSSL may hold input that neither poll() nor the library shows. The tiny time-out
// (rather than zero) makes the library notice a broker that went silent for two intervals. No
// frame is waited for: a message that is not whole yet stays with `frames_` until a later turn.
void Client::pump(bool call) {
  call = call || buffered();
  while (call) {
    amqp_frame_t frame;
    timeval soon{0, 1};
    int status = amqp_simple_wait_frame_noblock(conn_, &frame, &soon);
    if (status == AMQP_STATUS_TIMEOUT) break;
    if (status != AMQP_STATUS_OK) {
      lose(Error(amqp_error_string2(status)));
      break;
    }
    dispatch(frames_.take(frame));
    if (dead_) return;
    call = tls_ || buffered();
  }
  // What RPC replies and frames of channels without a message left in the library's pools.
  if (!dead_ && !amqp_frames_enqueued(conn_)) amqp_maybe_release_buffers(conn_);
}

void Client::dispatch(FrameEvent event) {
  switch (event.kind) {
    case FrameEvent::Kind::none:
      break;
    case FrameEvent::Kind::delivery: {
      auto it = channels_.find(event.channel);
      if (it == channels_.end()) break;  // a late delivery of a closed channel: the broker requeued it
      auto& state = *it->second;
      if (!state.consuming || state.consumerTag != event.delivery.consumerTag) break;
      state.deliveries.push_back(std::move(event.delivery));
      changed();
      break;
    }
    case FrameEvent::Kind::cancel: {
      auto it = channels_.find(event.channel);
      if (it == channels_.end()) break;
      auto& state = *it->second;
      if (!state.consuming || state.consumerTag != event.consumerTag) break;
      state.consuming = false;
      state.consumerEnded = true;
      changed();
      break;
    }
    case FrameEvent::Kind::channelClose:
      closedByBroker(event.channel, std::move(event.error));
      break;
    case FrameEvent::Kind::connectionClose:
      connectionClosedByBroker(std::move(event.error));
      break;
    case FrameEvent::Kind::broken:
      lose(std::move(event.error));
      break;
  }
}

// Turns a failed call's reply into its error and acts on it: a broker close is answered and ends
// the channel or the connection; a broken socket ends the connection.
Error Client::replyError(std::uint16_t channel, const void* r) {
  const auto& reply = *static_cast<const amqp_rpc_reply_t*>(r);
  switch (reply.reply_type) {
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return libraryError(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      return brokerClose(channel, &reply.reply);
    default:
      return Error("no reply from the broker");
  }
}

Error Client::brokerClose(std::uint16_t channel, const void* m) {
  const auto& method = *static_cast<const amqp_method_t*>(m);
  Error error = closeReason(method).value_or(Error("unexpected reply from the broker"));
  if (method.id == AMQP_CONNECTION_CLOSE_METHOD) {
    connectionClosedByBroker(error);
  } else if (method.id == AMQP_CHANNEL_CLOSE_METHOD) {
    closedByBroker(channel, error);
  }
  return error;
}

void Client::closedByBroker(std::uint16_t channel, Error error) {
  amqp_channel_close_ok_t ok{};
  if (int status = amqp_send_method(conn_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok); status != AMQP_STATUS_OK) {
    libraryError(status);
  }
  dropChannel(channel, std::move(error));
}

void Client::connectionClosedByBroker(Error error) {
  amqp_connection_close_ok_t ok{};
  amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
  lose(std::move(error));
}

Error Client::libraryError(int status) {
  Error error(amqp_error_string2(status));
  if (isFatal(status)) lose(error);
  return error;
}

void Client::dropChannel(std::uint16_t channel, std::optional<Error> error) {
  auto it = channels_.find(channel);
  if (it == channels_.end()) return;
  auto state = std::move(it->second);
  channels_.erase(it);
  frames_.forget(channel);
  state->markClosed(std::move(error));
  changed();
  ioWake_.notify_all();
  if (events_) events_->notify();
}

// Ends the connection (use_ held): every channel and the close notification learn it at once; the
// I/O duty releases the library's state once nobody waits on the socket.
void Client::lose(std::optional<Error> error) {
  if (dead_) return;
  dead_ = true;
  frames_.clear();
  for (auto& [id, state] : channels_) state->markClosed(error);
  channels_.clear();
  changed();
  ioWake_.notify_all();
  if (reader_ != Reader::none) wake();
  {
    std::lock_guard lock(endMutex_);
    ended_ = true;
    endError_ = std::move(error);
  }
  endCv_.notify_all();
  if (events_) events_->notify();
}

template <typename Op>
auto Client::use(bool mayRead, Op&& op) -> decltype(op(static_cast<amqp_connection_state_t_*>(nullptr))) {
  std::unique_lock lock(use_);
  if (dead_) return fail(closedError());
  const auto before = changes_;
  auto result = op(conn_);
  if (dead_) return result;  // lose() told everyone
  // Input the call read past its own reply sits in the library (or, with TLS, in OpenSSL) where
  // poll() cannot see it, and a close it caused concerns a reader: let the reader look, or the
  // I/O duty read when nobody does. A publish or an ack reads nothing and wakes nobody.
  if (changes_ != before || (tls_ && mayRead) || buffered()) {
    if (reader_ != Reader::none) {
      lock.unlock();
      wake();
    } else {
      ioNeeded_ = true;
      ioWake_.notify_all();
    }
  }
  return result;
}

bool Client::isOpen(std::uint16_t id, const std::shared_ptr<ChannelState>& state) const {
  auto it = channels_.find(id);
  return it != channels_.end() && it->second == state;
}

Result<std::shared_ptr<ClientChannel>> Client::openChannel() {
  return use(true, [&](amqp_connection_state_t conn) -> Result<std::shared_ptr<ClientChannel>> {
    // Round robin over the channel numbers, so that a number is not reused while late frames of
    // its previous channel may still be queued.
    std::uint16_t id = 0;
    for (std::uint32_t i = 0; i < channelMax_; ++i) {
      std::uint16_t candidate = static_cast<std::uint16_t>(lastChannel_ % channelMax_ + 1);
      lastChannel_ = candidate;
      if (!channels_.contains(candidate)) {
        id = candidate;
        break;
      }
    }
    if (id == 0) return fail("no free channel number");
    amqp_channel_open(conn, id);
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) return fail(replyError(id, &reply));
    auto state = std::make_shared<ChannelState>();
    channels_[id] = state;
    return std::make_shared<ClientChannel>(shared_from_this(), id, state);
  });
}

Status Client::close() {
  std::unique_lock lock(use_);
  if (dead_) return fail(closedError());
  amqp_rpc_reply_t reply = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  Status result;
  if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
    result = fail(amqp_error_string2(reply.library_error));
  } else if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) {
    result = fail(closeReason(reply.reply).value_or(Error("unexpected reply from the broker")));
  }
  lose(std::nullopt);
  return result;
}

std::optional<Error> Client::waitClosed() {
  std::unique_lock lock(endMutex_);
  endCv_.wait(lock, [&] { return ended_; });
  return endError_;
}

std::optional<std::optional<Error>> Client::ended() {
  std::lock_guard lock(endMutex_);
  if (!ended_) return std::nullopt;
  return endError_;
}

// Waits for the next delivery of a channel, reading the socket itself unless another thread does.
std::optional<DeliveredMessage> Client::nextDelivery(std::uint16_t id, const std::shared_ptr<ChannelState>& state) {
  const int idleMs = heartbeat_ > 0 ? heartbeat_ * 500 : -1;
  std::unique_lock lock(use_);
  for (;;) {
    if (!isOpen(id, state)) return std::nullopt;
    if (!state->deliveries.empty()) {
      DeliveredMessage d = std::move(state->deliveries.front());
      state->deliveries.pop_front();
      return d;
    }
    if (state->consumerEnded) return std::nullopt;
    if (reader_ == Reader::none) {
      reader_ = Reader::consumer;
      ++consumerTurns_;
      readTurn(lock, idleMs);
      reader_ = Reader::none;
      if (dead_) ioWake_.notify_all();  // the I/O duty waits for the socket to be free
      if (waitingConsumers_ > 0) turn_.notify_all();
      continue;
    }
    ++waitingConsumers_;
    if (reader_ == Reader::io) wake();  // it hands the socket over
    turn_.wait(lock);
    --waitingConsumers_;
  }
}

Status ClientChannel::close() {
  auto& c = *client_;
  return c.use(true, [&](amqp_connection_state_t conn) -> Status {
    if (!c.isOpen(id_, state_)) return fail(closedError());
    amqp_rpc_reply_t reply = amqp_channel_close(conn, id_, AMQP_REPLY_SUCCESS);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
      Error error = c.replyError(id_, &reply);
      c.dropChannel(id_, std::nullopt);
      return fail(std::move(error));
    }
    c.dropChannel(id_, std::nullopt);
    return {};
  });
}

std::optional<Error> ClientChannel::waitClosed() {
  std::unique_lock lock(state_->m);
  state_->cv.wait(lock, [&] { return state_->closed; });
  return state_->closeError;
}

Result<Queue> ClientChannel::declare(const std::string& name, bool durable, bool autoDelete, bool exclusive,
                                     const Table& args) {
  auto& c = *client_;
  return c.use(true, [&](amqp_connection_state_t conn) -> Result<Queue> {
    if (!c.isOpen(id_, state_)) return fail(closedError());
    EncodedTable table(args);
    auto* ok = amqp_queue_declare(conn, id_, bytes(name), 0, durable, exclusive, autoDelete, table.get());
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn);
    if (ok == nullptr || reply.reply_type != AMQP_RESPONSE_NORMAL) return fail(c.replyError(id_, &reply));
    return Queue{text(ok->queue), ok->message_count, ok->consumer_count};
  });
}

Status ClientChannel::qos(std::uint16_t prefetchCount, std::uint32_t prefetchSize, bool global) {
  auto& c = *client_;
  return c.use(true, [&](amqp_connection_state_t conn) -> Status {
    if (!c.isOpen(id_, state_)) return fail(closedError());
    auto* ok = amqp_basic_qos(conn, id_, prefetchSize, prefetchCount, global);
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn);
    if (ok == nullptr || reply.reply_type != AMQP_RESPONSE_NORMAL) return fail(c.replyError(id_, &reply));
    return {};
  });
}

Status ClientChannel::publish(const std::string& exchange, const std::string& key, bool mandatory, bool immediate,
                              const Publishing& message) {
  auto& c = *client_;
  return c.use(false, [&](amqp_connection_state_t conn) -> Status {
    if (!c.isOpen(id_, state_)) return fail(closedError());
    amqp_basic_properties_t props{};
    const auto& p = message.properties;
    if (p.contentType) props._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG, props.content_type = bytes(*p.contentType);
    if (p.correlationId) props._flags |= AMQP_BASIC_CORRELATION_ID_FLAG, props.correlation_id = bytes(*p.correlationId);
    if (p.replyTo) props._flags |= AMQP_BASIC_REPLY_TO_FLAG, props.reply_to = bytes(*p.replyTo);
    int status = amqp_basic_publish(conn, id_, bytes(exchange), bytes(key), mandatory, immediate, &props,
                                    bytes(message.body));
    if (status != AMQP_STATUS_OK) return fail(c.libraryError(status));
    return {};
  });
}

Status ClientChannel::ack(std::uint64_t tag, bool multiple) {
  auto& c = *client_;
  return c.use(false, [&](amqp_connection_state_t conn) -> Status {
    if (!c.isOpen(id_, state_)) return fail(closedError());
    if (int status = amqp_basic_ack(conn, id_, tag, multiple); status != AMQP_STATUS_OK) {
      return fail(c.libraryError(status));
    }
    return {};
  });
}

Status ClientChannel::consume(const ChannelSetup& setup, const std::string& queue, const std::string& consumer,
                              bool autoAck, bool exclusive, bool noLocal, const Table& args) {
  auto& c = *client_;
  return c.use(true, [&](amqp_connection_state_t conn) -> Status {
    if (!c.isOpen(id_, state_)) return fail(closedError());
    // The answers to the declaration and the prefetch come before the subscription's; the library
    // keeps them aside while it waits for that one, and the reader drops them later. A refusal
    // closes the channel, so the broker answers nothing after it.
    const Table none;
    EncodedTable declareArgs(setup.declare ? setup.declare->args : none);
    if (setup.declare) {
      const auto& d = *setup.declare;
      amqp_queue_declare_t declare{};
      declare.queue = bytes(d.name);
      declare.durable = d.durable;
      declare.exclusive = d.exclusive;
      declare.auto_delete = d.autoDelete;
      declare.arguments = declareArgs.get();
      if (int status = amqp_send_method(conn, id_, AMQP_QUEUE_DECLARE_METHOD, &declare); status != AMQP_STATUS_OK)
        return fail(c.libraryError(status));
    }
    if (setup.prefetchCount > 0) {
      amqp_basic_qos_t qos{};
      qos.prefetch_count = static_cast<std::uint16_t>(setup.prefetchCount);
      if (int status = amqp_send_method(conn, id_, AMQP_BASIC_QOS_METHOD, &qos); status != AMQP_STATUS_OK)
        return fail(c.libraryError(status));
    }
    EncodedTable table(args);
    amqp_basic_consume_t subscribe{};
    subscribe.queue = bytes(queue);
    subscribe.consumer_tag = bytes(consumer);
    subscribe.no_local = noLocal;
    subscribe.no_ack = autoAck;
    subscribe.exclusive = exclusive;
    subscribe.arguments = table.get();
    amqp_method_number_t answers[] = {AMQP_BASIC_CONSUME_OK_METHOD, 0};
    amqp_rpc_reply_t reply = amqp_simple_rpc(conn, id_, AMQP_BASIC_CONSUME_METHOD, answers, &subscribe);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) return fail(c.replyError(id_, &reply));
    // The library hands back the method it matched; its payload is read only as what its id says.
    if (reply.reply.id != AMQP_BASIC_CONSUME_OK_METHOD || reply.reply.decoded == nullptr)
      return fail(c.libraryError(AMQP_STATUS_BAD_AMQP_DATA));  // ends the connection
    const auto* ok = static_cast<const amqp_basic_consume_ok_t*>(reply.reply.decoded);
    state_->consuming = true;
    state_->consumerEnded = false;
    state_->consumerTag = text(ok->consumer_tag);
    return {};
  });
}

}  // namespace ombrix::bus::detail
