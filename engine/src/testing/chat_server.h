// A chat-completions server on loopback for tests: plain HTTP or TLS with a
// certificate made by openssl at start, each request kept byte for byte, the
// answer set by the test (including answers that stall before or after the
// response headers).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kd::testing {

struct ChatAnswer {
  enum class Stall { None, BeforeHeaders, AfterHeaders };
  int status = 200;
  std::string body;
  Stall stall = Stall::None;
  int delay_ms = 0;  // wait before answering (lets concurrent calls overlap)
  // Every "{authorization}" in body becomes the request's Authorization
  // header line as received (a provider that echoes it in its error text).
  bool echo_authorization = false;
};

// A reply body in the providers' format.
std::string chat_completion_body(const std::string& content, uint64_t prompt_tokens, uint64_t completion_tokens);

class ChatServer {
 public:
  explicit ChatServer(bool tls = false);
  ~ChatServer();
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (or "https://localhost:PORT" with TLS).
  std::string base_url() const;
  // The certificate to trust for the TLS server.
  std::string ca_file() const { return (dir_ / "cert.pem").string(); }

  void answer_with(ChatAnswer a);
  void answer_with(std::function<ChatAnswer(const std::string& body)> f);
  // Every request received so far, exactly as it arrived (head and body).
  std::vector<std::string> requests() const;
  size_t request_count() const;
  static std::string body_of(const std::string& request);

 private:
  void accept_loop();
  void serve(int fd);

  bool tls_;
  std::filesystem::path dir_;
  int listen_fd_ = -1;
  int port_ = 0;
  int stop_fd_ = -1;
  void* ssl_ctx_ = nullptr;
  std::thread acceptor_;
  std::atomic<int> active_{0};
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::function<ChatAnswer(const std::string&)> handler_;
  std::vector<std::string> requests_;
};

}  // namespace kd::testing
