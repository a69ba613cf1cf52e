// Requests whose connection breaks before any answer comes, against a plain TCP server on loopback that
// resets the first connection once it has read the request (as a virtual IP that moves to another master
// resets the connections it carried) and answers every later one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/http.hpp"
#include "util/clock.hpp"
#include "util/unique_fd.hpp"

namespace corvane::http {
namespace {

class ResettingServer {
 public:
  ResettingServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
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
    thread_ = std::thread([this] { Serve(); });
  }
  ~ResettingServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The request line of each request read, in order.
  std::vector<std::string> requests() const {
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

  void Serve() {
    for (int n = 0;; ++n) {
      utils::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (fd.get() < 0) return;
      const std::string request = ReadRequest(fd.get());
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      if (n == 0) {
        // Closed with a reset, unanswered.
        const linger reset{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        continue;
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)!::write(fd.get(), answer.data(), answer.size());
    }
  }

  utils::UniqueFd listener_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

class BrokenConnectionTest : public ::testing::Test {
 protected:
  // The pause before the second attempt is taken from the clock seam and recorded here.
  std::vector<std::chrono::milliseconds> pauses_;
  utils::ScopedClock clock_{[this](std::chrono::milliseconds d) { pauses_.push_back(d); },
                            [] { return std::chrono::system_clock::now(); }};
};

TEST_F(BrokenConnectionTest, AReadIsMadeOnceMoreASecondLaterOnANewConnection) {
  for (const std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    ResettingServer server;
    pauses_.clear();
    auto got = Perform({.method = method, .url = server.url("/api/v1/pods"), .timeout_seconds = 10});
    ASSERT_TRUE(got) << got.error().detail;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, method == "GET" ? "ok" : "");
    const std::string line = method + " /api/v1/pods HTTP/1.1";
    EXPECT_EQ(server.requests(), (std::vector<std::string>{line, line}));
    EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)});
  }
}

// A request the server may have acted on before the connection broke is not sent twice.
TEST_F(BrokenConnectionTest, AWriteThatGotNoAnswerFailsWithoutBeingSentAgain) {
  for (const std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    ResettingServer server;
    auto got = Perform({.method = method, .url = server.url("/api/v1/namespaces"), .body = "{}", .timeout_seconds = 10});
    EXPECT_FALSE(got);
    EXPECT_EQ(server.requests().size(), 1u);
  }
  EXPECT_TRUE(pauses_.empty());
}

}  // namespace
}  // namespace corvane::http
