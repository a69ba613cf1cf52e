// Requests whose connection breaks before any answer comes, against a plain HTTP server on loopback whose
// connections follow a script: each request read is answered (the connection kept open for the next), or
// the connection is closed unanswered, with a reset (as a virtual IP that moves to another master resets
// the connections it carried) or plainly (as a server that drops a kept connection just as the next
// request arrives on it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness/fakes/accepted_connections.hpp"
#include "http/http.hpp"
#include "util/clock.hpp"
#include "util/unique_fd.hpp"

namespace corvane::http {
namespace {

enum class Turn { kAnswer, kReset, kClose };

// What a request meets: `connection` counts the connections in the order accepted, `request` the requests
// read on that connection, both from 0.
using Script = std::function<Turn(int connection, int request)>;

// One request as the server read it: the connection it came on and its request line.
struct Seen {
  int connection = 0;
  std::string line;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) { *os << s.connection << ":" << s.line; }

class ScriptedHttpServer {
 public:
  explicit ScriptedHttpServer(Script script)
      : script_(std::move(script)), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~ScriptedHttpServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    // The client keeps its connections open; their threads end once the server's side is shut down.
    testing::ShutDownAcceptedConnections("127.0.0.1", port_);
    for (std::thread& t : connections_) t.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Every request read, in order.
  std::vector<Seen> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Reads one request (its head and a body of Content-Length bytes); its request line, or "" when the
  // peer closed first.
  static std::string ReadRequest(int fd) {
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (::read(fd, &c, 1) != 1) return "";
      head += c;
    }
    const std::size_t length = head.find("Content-Length: ");
    for (int body = length == std::string::npos ? 0 : std::stoi(head.substr(length + 16)); body > 0; --body) {
      if (::read(fd, &c, 1) != 1) return "";
    }
    return head.substr(0, head.find("\r\n"));
  }

  void Accept() {
    for (int n = 0;; ++n) {
      utils::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (fd.get() < 0) return;
      connections_.emplace_back([this, n, fd = std::move(fd)] { Serve(fd.get(), n); });
    }
  }

  void Serve(int fd, int connection) {
    for (int request = 0;; ++request) {
      const std::string line = ReadRequest(fd);
      if (line.empty()) return;
      {
        std::lock_guard lock(mu_);
        requests_.push_back({connection, line});
      }
      switch (script_(connection, request)) {
        case Turn::kAnswer: {
          // The answer to a HEAD has the same head and no body.
          std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
          if (!line.starts_with("HEAD ")) answer += "ok";
          if (::write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return;
          break;
        }
        case Turn::kReset: {
          const linger reset{.l_onoff = 1, .l_linger = 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          return;
        }
        case Turn::kClose:
          return;
      }
    }
  }

  Script script_;
  utils::UniqueFd listener_;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor only, then joined
  mutable std::mutex mu_;
  std::vector<Seen> requests_;
};

// The first connection is reset once its first request is read; every other request is answered.
Turn ResetFirstConnection(int connection, int) { return connection == 0 ? Turn::kReset : Turn::kAnswer; }
// Each connection's first request is answered; the connection is closed when the next one arrives.
Turn CloseOnSecondRequest(int, int request) { return request == 0 ? Turn::kAnswer : Turn::kClose; }

class BrokenConnectionTest : public ::testing::Test {
 protected:
  // The pause before the second attempt is taken from the clock seam and recorded here.
  std::vector<std::chrono::milliseconds> pauses_;
  utils::ScopedClock clock_{[this](std::chrono::milliseconds d) { pauses_.push_back(d); },
                            [] { return std::chrono::system_clock::now(); }};
};

// The read made once more goes out on a new connection; the read after it goes over that connection
// again, not over yet another new one.
TEST_F(BrokenConnectionTest, AReadIsMadeOnceMoreASecondLaterOnANewConnectionThatIsThenKept) {
  for (const std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    ScriptedHttpServer server(ResetFirstConnection);
    pauses_.clear();
    for (int i = 0; i < 2; ++i) {
      auto got = Perform({.method = method, .url = server.url("/api/v1/pods"), .timeout_seconds = 10});
      ASSERT_TRUE(got) << got.error().detail;
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->body, method == "GET" ? "ok" : "");
    }
    const std::string line = method + " /api/v1/pods HTTP/1.1";
    EXPECT_EQ(server.requests(), (std::vector<Seen>{{0, line}, {1, line}, {1, line}}));
    EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)});
  }
}

// A request the server may have acted on before the connection broke is not sent twice.
TEST_F(BrokenConnectionTest, AWriteThatGotNoAnswerFailsWithoutBeingSentAgain) {
  for (const std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    ScriptedHttpServer server(ResetFirstConnection);
    auto got = Perform({.method = method, .url = server.url("/api/v1/namespaces"), .body = "{}", .timeout_seconds = 10});
    EXPECT_FALSE(got);
    EXPECT_EQ(server.requests().size(), 1u);
  }
  EXPECT_TRUE(pauses_.empty());
}

// A kept connection the server closed as the next read arrived on it: the read is sent again at once on
// a new connection, without the pause of a connection that broke for other reasons.
TEST_F(BrokenConnectionTest, AReadOnAKeptConnectionTheServerClosedIsSentAgainAtOnce) {
  ScriptedHttpServer server(CloseOnSecondRequest);
  for (int i = 0; i < 3; ++i) {
    auto got = Perform({.method = "GET", .url = server.url("/healthz"), .timeout_seconds = 10});
    ASSERT_TRUE(got) << got.error().detail;
    EXPECT_EQ(got->body, "ok");
  }
  const std::string line = "GET /healthz HTTP/1.1";
  EXPECT_EQ(server.requests(), (std::vector<Seen>{{0, line}, {0, line}, {1, line}, {1, line}, {2, line}}));
  EXPECT_TRUE(pauses_.empty());
}

// A write never goes over a kept connection, so it cannot meet one the server closed and be sent twice.
TEST_F(BrokenConnectionTest, AWriteGoesOutOnANewConnectionOnlyOnce) {
  for (const std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    ScriptedHttpServer server(CloseOnSecondRequest);
    ASSERT_TRUE(Perform({.method = "GET", .url = server.url("/healthz"), .timeout_seconds = 10}));
    auto got = Perform({.method = method, .url = server.url("/api/v1/namespaces"), .body = "{}", .timeout_seconds = 10});
    ASSERT_TRUE(got) << got.error().detail;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(server.requests(),
              (std::vector<Seen>{{0, "GET /healthz HTTP/1.1"}, {1, method + " /api/v1/namespaces HTTP/1.1"}}));
  }
}

}  // namespace
}  // namespace corvane::http
