// Messages put back together from frames, as the socket can bring them: the frames of every message
// of one channel in order, other channels' frames anywhere between them, and each read ending at any
// byte. The frames are real: bytes on the wire, decoded by the library exactly as on a connection,
// whose memory the reader hands back as it goes.
#include "bus/frame_reader.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <amqp.h>
#include <amqp_framing.h>
#include <gtest/gtest.h>

namespace ombrix::bus::detail {
namespace {

using Kind = FrameEvent::Kind;

// The frame type the library gives the broker's protocol header.
constexpr int kProtocolHeader = 'A';

amqp_bytes_t bytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v >> 32));
  put32(out, static_cast<std::uint32_t>(v & 0xffffffff));
}

// One frame on the wire.
std::string frame(std::uint8_t type, std::uint16_t channel, const std::string& payload) {
  std::string out(1, static_cast<char>(type));
  put16(out, channel);
  put32(out, static_cast<std::uint32_t>(payload.size()));
  return out + payload + '\xce';
}

std::string methodFrame(std::uint16_t channel, amqp_method_number_t id, void* decoded) {
  std::string args(4096, '\0');
  int n = amqp_encode_method(id, decoded, amqp_bytes_t{args.size(), args.data()});
  EXPECT_GE(n, 0);
  std::string payload;
  put32(payload, id);
  return frame(AMQP_FRAME_METHOD, channel, payload + args.substr(0, static_cast<std::size_t>(n)));
}

struct Message {
  std::uint16_t channel = 1;
  std::uint64_t tag = 1;
  std::string consumerTag = "consumer-q";
  std::string body;
  std::optional<std::string> correlationId;
  std::optional<std::string> replyTo;
  bool redelivered = false;
};

// A delivery's frames: the method, the header and the body cut into frames of at most `bodyMax`.
std::vector<std::string> deliveryFrames(const Message& m, std::size_t bodyMax) {
  std::vector<std::string> out;
  amqp_basic_deliver_t deliver{};
  deliver.consumer_tag = bytes(m.consumerTag);
  deliver.delivery_tag = m.tag;
  deliver.redelivered = m.redelivered;
  std::string exchange, key = "q";
  deliver.exchange = bytes(exchange);
  deliver.routing_key = bytes(key);
  out.push_back(methodFrame(m.channel, AMQP_BASIC_DELIVER_METHOD, &deliver));

  amqp_basic_properties_t props{};
  if (m.correlationId) props._flags |= AMQP_BASIC_CORRELATION_ID_FLAG, props.correlation_id = bytes(*m.correlationId);
  if (m.replyTo) props._flags |= AMQP_BASIC_REPLY_TO_FLAG, props.reply_to = bytes(*m.replyTo);
  std::string encoded(4096, '\0');
  int n = amqp_encode_properties(AMQP_BASIC_CLASS, &props, amqp_bytes_t{encoded.size(), encoded.data()});
  EXPECT_GE(n, 0);
  std::string header;
  put16(header, AMQP_BASIC_CLASS);
  put16(header, 0);
  put64(header, m.body.size());
  out.push_back(frame(AMQP_FRAME_HEADER, m.channel, header + encoded.substr(0, static_cast<std::size_t>(n))));

  for (std::size_t at = 0; at < m.body.size(); at += bodyMax)
    out.push_back(frame(AMQP_FRAME_BODY, m.channel, m.body.substr(at, bodyMax)));
  return out;
}

// A content header of class `classId` with no property set.
std::string headerFrame(std::uint16_t channel, std::uint16_t classId, std::uint64_t bodySize) {
  std::string header;
  put16(header, classId);
  put16(header, 0);
  put64(header, bodySize);
  put16(header, 0);  // the property flags
  return frame(AMQP_FRAME_HEADER, channel, header);
}

std::string closeFrame(std::uint16_t channel, int code, const std::string& text) {
  amqp_channel_close_t close{};
  close.reply_code = static_cast<std::uint16_t>(code);
  close.reply_text = bytes(text);
  return methodFrame(channel, AMQP_CHANNEL_CLOSE_METHOD, &close);
}

// A connection's reading side: the library's decoder and the reader, fed bytes in reads that
// end where the caller says.
class Wire {
 public:
  explicit Wire(int frameMax = 131072) : conn_(amqp_new_connection()), reader_(conn_) {
    // A connection's input starts with the broker's protocol header: past it, frames follow.
    std::vector<FrameEvent> none;
    feed(std::string("AMQP\x00\x00\x09\x01", 8), none);
    amqp_tune_connection(conn_, 0, frameMax, 0);
  }
  ~Wire() { amqp_destroy_connection(conn_); }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // One read: every frame it completes goes to the reader; what it completes lands in `events`.
  void feed(std::string read, std::vector<FrameEvent>& events) {
    std::size_t at = 0;
    while (at < read.size()) {
      amqp_frame_t f{};
      int used = amqp_handle_input(conn_, amqp_bytes_t{read.size() - at, read.data() + at}, &f);
      ASSERT_GT(used, 0);
      at += static_cast<std::size_t>(used);
      if (f.frame_type == 0 || f.frame_type == kProtocolHeader) continue;
      auto event = reader_.take(f);
      if (event.kind != Kind::none) events.push_back(std::move(event));
    }
    // Bytes the reads handed over were copied by the library; scribbling over them shows a frame
    // that still points into a read.
    std::fill(read.begin(), read.end(), '\x55');
  }
  // The whole stream, cut at the given byte offsets.
  std::vector<FrameEvent> feedCut(const std::string& stream, std::vector<std::size_t> cuts) {
    std::vector<FrameEvent> events;
    std::sort(cuts.begin(), cuts.end());
    std::size_t from = 0;
    for (auto cut : cuts) {
      feed(stream.substr(from, cut - from), events);
      from = cut;
    }
    feed(stream.substr(from), events);
    return events;
  }
  FrameReader& reader() { return reader_; }

 private:
  amqp_connection_state_t conn_;
  FrameReader reader_;
};

std::string join(const std::vector<std::string>& frames) {
  std::string out;
  for (const auto& f : frames) out += f;
  return out;
}

void expectDelivered(const FrameEvent& e, const Message& m, const std::string& where) {
  ASSERT_EQ(e.kind, Kind::delivery) << where;
  EXPECT_EQ(e.channel, m.channel) << where;
  EXPECT_EQ(e.delivery.body, m.body) << where;
  EXPECT_EQ(e.delivery.body.size(), m.body.size()) << where;
  EXPECT_EQ(e.delivery.properties.correlationId, m.correlationId) << where;
  EXPECT_EQ(e.delivery.properties.replyTo, m.replyTo) << where;
  EXPECT_EQ(e.delivery.deliveryTag, m.tag) << where;
  EXPECT_EQ(e.delivery.consumerTag, m.consumerTag) << where;
  EXPECT_EQ(e.delivery.routingKey, "q") << where;
  EXPECT_EQ(e.delivery.redelivered, m.redelivered) << where;
}

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return s;
}

// Every size of every field, at the edges of the string's own buffer (15, 16, 30, 31), of a body
// frame (frames of 4,096 bytes carry 4,088) and large; each message followed by a short one that
// must come out as sent, every read ending at every byte of the first message's header and at
// the edges of its body frames.
TEST(FrameReader, EverySizeOfBodyCorrelationIdAndReplyToInAnySplitOfTheReads) {
  constexpr int kFrameMax = 4096;
  constexpr std::size_t kBodyMax = kFrameMax - 8;
  const std::vector<std::size_t> bodies = {0, 1, 2, 14, 15, 16, 17, 20, 24, 29, 30, 31, 32, 64, 255, 256,
                                           kBodyMax - 1, kBodyMax, kBodyMax + 1, 2 * kBodyMax, 3 * kBodyMax + 7,
                                           1 << 20};
  const std::vector<std::optional<std::size_t>> ids = {std::nullopt, 0, 1, 32, 50, 255};
  const std::vector<std::optional<std::size_t>> replyTos = {std::nullopt, 1, 255};
  for (auto body : bodies)
    for (auto id : ids)
      for (auto replyTo : replyTos) {
        Message m;
        m.body = pattern(body, static_cast<unsigned>(body));
        if (id) m.correlationId = std::string(*id, 'c');
        if (replyTo) m.replyTo = ("amq.gen-" + std::string(*replyTo, 'r')).substr(0, *replyTo);
        Message next;
        next.tag = 2;
        next.body = "version";
        next.correlationId = "after";
        auto frames = deliveryFrames(m, kBodyMax);
        const std::string stream = join(frames) + join(deliveryFrames(next, kBodyMax));
        // Cuts: none; each byte of the method and header frames; around each body frame's edges.
        std::vector<std::vector<std::size_t>> splits = {{}};
        const std::size_t headEnd = frames[0].size() + frames[1].size();
        for (std::size_t at = 1; at <= headEnd + 9 && at < stream.size(); ++at) splits.push_back({at});
        for (std::size_t at = headEnd, i = 2; i < frames.size(); at += frames[i++].size())
          for (std::size_t d : {7u, 8u, 9u}) splits.push_back({at + d, at + frames[i].size() - 1});
        for (const auto& cuts : splits) {
          std::string where = fmt::format("body {} id {} reply-to {} cut at {}", body, id ? int(*id) : -1,
                                          replyTo ? int(*replyTo) : -1, cuts.empty() ? 0 : cuts[0]);
          Wire wire(kFrameMax);
          auto events = wire.feedCut(stream, cuts);
          ASSERT_EQ(events.size(), 2u) << where;
          expectDelivered(events[0], m, where);
          expectDelivered(events[1], next, where);
          EXPECT_FALSE(wire.reader().reading(1)) << where;
          if (body > 4096) break;  // one split is enough for the largest ones
        }
      }
}

// Two channels' messages, their frames interleaved in every order that keeps each channel's own.
TEST(FrameReader, FramesOfOtherChannelsInEveryOrder) {
  Message a;
  a.tag = 7;
  a.consumerTag = "a";
  a.body = pattern(30, 1);
  a.correlationId = "id-a";
  a.replyTo = "r";
  a.redelivered = true;
  Message b;
  b.channel = 2;
  b.tag = 9;
  b.consumerTag = "b";
  b.body = pattern(21, 2);
  auto fa = deliveryFrames(a, 10);  // 1 + 1 + 3 frames
  auto fb = deliveryFrames(b, 10);  // 1 + 1 + 3 frames
  // Every choice of the positions of a's frames among all of them.
  std::vector<bool> isA(fa.size() + fb.size(), false);
  std::fill(isA.begin(), isA.begin() + static_cast<long>(fa.size()), true);
  std::sort(isA.begin(), isA.end());
  do {
    std::string stream;
    std::size_t ia = 0, ib = 0, aLast = 0, bLast = 0;
    std::string where = "order ";
    for (std::size_t i = 0; i < isA.size(); ++i) {
      stream += isA[i] ? fa[ia++] : fb[ib++];
      (isA[i] ? aLast : bLast) = i;
      where += isA[i] ? 'a' : 'b';
    }
    Wire wire;
    auto events = wire.feedCut(stream, {stream.size() / 2});
    ASSERT_EQ(events.size(), 2u) << where;
    // The message whose last frame came first is delivered first.
    const bool aFirst = aLast < bLast;
    expectDelivered(events[aFirst ? 0 : 1], a, where);
    expectDelivered(events[aFirst ? 1 : 0], b, where);
  } while (std::next_permutation(isA.begin(), isA.end()));
}

// What breaks the protocol ends the connection; a close may come instead of the rest of a
// message; content nobody asked for is passed over.
TEST(FrameReader, WhatCanComeInsteadOfTheRestOfAMessage) {
  Message m;
  m.body = "0123456789abcdefghij";
  m.correlationId = "id";
  auto frames = deliveryFrames(m, 8);  // method, header, 3 bodies
  Message other;
  other.tag = 2;
  other.body = "next";
  auto otherFrames = deliveryFrames(other, 8);
  amqp_basic_qos_ok_t qosOk{};
  const std::string unexpectedMethod = methodFrame(1, AMQP_BASIC_QOS_OK_METHOD, &qosOk);
  const std::string close = closeFrame(1, 406, "PRECONDITION_FAILED - delivery acknowledgement timed out");
  struct Case {
    std::string name;
    std::string stream;
    std::vector<Kind> kinds;
  };
  const Case cases[] = {
      {"a body before the header", frames[0] + frames[2], {Kind::broken}},
      {"a second header", frames[0] + frames[1] + frames[1], {Kind::broken}},
      // The library decodes them as their own class's properties: nothing of them is basic.
      {"a header of the exchange class", frames[0] + headerFrame(1, AMQP_EXCHANGE_CLASS, 0), {Kind::broken}},
      {"a header of the queue class with a body", frames[0] + headerFrame(1, AMQP_QUEUE_CLASS, 8) + frames[2],
       {Kind::broken}},
      {"a header of the connection class", frames[0] + headerFrame(1, AMQP_CONNECTION_CLASS, 0), {Kind::broken}},
      {"a body past the header's size", frames[0] + frames[1] + frames[2] + frames[3] + frames[3] + frames[3],
       {Kind::broken}},
      {"another method amid the body", frames[0] + frames[1] + frames[2] + unexpectedMethod, {Kind::broken}},
      {"another delivery amid the body", frames[0] + frames[1] + frames[2] + otherFrames[0], {Kind::broken}},
      {"the channel closed amid the body, then a new delivery",
       frames[0] + frames[1] + frames[2] + close + join(otherFrames), {Kind::channelClose, Kind::delivery}},
      {"content of a method not consumed here, then a delivery",
       frames[1] + frames[2] + frames[3] + join(otherFrames), {Kind::delivery}},
  };
  for (const auto& c : cases) {
    Wire wire;
    auto events = wire.feedCut(c.stream, {});
    std::vector<Kind> kinds;
    for (const auto& e : events) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, c.kinds) << c.name;
    if (!events.empty() && events[0].kind == Kind::channelClose) {
      EXPECT_EQ(events[0].error.text(),
                "Exception (406) Reason: \"PRECONDITION_FAILED - delivery acknowledgement timed out\"");
      expectDelivered(events[1], other, c.name);
    }
    if (!events.empty() && events[0].kind == Kind::broken) {
      EXPECT_FALSE(events[0].error.text().empty());
    }
  }

  // A cancelled consumer, and a channel forgotten amid a message: its next delivery starts afresh.
  Wire wire;
  amqp_basic_cancel_t cancel{};
  std::string tag = "consumer-q";
  cancel.consumer_tag = bytes(tag);
  std::vector<FrameEvent> events;
  wire.feed(methodFrame(1, AMQP_BASIC_CANCEL_METHOD, &cancel) + frames[0] + frames[1], events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::cancel);
  EXPECT_EQ(events[0].consumerTag, "consumer-q");
  EXPECT_TRUE(wire.reader().reading(1));
  wire.reader().forget(1);
  EXPECT_FALSE(wire.reader().reading(1));
  wire.feed(join(otherFrames), events);
  ASSERT_EQ(events.size(), 2u);
  expectDelivered(events[1], other, "after forget");
}

// What a publisher in confirm mode is told: a returned message (its content skipped), confirms
// of one and of several publications, a refusal; a delivery after them comes out whole.
TEST(FrameReader, ConfirmsAndReturnsOfAPublisher) {
  Message returned;
  returned.body = "version";
  returned.correlationId = "r-1";
  auto returnedFrames = deliveryFrames(returned, 4);
  amqp_basic_return_t back{};
  back.reply_code = 312;
  std::string reason = "NO_ROUTE", exchange, key = "42-main";
  back.reply_text = bytes(reason);
  back.exchange = bytes(exchange);
  back.routing_key = bytes(key);
  amqp_basic_ack_t ack{};
  ack.delivery_tag = 3;
  ack.multiple = 1;
  amqp_basic_nack_t nack{};
  nack.delivery_tag = 4;
  Message after;
  after.tag = 9;
  after.body = "reply";
  const std::string stream = methodFrame(1, AMQP_BASIC_RETURN_METHOD, &back) + returnedFrames[1] + returnedFrames[2] +
                             returnedFrames[3] + methodFrame(1, AMQP_BASIC_ACK_METHOD, &ack) +
                             methodFrame(1, AMQP_BASIC_NACK_METHOD, &nack) + join(deliveryFrames(after, 4));
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {  // every byte, the frame headers' included
    Wire wire;
    auto events = wire.feedCut(stream, {cut});
    ASSERT_EQ(events.size(), 4u) << cut;
    EXPECT_EQ(events[0].kind, Kind::returned);
    EXPECT_EQ(events[0].error.text(), "Exception (312) Reason: \"NO_ROUTE\"");
    EXPECT_EQ(events[1].kind, Kind::confirm);
    EXPECT_EQ(events[1].tag, 3u);
    EXPECT_TRUE(events[1].multiple);
    EXPECT_FALSE(events[1].nack);
    EXPECT_EQ(events[2].kind, Kind::confirm);
    EXPECT_EQ(events[2].tag, 4u);
    EXPECT_FALSE(events[2].multiple);
    EXPECT_TRUE(events[2].nack);
    expectDelivered(events[3], after, "after the confirms, cut at " + std::to_string(cut));
  }
}

// Seeded soak: many messages of random sizes and properties on three channels, their frames
// interleaved at random, read in reads of random length. Each channel's messages come out whole
// and in order.
TEST(FrameReader, RandomSoak) {
  const auto seed = static_cast<unsigned>(std::random_device{}());
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  auto pick = [&](std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng); };
  for (int round = 0; round < 20; ++round) {
    const int frameMax = static_cast<int>(pick(4096, 16384));
    const std::size_t bodyMax = static_cast<std::size_t>(frameMax) - 8;
    std::map<std::uint16_t, std::vector<Message>> sent;
    std::map<std::uint16_t, std::vector<std::string>> pending;  // frames not yet on the wire
    for (int i = 0; i < 150; ++i) {
      Message m;
      m.channel = static_cast<std::uint16_t>(pick(1, 3));
      m.tag = sent[m.channel].size() + 1;
      std::size_t size = pick(0, 4) == 0 ? pick(0, 3 * bodyMax) : pick(0, 300);
      m.body = pattern(size, static_cast<unsigned>(pick(0, 255)));
      if (pick(0, 3)) m.correlationId = std::string(pick(0, 255), 'c');
      if (pick(0, 3)) m.replyTo = std::string(pick(1, 255), 'r');
      m.redelivered = pick(0, 1) == 1;
      for (auto& f : deliveryFrames(m, bodyMax)) pending[m.channel].push_back(std::move(f));
      sent[m.channel].push_back(std::move(m));
    }
    std::string stream;
    std::map<std::uint16_t, std::size_t> next;
    for (;;) {
      std::vector<std::uint16_t> open;
      for (auto& [ch, frames] : pending)
        if (next[ch] < frames.size()) open.push_back(ch);
      if (open.empty()) break;
      auto ch = open[pick(0, open.size() - 1)];
      stream += pending[ch][next[ch]++];
    }
    std::vector<std::size_t> cuts;
    for (std::size_t at = pick(1, 400); at < stream.size(); at += pick(1, 3000)) cuts.push_back(at);
    Wire wire(frameMax);
    auto events = wire.feedCut(stream, cuts);
    std::map<std::uint16_t, std::size_t> got;
    for (const auto& e : events) {
      ASSERT_EQ(e.kind, Kind::delivery);
      auto& list = sent[e.channel];
      ASSERT_LT(got[e.channel], list.size());
      expectDelivered(e, list[got[e.channel]++], fmt::format("round {}", round));
    }
    for (const auto& [ch, list] : sent) EXPECT_EQ(got[ch], list.size()) << "channel " << ch;
  }
}

}  // namespace
}  // namespace ombrix::bus::detail
