// What the HTTPS listeners' tests share: a TCP connection that never starts its handshake, and
// a bounded poll for effects that follow a close asynchronously.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace tally::testing_support {

// A connection to 127.0.0.1:`port` that sends nothing.
class IdleTcp {
 public:
  explicit IdleTcp(int port) : socket_(io_) {
    socket_.connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    connected_ = std::chrono::steady_clock::now();
  }
  // How long after the connection was made the server closed it; nullopt when it is still
  // open after `limit`.
  std::optional<std::chrono::steady_clock::duration> TimeToClose(
      std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::array<char, 64> buf;
    std::optional<std::chrono::steady_clock::duration> closed;
    socket_.async_read_some(boost::asio::buffer(buf), [&](boost::system::error_code ec, size_t) {
      if (ec) closed = std::chrono::steady_clock::now() - connected_;
    });
    io_.run_for(limit);
    return closed;
  }
  // Whether the server closes the connection within `limit`.
  bool ClosedWithin(std::chrono::seconds limit = std::chrono::seconds(20)) {
    return TimeToClose(limit).has_value();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::chrono::steady_clock::time_point connected_;
};

// Polls `done` for up to ten seconds.
inline bool Eventually(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace tally::testing_support
