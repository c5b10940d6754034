#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/log.hpp"
#include "platform/syslog.hpp"
#include "support/temp_dir.hpp"

namespace ombrix::log {
namespace {

using ::testing::MatchesRegex;

class Captured : public Sink {
 public:
  void write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

class Logger : public ::testing::Test {
 protected:
  void SetUp() override { setSink(captured); }
  void TearDown() override { setSink(std::make_shared<FdSink>(STDERR_FILENO)); }
  std::shared_ptr<Captured> captured = std::make_shared<Captured>();
};

TEST_F(Logger, PlainAndFormattedFormsMakeOneLineEach) {
  Println("a", 1, Error("broken pipe"));
  Printf("Failed to create config file: {}\n", "disk full");
  Printf("no newline {}", 2);
  Println();
  ASSERT_EQ(captured->lines.size(), 4u);
  const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  EXPECT_THAT(captured->lines[0], MatchesRegex(stamp + "a 1 broken pipe\n"));
  EXPECT_THAT(captured->lines[1], MatchesRegex(stamp + "Failed to create config file: disk full\n"));
  EXPECT_THAT(captured->lines[2], MatchesRegex(stamp + "no newline 2\n"));
  EXPECT_THAT(captured->lines[3], MatchesRegex(stamp + "\n"));
}

TEST(LogText, ControlCharactersAreEscapedAndEverythingElseKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"version", "version"},
      {"open\n2026/01/01 00:00:00 Open queue: forged", "open\\n2026/01/01 00:00:00 Open queue: forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0esc\x1b[2Jdel\x7f", 15), "nul\\x00esc\\x1b[2Jdel\\x7f"},
      {"blåbærgrød ✓ \\n stays", "blåbærgrød ✓ \\n stays"},  // UTF-8 and a printable backslash as they are
      {std::string("bad \xff\xfe bytes"), std::string("bad \xff\xfe bytes")},
      {"", ""},
  };
  for (const auto& [text, logged] : cases) EXPECT_EQ(Escaped(text), logged) << text;
}

TEST(LogText, UserInfoOfAUrlIsMasked) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:s3cret@office.example/core/api", "https://***@office.example/core/api"},
      {"http://s3cret@127.0.0.1:8080", "http://***@127.0.0.1:8080"},
      {"https://u:p@ss@h/x?q=a@b", "https://***@h/x?q=a@b"},  // an unescaped "@" in the password
      {"https://u:pa/ss@h/x", "https://***@h/x"},              // and an unescaped "/"
      {"user:s3cret@h/core", "***@h/core"},                     // no scheme: curl guesses one
      {"https://office.example/core/api", "https://office.example/core/api"},
      {"https://h/x?mail=a@b#c@d", "https://h/x?mail=a@b#c@d"},
      {"", ""},
  };
  for (const auto& [url, logged] : cases) EXPECT_EQ(MaskedUrl(url), logged) << url;
}

// Lines written from several threads through one pipe arrive whole.
TEST(LoggerThreads, LinesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  setSink(std::make_shared<FdSink>(fds[1]));
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      std::string payload(300 + t * 700, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) Println(t, payload);
    });
  for (auto& w : writers) w.join();
  setSink(std::make_shared<FdSink>(STDERR_FILENO));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (\d) ([a-d]+))");
  std::size_t count = 0, start = 0;
  for (std::size_t nl; (nl = received.find('\n', start)) != std::string::npos; start = nl + 1, ++count) {
    std::string l = received.substr(start, nl - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l.substr(0, 80);
    int t = std::stoi(m[1]);
    EXPECT_EQ(m[2].str(), std::string(300 + t * 700, static_cast<char>('a' + t)));
  }
  EXPECT_EQ(count, 800u);
  EXPECT_EQ(start, received.size());
}

class SyslogSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    path = (dir / "log").string();
    fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void TearDown() override { ::close(fd); }
  std::string receive() {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  testing::TempDir dir;
  std::string path;
  int fd = -1;
};

TEST_F(SyslogSocket, RecordsCarryPriorityFiveAndTheTag) {
  auto sink = SyslogSink::open("ombrix", {(dir / "absent").string(), path});
  ASSERT_TRUE(sink);
  (*sink)->write(formatLine("Monitoring"));
  EXPECT_THAT(receive(), MatchesRegex(fmt::format("<5>[A-Z][a-z]{{2}} [ 1-3][0-9] [0-9]{{2}}:[0-9]{{2}}:[0-9]{{2}} ombrix\\[{}\\]: "
                                                  "[0-9]{{4}}/[0-9]{{2}}/[0-9]{{2}} [0-9]{{2}}:[0-9]{{2}}:[0-9]{{2}} Monitoring\n",
                                                  ::getpid())));
}

TEST_F(SyslogSocket, OpeningFailsWithoutALogger) {
  EXPECT_FALSE(SyslogSink::open("ombrix", {(dir / "absent").string()}));
}

}  // namespace
}  // namespace ombrix::log
