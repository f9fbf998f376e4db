// formweb as a child process for tests: started on a free loopback port,
// spoken to with an HTTP client, stopped with SIGTERM (or killed).
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testsupport.h"

namespace formstore::test {

// A loopback port that nothing listens on at the moment of the call.
inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// formweb serving the store directory `dir`, with `extra` options; ready
// when the constructor returns (a failure to start is a test failure).
// Stopped by stop() or at the end of its scope. Its log lines stay in a
// pipe until it stops: keep a test's requests to a few hundred.
class WebServer {
 public:
  explicit WebServer(const std::string& dir, std::vector<std::string> extra = {}) : port_(free_port()) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:" + std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(dir);
    child_ = std::make_unique<Child>("formweb", args);
    for (int i = 0; i < 200; ++i) {
      httplib::Client c("127.0.0.1", port_);
      if (c.Get("/static/app.css")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "formweb did not start: " << stop().err;
  }
  ~WebServer() {
    if (child_) stop();
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return c;
  }
  int port() const { return port_; }
  // Kills the server at once (SIGKILL), whatever it is doing.
  RunResult kill_now() {
    kill(child_->pid(), SIGKILL);
    RunResult r = child_->finish();
    child_.reset();
    return r;
  }
  RunResult stop() {
    kill(child_->pid(), SIGTERM);
    RunResult r = child_->finish();
    child_.reset();
    return r;
  }

 private:
  int port_;
  std::unique_ptr<Child> child_;
};

}  // namespace formstore::test
