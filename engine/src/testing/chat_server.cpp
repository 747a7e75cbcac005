/*
 * Serves canned chat answers over HTTP or TLS on 127.0.0.1. The constructor opens the socket and
 * starts accept_loop, which gives each connection a detached thread running serve; that thread
 * reads one request, records it, asks the current handler for an answer and writes it back. mu_
 * guards the handler and the recorded requests, which tests touch from other threads. At
 * destruction stop_fd_ becomes readable, which ends the accept loop and stalled answers before the
 * descriptors are closed.
 */
#include "testing/chat_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "common/json_text.h"
#include "testing/test_support.h"

namespace kd::testing {

std::string chat_completion_body(const std::string& content, uint64_t prompt_tokens, uint64_t completion_tokens) {
  Json j = {{"id", "chatcmpl-1"},
            {"object", "chat.completion"},
            {"choices", Json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}})},
            {"usage", {{"prompt_tokens", prompt_tokens}, {"completion_tokens", completion_tokens}}}};
  return json_dump(j);
}

namespace {

// Reads and writes one connection, in clear or through TLS.
struct Conn {
  int fd;
  SSL* ssl = nullptr;
  ~Conn() {
    // The TLS shutdown still writes to fd, so it comes before the close. serve creates its Conn
    // first, so its early returns all end up here.
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::close(fd);
  }
  long read(char* buf, size_t n) {
    if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  }
  bool write(const std::string& s) {
    size_t done = 0;
    // One send may take just part of the text, hence the loop. MSG_NOSIGNAL turns a peer that has
    // gone into a failed return instead of a SIGPIPE, which by default would end the test process.
    while (done < s.size()) {
      const long n = ssl ? SSL_write(ssl, s.data() + done, static_cast<int>(s.size() - done))
                         : ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
};

// Waits until the server stops or the peer goes away (at most 30 s).
void stall(int fd, int stop_fd) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (::poll(p, 2, 100) > 0) {
      if (p[1].revents) return;
      if (p[0].revents) {
        char c;
        if (::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) return;  // data is dropped: the answer is abandoned anyway
      }
    }
  }
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 401: return "Unauthorized";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

}  // namespace

ChatServer::ChatServer(bool tls) : tls_(tls) {
  char tmpl[] = "/tmp/kd-chat-XXXXXX";
  if (::mkdtemp(tmpl)) dir_ = tmpl;
  handler_ = [](const std::string&) { return ChatAnswer{200, chat_completion_body("{\"hypotheses\":[]}", 1, 1)}; };
  if (tls_) {
    const auto r = run_command("cd " + shell_quote(dir_.string()) +
                                   " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                                   " -keyout key.pem -out cert.pem -days 2 -subj /CN=localhost"
                                   " -addext subjectAltName=DNS:localhost,IP:127.0.0.1",
                               60);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // A failure here returns with listen_fd_ still -1, so ok() is false and no acceptor thread
    // exists to join.
    if (r.exit_code != 0 || !ctx ||
        SSL_CTX_use_certificate_file(ctx, (dir_ / "cert.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, (dir_ / "key.pem").c_str(), SSL_FILETYPE_PEM) != 1) {
      ADD_FAILURE() << "test certificate: " << r.output;
      if (ctx) SSL_CTX_free(ctx);
      return;
    }
    ssl_ctx_ = ctx;
  }
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, so the kernel picks a free port; getsockname then reads it back for port_
  // and base_url.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "loopback listen failed";
    if (fd >= 0) ::close(fd);
    return;
  }
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ChatServer::~ChatServer() {
  if (stop_fd_ >= 0) {
    // The counter is never read back, so this one write stays visible to accept_loop and to every
    // stall. The acceptor is joined before the wait below, so active_ can no longer grow.
    const uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(stop_fd_, &one, sizeof one);
  }
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::unique_lock<std::mutex> lock(mu_);
    // The detached threads use this object, so it must outlive them. The 40 s limit outlasts the
    // 30 s a stall may take.
    idle_.wait_for(lock, std::chrono::seconds(40), [this] { return active_.load() == 0; });
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string ChatServer::base_url() const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

void ChatServer::answer_with(ChatAnswer a) {
  answer_with([a](const std::string&) { return a; });
}

void ChatServer::answer_with(std::function<ChatAnswer(const std::string&)> f) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(f);
}

std::vector<std::string> ChatServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t ChatServer::request_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

std::string ChatServer::body_of(const std::string& request) {
  const size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

void ChatServer::accept_loop() {
  pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, -1) <= 0) continue;
    if (p[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted here, not in the thread, so that the destructor also sees a connection whose thread
    // has not run yet.
    ++active_;
    std::thread([this, fd] {
      serve(fd);
      // Lowering the count under mu_ keeps the destructor from missing the wake-up between its
      // check and its wait, and from destroying idle_ before notify_all is done.
      std::lock_guard<std::mutex> lock(mu_);
      --active_;
      idle_.notify_all();
    }).detach();
  }
}

void ChatServer::serve(int fd) {
  Conn c{fd};
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (ssl_ctx_) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) != 1) return;
  }
  std::string req;
  char buf[8192];
  size_t head_end = std::string::npos, need = 0;
  while (head_end == std::string::npos || req.size() < need) {
    const long n = c.read(buf, sizeof buf);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
    // The end of the head fixes how much to read: with head_end 200 and a Content-Length of 50,
    // need is 200 + 4 + 50 = 254. If the head has no such header in this spelling, length stays 0
    // and the request ends at the blank line.
    if (head_end == std::string::npos && (head_end = req.find("\r\n\r\n")) != std::string::npos) {
      size_t length = 0;
      const size_t cl = req.find("Content-Length: ");
      if (cl != std::string::npos && cl < head_end) length = std::strtoul(req.c_str() + cl + 16, nullptr, 10);
      need = head_end + 4 + length;
    }
    if (req.size() > (64u << 20)) return;
  }
  std::function<ChatAnswer(const std::string&)> handler;
  {
    // The handler is copied under the lock but called outside it, so concurrent requests can
    // overlap and a handler may itself call requests() or answer_with. Recording comes first, so
    // tests see a request even while its answer stalls.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
    handler = handler_;
  }
  ChatAnswer a = handler(body_of(req));
  if (a.echo_authorization) {
    std::string line;
    const size_t at = req.find("\r\nAuthorization: ");
    if (at != std::string::npos && at < head_end) line = req.substr(at + 2, req.find("\r\n", at + 2) - at - 2);
    for (size_t p; (p = a.body.find("{authorization}")) != std::string::npos;) a.body.replace(p, 15, line);
  }
  if (a.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
  if (a.stall == ChatAnswer::Stall::BeforeHeaders) {
    stall(fd, stop_fd_);
    return;
  }
  // For AfterHeaders the length promises 100 bytes more than are sent: a 20-byte body is announced
  // as 120, so the client keeps waiting for the rest.
  const std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(a.body.size() + (a.stall == ChatAnswer::Stall::AfterHeaders ? 100 : 0)) +
                           "\r\nConnection: close\r\n\r\n";
  if (!c.write(head + a.body)) return;
  if (a.stall == ChatAnswer::Stall::AfterHeaders) stall(fd, stop_fd_);
}

}  // namespace kd::testing
