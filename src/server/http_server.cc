#include "server/http_server.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <malloc.h>
#include <sched.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/context.h"
#include "core/format.h"
#include "core/mutex.h"
#include "core/strings.h"
#include "server/startup.h"

namespace kelvra::server {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// Bytes that arrive while a handler runs (a pipelined request) are kept for the
// next parse up to this much; beyond it the connection stops watching.
constexpr size_t kPipelineLimit = 1u << 20;
// Streamed data is sent as a chunk once this much has been written.
constexpr size_t kStreamChunk = 64u << 10;
// The parser holds at most 64 KiB in one header field; the head as a whole
// stays below that.
constexpr size_t kMaxHeaderLimit = 60u << 10;

// The soft limit on open files of the process.
size_t openFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return static_cast<size_t>(rl.rlim_cur);
}

// Threads for handlers: one task per request, so a handler that blocks for
// minutes holds up nobody else. Up to kEagerThreads threads start as soon as
// a job finds no idle thread; beyond that a monitor adds one whenever the job
// at the head of the queue has waited kStallTime (every thread is then busy
// or blocked), which keeps short requests from piling up threads. Idle
// threads beyond kKeepIdle retire after kIdleRetire. At most kMaxThreads run.
class WorkerPool {
 public:
  WorkerPool() : max_spinning_(spinnersFor(usableCpus())), monitor_([this] { monitor(); }) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  ~WorkerPool() {
    {
      MutexLock lock(&mu_);
      stop_ = true;
      cv_.SignalAll();
      monitor_cv_.SignalAll();
    }
    monitor_.join();
    std::vector<std::thread> all;
    {
      MutexLock lock(&mu_);
      for (auto& [id, t] : threads_) all.push_back(std::move(t));
      threads_.clear();
      for (auto& t : finished_) all.push_back(std::move(t));
      finished_.clear();
    }
    for (auto& t : all) {
      if (t.joinable()) t.join();
    }
  }

  void Submit(std::function<void()> job) LOCKS_EXCLUDED(mu_) {
    std::vector<std::thread> done;
    bool wake_monitor = false;
    bool notify = false;
    {
      MutexLock lock(&mu_);
      jobs_.push_back(std::move(job));
      pending_.store(jobs_.size(), std::memory_order_release);
      done.swap(finished_);
      if (idle_ < jobs_.size()) {
        if (threads_.size() < kEagerThreads) {
          spawnLocked();
        } else {
          wake_monitor = true;
        }
      }
      // A spinning thread picks the job up by itself.
      notify = jobs_.size() > spinning_;
    }
    if (notify) cv_.Signal();
    if (wake_monitor) monitor_cv_.Signal();
    for (auto& t : done) t.join();
  }

 private:
  // As many as the sessions a client may hold open (64), so that requests on
  // every session run at once instead of queueing behind blocked ones.
  static constexpr size_t kEagerThreads = 64;
  static constexpr size_t kMaxThreads = 1024;
  static constexpr size_t kKeepIdle = 4;
  static constexpr int kSpinRounds = 200;
  static constexpr size_t kMaxSpinning = 2;

  // The cores this process may run on.
  static size_t usableCpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
    return static_cast<size_t>(CPU_COUNT(&set));
  }
  // Waiting busily only pays while another core runs the thread that makes
  // the next job (the I/O loop, the client): on a single core none spin.
  static size_t spinnersFor(size_t cpus) { return cpus > 1 ? kMaxSpinning : 0; }
  static constexpr auto kStallTime = std::chrono::milliseconds(2);
  static constexpr auto kIdleRetire = std::chrono::seconds(30);

  void spawnLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    std::thread t([this] { run(); });
    auto id = t.get_id();
    threads_.emplace(id, std::move(t));
  }

  void run() LOCKS_EXCLUDED(mu_) {
    mu_.Lock();
    for (;;) {
      if (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        pending_.store(jobs_.size(), std::memory_order_release);
        ++taken_;
        mu_.Unlock();
        job();
        job = nullptr;
        mu_.Lock();
        continue;
      }
      if (stop_) break;
      // Under load the next job usually follows within microseconds: look
      // for it a little before going to sleep, which saves two wake-ups.
      ++idle_;
      if (spinning_ < max_spinning_) {
        ++spinning_;
        mu_.Unlock();
        for (int i = 0; i < kSpinRounds && pending_.load(std::memory_order_acquire) == 0; ++i) {
          std::this_thread::yield();
        }
        mu_.Lock();
        --spinning_;
      }
      if (jobs_.empty() && !stop_) {
        const auto until = std::chrono::steady_clock::now() + kIdleRetire;
        bool woke = true;
        while (jobs_.empty() && !stop_ && woke) woke = cv_.WaitUntil(&mu_, until);
        if (!woke && jobs_.empty() && !stop_ && idle_ > kKeepIdle) {
          --idle_;
          retireLocked();
          break;
        }
      }
      --idle_;
    }
    mu_.Unlock();
  }

  void monitor() LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    while (!stop_) {
      if (jobs_.empty()) {
        while (jobs_.empty() && !stop_) monitor_cv_.Wait(&mu_);
        continue;
      }
      uint64_t head = taken_;
      const auto until = std::chrono::steady_clock::now() + kStallTime;
      while (!stop_ && monitor_cv_.WaitUntil(&mu_, until)) {
      }
      if (stop_) return;
      // The same job still waits at the head: every thread is busy or
      // blocked, so start one for each waiting job.
      if (!jobs_.empty() && taken_ == head) {
        for (size_t n = idle_; n < jobs_.size() && threads_.size() < kMaxThreads; ++n) spawnLocked();
      }
    }
  }

  // Hands this thread's handle to the next Submit (or the destructor) to join.
  void retireLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    auto it = threads_.find(std::this_thread::get_id());
    if (it != threads_.end()) {
      finished_.push_back(std::move(it->second));
      threads_.erase(it);
    }
  }

  const size_t max_spinning_;
  Mutex mu_;
  CondVar cv_;
  CondVar monitor_cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;  // spinning or waiting
  size_t spinning_ GUARDED_BY(mu_) = 0;
  std::atomic<size_t> pending_{0};  // jobs_.size(), read without mu_ while spinning
  uint64_t taken_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  std::map<std::thread::id, std::thread> threads_ GUARDED_BY(mu_);
  std::vector<std::thread> finished_ GUARDED_BY(mu_);
  std::thread monitor_;  // last: starts once the rest is built
};

std::string reasonPhrase(int code) {
  auto sv = http::obsolete_reason(static_cast<http::status>(code));
  if (sv == "<unknown-status>") return "status code " + std::to_string(code);
  return std::string(sv.data(), sv.size());
}

// Percent-decodes a request path; false on a malformed escape.
bool unescapePath(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      *out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = HexDigitValue(in[i + 1]);
    int lo = HexDigitValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Splits the request target into the decoded path and the raw query.
bool splitTarget(std::string_view target, std::string* path, std::string* query) {
  if (StartsWith(target, "http://") || StartsWith(target, "https://")) {
    size_t scheme_end = target.find("//") + 2;
    size_t slash = target.find_first_of("/?", scheme_end);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (!target.empty() && target[0] == '?') {
      *query = std::string(target.substr(1));
      *path = "/";
      return true;
    }
  }
  if (target == "*") {
    *path = "*";
    return true;
  }
  if (target.empty() || target[0] != '/') return false;
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) *query = std::string(target.substr(q + 1));
  return unescapePath(raw_path, path);
}

std::string peerText(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Sends what the socket takes at once of `head` then `body`, from byte `sent`
// of the two on, without waiting: sendmsg's result.
ssize_t sendRest(int fd, std::string_view head, std::string_view body, size_t sent) {
  iovec iov[2];
  int n = 0;
  if (sent < head.size()) {
    iov[n++] = {const_cast<char*>(head.data() + sent), head.size() - sent};
    if (!body.empty()) iov[n++] = {const_cast<char*>(body.data()), body.size()};
  } else {
    size_t off = sent - head.size();
    iov[n++] = {const_cast<char*>(body.data() + off), body.size() - off};
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(n);
  return ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::string plainAnswer(int code, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + reasonPhrase(code) + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out.append(body);
  return out;
}

class Connection;
class Exchange;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Every connection of the server, for the sweep that ends stalled ones and
// for choosing which connection makes room when the cap is reached. A
// connection is listed from its construction until its destructor runs;
// only its atomic fields are read through the list.
struct Registry {
  Mutex mu;
  std::list<Connection*> conns GUARDED_BY(mu);
  std::atomic<size_t> open{0};    // connections whose socket is open
  std::atomic<size_t> peak{0};    // most open at once since memory was last given back
};

// Tells the connections a worker serves when their client goes away: the
// peer's end of the socket (or an error on it) is watched without reading,
// so the bytes of a next request stay in the socket for the worker, and
// arriving data wakes nobody.
class HangupWatch {
 public:
  HangupWatch();
  ~HangupWatch();
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // Watches `fd` for `conn` until Remove. False when it cannot be watched.
  bool Add(int fd, uint64_t id, std::weak_ptr<Connection> conn) LOCKS_EXCLUDED(mu_);
  // Ends the watch of `fd` (a report already under way may still arrive).
  void Remove(int fd, uint64_t id) LOCKS_EXCLUDED(mu_);

 private:
  void run() LOCKS_EXCLUDED(mu_);

  int epoll_ = -1;
  int wake_ = -1;  // an eventfd that ends run()
  std::atomic<bool> stop_{false};
  Mutex mu_;
  std::map<uint64_t, std::weak_ptr<Connection>> conns_ GUARDED_BY(mu_);
  std::thread thread_;
};

struct Shared {
  Handler handler;
  size_t body_limit = 0;
  size_t header_limit = 0;
  int64_t idle_ms = 0;
  int64_t header_ms = 0;
  int64_t body_ms = 0;
  int64_t send_ms = 0;
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  HangupWatch hangups;  // before the pool: its workers use it until they end
  WorkerPool pool;
  std::atomic<uint64_t> next_id{1};
  std::atomic<bool> stopping{false};
};

// A connection waiting for a request is read and parsed by its loop (every
// limit of the head and the body applies there), which then has a worker run
// the handler in one of two ways:
//  - The loop keeps the socket: it watches it for the client going away and
//    for the next request while the handler runs, and the worker sends the
//    answer. Handlers that answer without waiting for anything are served
//    so: the loop and the workers waiting for jobs take requests of many
//    connections in turn without going to sleep.
//  - The worker takes the socket (after a handler that waited, for a
//    database say): it runs the handler, sends the answer and reads the next
//    request itself while it follows within kLinger, so that a client
//    sending request after request is served by one thread that wakes only
//    for its bytes. A request that does not arrive whole and plain in that
//    time goes back to the loop with whatever the worker has read of it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // What the connection is doing, for its time limits and for eviction.
  enum Phase : int {
    kWaiting,  // for the first byte of a request (idle)
    kHead,     // reading a request head
    kBody,     // reading a request body
    kHandler,  // the handler runs (no limit here: it ends when the client goes)
    kAnswer,   // an answer is being sent
  };

  Connection(tcp::socket socket, Shared* shared)
      : socket_(std::move(socket)), shared_(shared), registry_(shared->registry), id_(shared->next_id++) {
    Registry& r = *registry_;
    size_t open = r.open.fetch_add(1) + 1;
    size_t peak = r.peak.load();
    while (open > peak && !r.peak.compare_exchange_weak(peak, open)) {
    }
    MutexLock lock(&r.mu);
    listed_ = r.conns.insert(r.conns.end(), this);
  }

  ~Connection() {
    Registry& r = *registry_;
    {
      MutexLock lock(&r.mu);
      r.conns.erase(listed_);
    }
    if (socket_.is_open()) r.open.fetch_sub(1);
    // A worker handed the socket back to a loop that stopped before taking it.
    if (fd_ >= 0) {
      ::close(fd_);
      r.open.fetch_sub(1);
    }
  }

  void Start() {
    remote_ = peerText(socket_);
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    protocol_ = socket_.local_endpoint(ec).protocol();
    quiet_since_.store(nowMs(), std::memory_order_relaxed);
    readHeader();
  }

  // Any thread: whether the current phase has outlasted its limit at `now`.
  // A worker keeps the limits of the connections it serves itself.
  bool Expired(int64_t now) const {
    if (direct_.load(std::memory_order_acquire)) return false;
    int64_t since = now - phase_at_.load(std::memory_order_acquire);
    switch (phase_.load(std::memory_order_acquire)) {
      case kWaiting: return since >= shared_->idle_ms;
      case kHead: return since >= shared_->header_ms;
      case kBody: return since >= shared_->body_ms;
      case kAnswer: return since >= shared_->send_ms;
      default: return false;
    }
  }
  // Any thread: whether the connection may be closed to make room (its loop
  // waits for a request on it), and since when it has been waiting for one.
  bool Evictable(int64_t* since) const {
    if (direct_.load(std::memory_order_acquire)) return false;
    int p = phase_.load(std::memory_order_acquire);
    if (p != kWaiting && p != kHead && p != kBody) return false;
    if (evicting_.load(std::memory_order_acquire)) return false;
    *since = quiet_since_.load(std::memory_order_acquire);
    return true;
  }
  // Claims the connection for eviction; false when another eviction has.
  bool ClaimEviction() {
    bool no = false;
    return evicting_.compare_exchange_strong(no, true, std::memory_order_acq_rel);
  }
  net::any_io_executor executor() { return socket_.get_executor(); }

  // On the loop: a sweep found the phase over its limit.
  void OnTimeout() {
    if (Expired(nowMs())) closeSocket();
  }
  // On the loop: closes the connection unless a request started meanwhile.
  void OnEvict() {
    int64_t since = 0;
    evicting_.store(false, std::memory_order_release);
    if (Evictable(&since)) closeSocket();
  }

  // The hang-up watch: the client has gone; the request's context ends.
  void PeerGone() {
    gone_.store(true, std::memory_order_release);
    cancelRequest();
  }

  // Worker side: sends bytes of a streamed answer and waits for the client
  // to take them.
  Status Write(std::string bytes) {
    if (direct_.load(std::memory_order_acquire)) return sendAll(bytes, "");
    return writeThroughLoop(std::move(bytes));
  }

  bool http10() const { return http10_; }
  // Whether the client asked to keep the connection (set before the handler runs).
  bool keepAliveRequested() const { return keep_alive_; }

 private:
  // Worker side: sends `head` then `body` (the body is not copied behind the
  // head) on the socket the worker holds, waiting for the client to take
  // them. Fails when the client has gone, when it takes nothing more for
  // send_timeout, or when the server stops.
  Status sendAll(std::string_view head, std::string_view body) {
    const size_t total = head.size() + body.size();
    size_t sent = 0;
    int64_t limit = nowMs() + shared_->send_ms;
    while (sent < total) {
      if (gone_.load(std::memory_order_acquire)) return Status::Unavailable("client disconnected");
      ssize_t r = sendRest(fd_, head, body, sent);
      if (r > 0) {
        sent += static_cast<size_t>(r);
        limit = nowMs() + shared_->send_ms;
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (shared_->stopping.load()) return Status::Unavailable("server stopped");
        int64_t left = limit - nowMs();
        if (left <= 0) return Status::Unavailable("client stopped reading");
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kPollSlice)));
        continue;
      }
      return Status::Unavailable("client disconnected");
    }
    return Status();
  }

  void setPhase(Phase p) {
    phase_at_.store(nowMs(), std::memory_order_release);
    phase_.store(p, std::memory_order_release);
  }
  // Progress within the phase (more of a body read, more of an answer sent).
  void progress() { phase_at_.store(nowMs(), std::memory_order_release); }

  // A fresh context for `req`, where the watches find it; ended at once when
  // the client has gone already.
  void newRequestContext(Request& req) LOCKS_EXCLUDED(state_mu_) {
    auto ctx = Context::Background();
    req.ctx = ctx;
    {
      MutexLock lock(&state_mu_);
      ctx_ = ctx;
    }
    if (gone_.load(std::memory_order_acquire)) ctx->Cancel();
  }
  void cancelRequest() LOCKS_EXCLUDED(state_mu_) {
    std::shared_ptr<Context> ctx;
    {
      MutexLock lock(&state_mu_);
      ctx = ctx_;
    }
    if (ctx) ctx->Cancel();
  }

  void readHeader() {
    if (shared_->stopping.load()) return closeSocket();
    if (buf_.size() == 0) return waitRequest();
    readHead();
  }

  // Waits for the first bytes of the next request.
  void waitRequest() {
    // A large head of an earlier request does not keep its memory.
    if (buf_.capacity() > kKeepBuffer) buf_.shrink_to_fit();
    setPhase(kWaiting);
    auto dst = buf_.prepare(kFirstRead);
    socket_.async_read_some(dst, [self = shared_from_this()](error_code ec, size_t n) {
      if (ec) return self->closeSocket();
      self->buf_.commit(n);
      self->readHead();
    });
  }

  void newParser() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(shared_->header_limit));
    parser_->body_limit(shared_->body_limit);
  }

  void readHead() {
    if (shared_->stopping.load()) return closeSocket();
    setPhase(kHead);
    newParser();
    http::async_read_header(socket_, buf_, *parser_,
                            [self = shared_from_this()](error_code ec, size_t) { self->onHeader(ec); });
  }

  // Refuses what the parser would read in a way that differs from another
  // reader of the same bytes: a second Host, transfer codings other than a
  // single chunked, a length besides chunking, chunking in HTTP/1.0.
  // Returns the status to answer, 0 when the head is acceptable.
  int checkFraming() {
    const auto& msg = parser_->get();
    int hosts = 0;
    int codings = 0;
    bool unknown_coding = false;
    for (const auto& f : msg) {
      if (f.name() == http::field::host) {
        ++hosts;
      } else if (f.name() == http::field::transfer_encoding) {
        std::string_view v(f.value().data(), f.value().size());
        size_t start = 0;
        while (start <= v.size()) {
          size_t comma = v.find(',', start);
          if (comma == std::string_view::npos) comma = v.size();
          std::string_view token = TrimSpace(v.substr(start, comma - start));
          if (!token.empty()) {
            ++codings;
            if (!EqualFoldASCII(token, "chunked")) unknown_coding = true;
          }
          start = comma + 1;
        }
      }
    }
    if (hosts > 1) return 400;
    if (unknown_coding) return 501;
    if (codings > 1) return 400;
    if (codings == 1 && (msg.version() < 11 || msg.count(http::field::content_length) > 0)) return 400;
    return 0;
  }

  bool expectsContinue() {
    auto expect = parser_->get()[http::field::expect];
    return EqualFoldASCII(std::string_view(expect.data(), expect.size()), "100-continue");
  }

  void onHeader(error_code ec) {
    if (ec) return onReadError(ec);
    if (int refuse = checkFraming(); refuse != 0) {
      return sendAndClose(plainAnswer(refuse, std::to_string(refuse) + " " + reasonPhrase(refuse)));
    }
    if (auto len = parser_->content_length(); len && *len > shared_->body_limit) {
      return sendAndClose(plainAnswer(413, "413 Request Entity Too Large"));
    }
    if (parser_->is_done()) return onRequest();
    setPhase(kBody);
    if (expectsContinue()) {
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      net::async_write(socket_, net::buffer(*cont), [self = shared_from_this(), cont](error_code sent, size_t) {
        if (sent) return self->closeSocket();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  // Reads the body piece by piece, so that each piece counts as progress.
  void readBody() {
    http::async_read_some(socket_, buf_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->onReadError(ec);
      if (self->parser_->is_done()) return self->onRequest();
      self->progress();
      self->readBody();
    });
  }

  void onReadError(error_code ec) {
    if (ec == http::error::body_limit) return sendAndClose(plainAnswer(413, "413 Request Entity Too Large"));
    if (ec == http::error::header_limit) {
      return sendAndClose(plainAnswer(431, "431 Request Header Fields Too Large"));
    }
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
      return sendAndClose(plainAnswer(400, "400 Bad Request"));
    }
    closeSocket();
  }

  // The parsed request, taken from the parser; null when its target is
  // malformed.
  std::shared_ptr<Request> takeRequest() {
    auto msg = parser_->release();
    parser_.reset();
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    if (!splitTarget(req->target, &req->path, &req->query)) return nullptr;
    req->headers.reserve(8);
    for (const auto& f : msg) {
      req->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    req->body = std::move(msg.body());
    req->remote = remote_;
    keep_alive_ = msg.keep_alive();
    http10_ = msg.version() < 11;
    return req;
  }

  // On the loop: a whole request has been read.
  void onRequest() {
    auto req = takeRequest();
    if (!req) return sendAndClose(plainAnswer(400, "400 Bad Request"));
    gone_.store(false, std::memory_order_release);
    // Without the hang-up watch a worker holding the socket would not learn
    // that its client went: the loop keeps it then.
    if (waited_.load(std::memory_order_acquire) &&
        shared_->hangups.Add(socket_.native_handle(), id_, weak_from_this())) {
      return goDirect(std::move(req));
    }
    newRequestContext(*req);
    final_ready_ = false;
    setPhase(kHandler);
    watch();
    shared_->pool.Submit([self = shared_from_this(), req] { self->runHandler(*req); });
  }

  // On the loop: a worker takes the socket for `req` and what follows.
  // The hang-up watch is in place.
  void goDirect(std::shared_ptr<Request> req) {
    const int fd = socket_.native_handle();
    error_code ec;
    socket_.release(ec);
    if (ec) {
      shared_->hangups.Remove(fd, id_);
      return closeSocket();
    }
    fd_ = fd;
    // From here the sweep and eviction leave the connection alone: the
    // worker keeps its limits.
    direct_.store(true, std::memory_order_release);
    shared_->pool.Submit([self = shared_from_this(), req = std::move(req)]() mutable { self->serve(std::move(req)); });
  }

  // Worker side: answers `req` and every request that follows it closely.
  void serve(std::shared_ptr<Request> req) {
    int quick = 0;  // handlers in a row that did not wait
    while (req) {
      if (!exchange(*req)) return closeDirect();
      // Handlers that stopped waiting (a database answers before its
      // client looks now and then): the loop serves the next one.
      quick = waited_.load(std::memory_order_acquire) ? 0 : quick + 1;
      if (quick >= kQuickToLoop) return handBack();
      req = nextRequest();
    }
  }

  // Worker side: runs the handler and sends its answer. False when the
  // connection is to be dropped.
  bool exchange(Request& req);
  bool callHandler(Request& req, Exchange& w);

  // Worker side: the next request when it follows within kLinger, whole and
  // plainly framed. Null once the connection went back to its loop or was
  // closed.
  std::shared_ptr<Request> nextRequest() {
    const int64_t until = nowMs() + kLinger;
    for (;;) {
      if (buf_.size() > 0) {
        switch (parseBuffered()) {
          case Parsed::kWhole: {
            auto req = takeRequest();
            if (req) return req;
            (void)sendAll(plainAnswer(400, "400 Bad Request"), "");
            closeDirect();
            return nullptr;
          }
          case Parsed::kLoop:
            handBack();
            return nullptr;
          case Parsed::kMore:
            // A large request goes on in the loop, which reads it without
            // parsing it again from the start for every piece.
            if (buf_.size() >= kDirectLimit) {
              handBack();
              return nullptr;
            }
            break;
        }
      } else if (buf_.capacity() > kKeepBuffer) {
        buf_.shrink_to_fit();
      }
      if (shared_->stopping.load()) {
        closeDirect();
        return nullptr;
      }
      int64_t left = until - nowMs();
      if (left <= 0) {
        handBack();
        return nullptr;
      }
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kPollSlice)));
      if (ready <= 0) continue;
      auto dst = buf_.prepare(kFirstRead);
      ssize_t n = ::recv(fd_, dst.data(), dst.size(), MSG_DONTWAIT);
      if (n > 0) {
        buf_.commit(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      closeDirect();  // the client has gone
      return nullptr;
    }
  }

  enum class Parsed { kWhole, kMore, kLoop };
  // Worker side: parses what has been read of the next request. A request
  // that the loop must look at (an error, a refused head, a continue asked
  // for) is left unread for it.
  Parsed parseBuffered() {
    newParser();
    parser_->eager(true);
    error_code ec;
    size_t used = 0;
    bool checked = false;
    while (!parser_->is_done()) {
      size_t n = parser_->put(buf_.data() + used, ec);
      used += n;
      if (ec == http::error::need_more) return Parsed::kMore;
      if (ec) return Parsed::kLoop;
      if (parser_->is_header_done() && !checked) {
        checked = true;
        auto len = parser_->content_length();
        if (checkFraming() != 0 || (len && *len > shared_->body_limit) || expectsContinue()) return Parsed::kLoop;
      }
      if (n == 0 && !parser_->is_done()) return Parsed::kMore;
    }
    buf_.consume(used);
    return Parsed::kWhole;
  }

  // Worker side: the loop reads the next request (the bytes read of it so
  // far stay in buf_).
  void handBack() {
    shared_->hangups.Remove(fd_, id_);
    parser_.reset();
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      error_code ec;
      self->socket_.assign(self->protocol_, self->fd_, ec);
      if (ec) {
        ::close(self->fd_);
        self->fd_ = -1;
        self->registry_->open.fetch_sub(1);
        return;
      }
      self->fd_ = -1;
      self->direct_.store(false, std::memory_order_release);
      self->quiet_since_.store(nowMs(), std::memory_order_release);
      self->readHeader();
    });
  }

  // While the handler runs, a read on the socket tells when the client goes
  // away; bytes that arrive meanwhile belong to the next request.
  void watch() {
    if (buf_.size() >= kPipelineLimit) return;
    watching_ = true;
    if (buf_.size() == 0) watch_state_.store(kIdleWatch, std::memory_order_release);
    socket_.async_read_some(net::buffer(watchbuf_),
                            [self = shared_from_this()](error_code ec, size_t n) { self->onWatch(ec, n); });
  }

  void onWatch(error_code ec, size_t n) {
    watching_ = false;
    if (watch_state_.exchange(kNoWatch, std::memory_order_acq_rel) == kDoneQuick) {
      // The worker finished the exchange without a trip through the loop:
      // everything was sent on a kept connection.
      final_.clear();
      final_body_.clear();
      final_sent_ = 0;
      final_ready_ = true;
    }
    if (!ec) {
      auto dst = buf_.prepare(n);
      net::buffer_copy(dst, net::buffer(watchbuf_.data(), n));
      buf_.commit(n);
      if (final_ready_) return writeFinal();
      return watch();
    }
    if (ec == net::error::operation_aborted && final_ready_) return writeFinal();
    // End of stream or a reset: the client has gone.
    {
      MutexLock lock(&fd_mu_);
      gone_.store(true, std::memory_order_release);
    }
    cancelRequest();
    if (final_ready_) closeSocket();
  }

  void runHandler(Request& req);

  // Worker side: sends bytes of a streamed answer through the loop and waits
  // for the result.
  Status writeThroughLoop(std::string bytes) {
    auto done = std::make_shared<std::promise<error_code>>();
    auto fut = done->get_future();
    auto data = std::make_shared<std::string>(std::move(bytes));
    net::post(socket_.get_executor(), [self = shared_from_this(), data, done] {
      if (self->gone_ || !self->socket_.is_open()) {
        done->set_value(net::error::broken_pipe);
        return;
      }
      net::async_write(self->socket_, net::buffer(*data),
                       [data, done](error_code ec, size_t) { done->set_value(ec); });
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(shared_->send_ms);
    bool close_posted = false;
    bool stalled = false;
    while (fut.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      // A stopped server runs no more completions.
      if (shared_->stopping.load()) return Status::Unavailable("server stopped");
      if (close_posted) continue;
      // The client went away but its socket still accepts bytes, or it stopped
      // reading: drop the connection so the write ends.
      stalled = std::chrono::steady_clock::now() >= limit;
      if (gone_.load(std::memory_order_acquire) || stalled) {
        net::post(socket_.get_executor(), [self = shared_from_this()] { self->closeSocket(); });
        close_posted = true;
      }
    }
    error_code ec = fut.get();
    if (stalled) return Status::Unavailable("client stopped reading");
    if (ec) return Status::Unavailable("client disconnected");
    return Status();
  }

  // Worker side: sends as much of `head` then `body` as the socket takes at
  // once, without waiting; returns the number of bytes sent. Nothing else
  // writes to the socket while the handler runs, so the answer goes out from
  // here without a trip through the connection's loop; what is left is sent
  // there. A client already gone gets nothing.
  size_t sendNow(const std::string& head, const std::string& body) {
    MutexLock lock(&fd_mu_);
    if (gone_.load(std::memory_order_acquire) || !socket_.is_open()) return 0;
    int fd = socket_.native_handle();
    size_t total = head.size() + body.size();
    size_t sent = 0;
    while (sent < total) {
      ssize_t r = sendRest(fd, head, body, sent);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;  // full (the loop sends the rest) or failed (the loop sees the error)
      }
      sent += static_cast<size_t>(r);
    }
    return sent;
  }

  // Worker side: the handler has returned. `head` and `body` are the rest of
  // the answer, sent in that order (the body is not copied behind the head),
  // of which the first `sent` bytes are out already; `abort` drops the
  // connection without sending it.
  void complete(std::string head, std::string body, size_t sent, bool keep_alive, bool abort) {
    if (!abort && keep_alive && keep_alive_ && sent == head.size() + body.size()) {
      // Everything went out and the loop only waits for the next request:
      // it learns of the end when that request (or the end of the stream)
      // arrives, so the loop is not woken for nothing.
      int idle = kIdleWatch;
      if (watch_state_.compare_exchange_strong(idle, kDoneQuick, std::memory_order_acq_rel)) {
        // The connection now waits for a request, unless the loop has
        // already moved on to the next one.
        int64_t now = nowMs();
        quiet_since_.store(now, std::memory_order_release);
        phase_at_.store(now, std::memory_order_release);
        int running = kHandler;
        phase_.compare_exchange_strong(running, kWaiting, std::memory_order_acq_rel);
        return;
      }
    }
    net::post(socket_.get_executor(), [self = shared_from_this(), head = std::move(head), body = std::move(body), sent,
                                       keep_alive, abort]() mutable {
      self->onComplete(std::move(head), std::move(body), sent, keep_alive, abort);
    });
  }

  void onComplete(std::string head, std::string body, size_t sent, bool keep_alive, bool abort) {
    final_ = std::move(head);
    final_body_ = std::move(body);
    final_sent_ = sent;
    final_ready_ = true;
    keep_alive_ = keep_alive_ && keep_alive;
    if (abort || gone_.load(std::memory_order_relaxed) || !socket_.is_open()) return closeSocket();
    if (watching_) {
      // All sent on a kept connection with nothing of the next request read
      // yet: the watch stays and reads it (onWatch goes on to parse it).
      if (keep_alive_ && buf_.size() == 0 && final_sent_ == final_.size() + final_body_.size()) {
        quiet_since_.store(nowMs(), std::memory_order_release);
        setPhase(kWaiting);
        return;
      }
      error_code ec;
      socket_.cancel(ec);  // onWatch writes the answer
      return;
    }
    writeFinal();
  }

  // Sends the rest of the answer; every piece the client takes counts as
  // progress against the send limit.
  void writeFinal() {
    setPhase(kAnswer);
    size_t skip = final_sent_;
    if (skip == final_.size() + final_body_.size()) return afterFinal(error_code());
    std::array<net::const_buffer, 2> parts{net::buffer(final_), net::buffer(final_body_)};
    if (skip >= final_.size()) {
      parts[0] = net::const_buffer();
      parts[1] = net::buffer(final_body_) + (skip - final_.size());
    } else {
      parts[0] = net::buffer(final_) + skip;
    }
    socket_.async_write_some(parts, [self = shared_from_this()](error_code ec, size_t n) {
      if (ec) return self->afterFinal(ec);
      self->final_sent_ += n;
      self->writeFinal();
    });
  }

  void afterFinal(error_code ec) {
    final_.clear();
    final_.shrink_to_fit();
    final_body_.clear();
    final_body_.shrink_to_fit();
    final_sent_ = 0;
    if (ec || !keep_alive_) return closeSocket();
    quiet_since_.store(nowMs(), std::memory_order_release);
    readHeader();
  }

  // Worker side: closes the socket the loop has let go of.
  void closeDirect() {
    if (fd_ < 0) return;
    shared_->hangups.Remove(fd_, id_);
    ::shutdown(fd_, SHUT_WR);
    ::close(fd_);
    fd_ = -1;
    registry_->open.fetch_sub(1);
  }

  void sendAndClose(std::string bytes) {
    setPhase(kAnswer);
    auto data = std::make_shared<std::string>(std::move(bytes));
    net::async_write(socket_, net::buffer(*data), [self = shared_from_this(), data](error_code, size_t) {
      self->closeSocket();
    });
  }

  void closeSocket() {
    MutexLock lock(&fd_mu_);
    if (!socket_.is_open()) return;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    socket_.close(ec);
    registry_->open.fetch_sub(1);
  }

  // The first read of a request; a larger head grows the buffer.
  static constexpr size_t kFirstRead = 4096;
  // Buffers larger than this are given back while the connection waits.
  static constexpr size_t kKeepBuffer = 16u << 10;
  // How long a worker waits for the next request before the loop does.
  static constexpr int64_t kLinger = 10;
  // Handlers in a row that did not wait, after which a worker gives the
  // connection back to its loop.
  static constexpr int kQuickToLoop = 16;
  // The most a worker reads of a request that is not yet whole.
  static constexpr size_t kDirectLimit = 64u << 10;
  // Waits in the worker are cut into slices of this many milliseconds, to
  // see a stopping server.
  static constexpr int64_t kPollSlice = 200;

  tcp::socket socket_;  // open while the loop serves the connection
  Shared* const shared_;
  // Outlives the server's other state: connections may be destroyed last,
  // with the loops that still hold their operations.
  const std::shared_ptr<Registry> registry_;
  const uint64_t id_;
  std::list<Connection*>::iterator listed_;  // in registry_
  tcp protocol_ = tcp::v4();
  std::string remote_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // Read by the sweep and by eviction on other threads.
  std::atomic<int> phase_{kWaiting};
  std::atomic<int64_t> phase_at_{0};     // when the phase began or last progressed (ms, steady clock)
  std::atomic<int64_t> quiet_since_{0};  // when the connection began to wait for its current request
  std::atomic<bool> evicting_{false};
  // Set while a worker has the socket (fd_): from a parsed request until the
  // worker hands it back, on the loop both ways.
  std::atomic<bool> direct_{false};
  int fd_ = -1;
  // Whether the last handler waited for something (it went to sleep): the
  // next request is then served by a worker that keeps the socket.
  std::atomic<bool> waited_{false};
  // The exchange in progress; set by whoever serves the connection (its
  // loop, then the worker it hands the socket to).
  bool keep_alive_ = true;
  bool http10_ = false;
  bool watching_ = false;
  bool final_ready_ = false;
  std::array<char, 4096> watchbuf_{};
  // The client has gone: set by the loop's watch or the hang-up watch, read
  // by the worker that sends the answer.
  std::atomic<bool> gone_{false};
  // kIdleWatch: the loop watches a connection whose buffer holds nothing of a
  // next request (set on the loop when the watch starts); kDoneQuick: the
  // worker finished the exchange meanwhile and posted no completion (set by
  // the worker, only over kIdleWatch). The watch's completion takes the state
  // back to kNoWatch. The loop sets kIdleWatch again only once it has the
  // exchange's end, so a late worker never claims the next exchange's watch.
  static constexpr int kNoWatch = 0, kIdleWatch = 1, kDoneQuick = 2;
  std::atomic<int> watch_state_{kNoWatch};
  // Held while the loop closes the socket and while a worker sends on it, so
  // a worker never writes to a descriptor that was closed (and maybe reused).
  Mutex fd_mu_;
  std::string final_;
  std::string final_body_;
  size_t final_sent_ = 0;
  // The request's context: replaced for each request, ended by either watch.
  Mutex state_mu_;
  std::shared_ptr<Context> ctx_ GUARDED_BY(state_mu_);
};

// The answer a handler builds, on the worker thread.
class Exchange final : public ResponseWriter {
 public:
  Exchange(Connection* conn, const Request& req) : conn_(conn), req_(req) {}

  void SetStatus(int status) override {
    if (!started_) status_ = status;
  }
  int status() const override { return status_; }
  void SetHeader(std::string_view name, std::string_view value) override {
    DelHeader(name);
    AddHeader(name, value);
  }
  void AddHeader(std::string_view name, std::string_view value) override {
    if (started_) return;
    headers_.emplace_back(std::string(name), std::string(value));
  }
  void DelHeader(std::string_view name) override {
    if (started_) return;
    std::erase_if(headers_, [&](const auto& h) { return EqualFoldASCII(h.first, name); });
  }
  std::string_view GetHeader(std::string_view name) const override {
    for (const auto& [k, v] : headers_) {
      if (EqualFoldASCII(k, name)) return v;
    }
    return {};
  }
  std::string& body() override { return body_; }

  Status Write(std::string_view data) override {
    if (failed_ || req_.ctx->Done()) return Status::Unavailable("client disconnected");
    body_.append(data);
    if (body_.size() >= kStreamChunk) return Flush();
    return Status();
  }

  Status Flush() override {
    if (failed_ || req_.ctx->Done()) return Status::Unavailable("client disconnected");
    std::string out;
    if (!started_) {
      streaming_ = true;
      out = head(/*chunked=*/!conn_->http10(), 0);
      started_ = true;
    }
    appendChunk(&out);
    if (out.empty()) return Status();
    Status st = conn_->Write(std::move(out));
    if (!st.ok()) failed_ = true;
    return st;
  }

  bool Started() const override { return started_; }
  void Abort() override { aborted_ = true; }
  bool Aborted() const { return aborted_; }
  // A streamed write failed (and may still be pending on the loop).
  bool Failed() const { return failed_; }

  // The rest of the answer once the handler has returned: the head (or the
  // last chunks of a stream) and the buffered body, which is handed over as
  // it is rather than copied behind the head.
  void Finish(std::string* head, std::string* body) {
    if (started_) {
      appendChunk(head);
      if (!conn_->http10()) *head += "0\r\n\r\n";
      return;
    }
    bool no_body = status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200);
    if (no_body) body_.clear();
    if (!body_.empty() && GetHeader("Content-Type").empty()) {
      headers_.emplace_back("Content-Type", "text/plain; charset=utf-8");
    }
    *head = this->head(false, no_body ? -1 : static_cast<long long>(body_.size()));
    if (req_.method != "HEAD") *body = std::move(body_);
  }

  // Streams over HTTP/1.0 end by closing the connection.
  bool KeepAlive() const { return !(streaming_ && conn_->http10()) && !failed_; }

 private:
  std::string head(bool chunked, long long length) const {
    std::string out;
    out.reserve(256);
    out += "HTTP/1.1 ";
    out += std::to_string(status_);
    out += ' ';
    out += reasonPhrase(status_);
    out += "\r\n";
    for (const auto& [k, v] : headers_) {
      if (EqualFoldASCII(k, "Content-Length") || EqualFoldASCII(k, "Transfer-Encoding") ||
          EqualFoldASCII(k, "Connection")) {
        continue;
      }
      // Line breaks in a value would split the head.
      if (k.find_first_of("\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    bool keep = conn_->keepAliveRequested() && !(conn_->http10() && streaming_);
    if (!keep) {
      out += "Connection: close\r\n";
    } else if (conn_->http10()) {
      out += "Connection: keep-alive\r\n";
    }
    if (chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else if (length >= 0 && !streaming_) {
      out += "Content-Length: ";
      out += std::to_string(length);
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  void appendChunk(std::string* out) {
    if (body_.empty()) return;
    if (conn_->http10()) {
      out->append(body_);
    } else {
      char size[24];
      snprintf(size, sizeof size, "%zx\r\n", body_.size());
      out->append(size);
      out->append(body_);
      out->append("\r\n");
    }
    body_.clear();
  }

  Connection* const conn_;
  const Request& req_;
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  bool started_ = false;
  bool streaming_ = false;
  bool failed_ = false;
  bool aborted_ = false;
};

HangupWatch::HangupWatch() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) == 0) thread_ = std::thread([this] { run(); });
}

HangupWatch::~HangupWatch() {
  stop_.store(true);
  if (wake_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (wake_ >= 0) ::close(wake_);
  if (epoll_ >= 0) ::close(epoll_);
}

bool HangupWatch::Add(int fd, uint64_t id, std::weak_ptr<Connection> conn) {
  if (!thread_.joinable()) return false;
  {
    MutexLock lock(&mu_);
    conns_[id] = std::move(conn);
  }
  // Only the peer's hang-up: bytes that arrive report nothing.
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLET;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0) return true;
  MutexLock lock(&mu_);
  conns_.erase(id);
  return false;
}

void HangupWatch::Remove(int fd, uint64_t id) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  MutexLock lock(&mu_);
  conns_.erase(id);
}

void HangupWatch::run() {
  std::array<epoll_event, 64> events;
  while (!stop_.load()) {
    int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      LogLine(std::string("http: hang-up watch ended: ") + std::strerror(errno));
      return;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[static_cast<size_t>(i)].data.u64;
      if (id == 0) continue;
      std::shared_ptr<Connection> conn;
      {
        MutexLock lock(&mu_);
        auto it = conns_.find(id);
        if (it != conns_.end()) conn = it->second.lock();
      }
      if (conn) conn->PeerGone();
    }
  }
}

// Times this thread has gone to sleep waiting for something.
long sleepsOfThisThread() {
  rusage ru{};
  if (getrusage(RUSAGE_THREAD, &ru) != 0) return 0;
  return ru.ru_nvcsw;
}

// Runs the handler; false when the answer is to be dropped. Notes whether the
// handler waited for something.
bool Connection::callHandler(Request& req, Exchange& w) {
  const long sleeps = sleepsOfThisThread();
  bool abort = false;
  try {
    shared_->handler(req, w);
  } catch (...) {
    // The recovery layer answers what it can; what reaches here had started
    // its answer already.
    if (w.Started()) {
      abort = true;
    } else {
      w.body().clear();
      w.SetStatus(500);
    }
  }
  waited_.store(sleepsOfThisThread() != sleeps, std::memory_order_release);
  // The request's context ends with its handler.
  req.ctx->Cancel();
  return !abort && !w.Aborted();
}

void Connection::runHandler(Request& req) {
  Exchange w(this, req);
  bool abort = !callHandler(req, w);
  std::string head, body;
  size_t sent = 0;
  if (!abort) {
    w.Finish(&head, &body);
    if (!w.Failed()) sent = sendNow(head, body);
  }
  complete(std::move(head), std::move(body), sent, w.KeepAlive(), abort);
}

bool Connection::exchange(Request& req) {
  newRequestContext(req);
  Exchange w(this, req);
  if (!callHandler(req, w) || w.Failed()) return false;
  std::string head, body;
  w.Finish(&head, &body);
  if (!sendAll(head, body).ok()) return false;
  return keep_alive_ && w.KeepAlive();
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

// One event loop per I/O thread, each run by exactly one thread: a
// connection stays on its loop, so its handlers never run concurrently and
// no loop has to wake another one.
struct HttpServer::Impl {
  explicit Impl(int n) {
    for (int i = 0; i < n; ++i) {
      loops.push_back(std::make_unique<net::io_context>(1));
      guards.emplace_back(loops.back()->get_executor());
    }
    acceptor = std::make_unique<tcp::acceptor>(*loops[0]);
    retry = std::make_unique<net::steady_timer>(*loops[0]);
    sweep_timer = std::make_unique<net::steady_timer>(*loops[0]);
  }

  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> retry;
  std::unique_ptr<net::steady_timer> sweep_timer;
  Shared shared;
  size_t max_connections = 0;
  std::vector<std::thread> threads;
  size_t next_loop = 0;

  // How often connections are checked against their time limits.
  static constexpr auto kSweepEvery = std::chrono::milliseconds(500);
  // Memory is given back to the system once this many connections were open
  // at once and at least half of them have gone.
  static constexpr size_t kTrimPeak = 64;

  // Runs a loop until it is stopped. An exception escaping a completion
  // (the parser's, an allocation's) has unwound only the operation that threw
  // it, and with it the connection that owned the operation: the loop goes on
  // serving the others.
  static void runLoop(net::io_context& loop) {
    for (;;) {
      try {
        loop.run();
        return;
      } catch (const std::exception& e) {
        LogLine(std::string("http: connection dropped: ") + e.what());
      } catch (...) {
        LogLine("http: connection dropped: unknown exception");
      }
    }
  }

  // Closes the connection that has waited longest for a request, to make
  // room for a new one. False when every connection is serving a request.
  bool evictOne() {
    Registry& r = *shared.registry;
    std::shared_ptr<Connection> victim;
    {
      MutexLock lock(&r.mu);
      Connection* best = nullptr;
      int64_t best_since = 0;
      for (Connection* c : r.conns) {
        int64_t since = 0;
        if (c->Evictable(&since) && (best == nullptr || since < best_since)) {
          best = c;
          best_since = since;
        }
      }
      if (best == nullptr) return false;
      // Empty when its destructor has begun: it frees its place by itself.
      victim = best->weak_from_this().lock();
      if (victim && !victim->ClaimEviction()) return false;
    }
    if (victim) net::post(victim->executor(), [victim] { victim->OnEvict(); });
    return true;
  }

  void sweep() {
    sweep_timer->expires_after(kSweepEvery);
    sweep_timer->async_wait([this](error_code ec) {
      if (ec) return;
      sweep();  // the next round first: a failure below must not end the sweeps
      Registry& r = *shared.registry;
      std::vector<std::shared_ptr<Connection>> expired;
      const int64_t now = nowMs();
      {
        MutexLock lock(&r.mu);
        for (Connection* c : r.conns) {
          if (!c->Expired(now)) continue;
          if (auto sp = c->weak_from_this().lock()) expired.push_back(std::move(sp));
        }
      }
      for (auto& c : expired) net::post(c->executor(), [c] { c->OnTimeout(); });
      expired.clear();
      size_t open = r.open.load();
      size_t peak = r.peak.load();
      if (peak >= kTrimPeak && open <= peak / 2) {
        // Heads and bodies of a burst of clients leave free memory spread
        // over the heap, which the allocator would otherwise keep.
        malloc_trim(0);
        r.peak.store(open);
      }
    });
  }

  // Answers a client that cannot be given a connection and closes it.
  static void refuse(tcp::socket& socket) {
    static constexpr std::string_view k503 =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
        "Content-Length: 23\r\n\r\n503 Service Unavailable";
    [[maybe_unused]] ssize_t n = ::send(socket.native_handle(), k503.data(), k503.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    error_code ec;
    socket.close(ec);
  }

  void accept() {
    auto& loop = *loops[next_loop++ % loops.size()];
    acceptor->async_accept(loop, [this](error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors and the like: make room and try again shortly.
        if (ec == net::error::no_descriptors) evictOne();
        retry->expires_after(std::chrono::milliseconds(10));
        retry->async_wait([this](error_code e) {
          if (!e) accept();
        });
        return;
      }
      // Whatever happens to this connection, the next one is accepted.
      try {
        if (shared.registry->open.load() >= max_connections && !evictOne()) {
          refuse(socket);
        } else {
          std::make_shared<Connection>(std::move(socket), &shared)->Start();
        }
      } catch (const std::exception& e) {
        LogLine(std::string("http: connection dropped: ") + e.what());
      }
      accept();
    });
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  Stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
}

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const ServerOptions& opts, Handler handler) {
  std::string host, port_text;
  KELVRA_RETURN_IF_ERROR(SplitHostPort(opts.addr, &host, &port_text));
  int port = 0;
  if (port_text.empty()) {
    port = 0;
  } else {
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) {
      return Status::InvalidArgument(Fmt("listen tcp: address %s: invalid port", {port_text}));
    }
    port = std::stoi(port_text);
    if (port > 65535) return Status::InvalidArgument(Fmt("listen tcp: address %s: invalid port", {port_text}));
  }

  // Answers of a few megabytes are built on worker threads, one after the
  // other: keep their memory in the allocator's heaps instead of mapping it
  // fresh (and faulting every page in again) for each answer.
  static std::once_flag malloc_tuned;
  std::call_once(malloc_tuned, [] {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
  });

  unsigned hw = std::thread::hardware_concurrency();
  int io_threads = opts.io_threads > 0 ? opts.io_threads : static_cast<int>(std::clamp(hw, 1u, 2u));
  auto impl = std::make_unique<Impl>(io_threads);
  impl->shared.handler = std::move(handler);
  impl->shared.body_limit = opts.body_limit;
  // A single field longer than 64 KiB makes the parser throw.
  impl->shared.header_limit = std::min(opts.header_limit, kMaxHeaderLimit);
  impl->shared.idle_ms = opts.idle_timeout.count();
  impl->shared.header_ms = opts.header_timeout.count();
  impl->shared.body_ms = opts.body_timeout.count();
  impl->shared.send_ms = opts.send_timeout.count();
  impl->max_connections = std::max<size_t>(1, std::min(opts.max_connections, openFileLimit() / 2));

  std::vector<tcp::endpoint> candidates;
  error_code ec;
  if (host.empty()) {
    candidates.emplace_back(net::ip::address_v6::any(), static_cast<unsigned short>(port));
    candidates.emplace_back(net::ip::address_v4::any(), static_cast<unsigned short>(port));
  } else {
    auto addr = net::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(addr, static_cast<unsigned short>(port));
    } else {
      tcp::resolver resolver(*impl->loops[0]);
      auto results = resolver.resolve(host, port_text, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
      if (ec || results.empty()) {
        return Status::Unavailable(Fmt("listen tcp: lookup %s: no such host", {host}));
      }
      // A name listens on its first IPv4 address when it has one.
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
      }
      for (const auto& r : results) {
        if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
      }
    }
  }

  Status last;
  for (const auto& ep : candidates) {
    tcp::acceptor& a = *impl->acceptor;
    error_code e;
    a.open(ep.protocol(), e);
    if (e) {
      last = Status::Unavailable(Fmt("listen tcp %s: socket: %s", {opts.addr, lowerFirst(e.message())}));
      continue;
    }
    a.set_option(net::socket_base::reuse_address(true), e);
    if (ep.address().is_v6() && ep.address().is_unspecified()) a.set_option(net::ip::v6_only(false), e);
    a.bind(ep, e);
    if (e) {
      last = Status::Unavailable(Fmt("listen tcp %s: bind: %s", {opts.addr, lowerFirst(e.message())}));
      a.close(e);
      continue;
    }
    a.listen(net::socket_base::max_listen_connections, e);
    if (e) {
      last = Status::Unavailable(Fmt("listen tcp %s: listen: %s", {opts.addr, lowerFirst(e.message())}));
      a.close(e);
      continue;
    }
    last = Status();
    break;
  }
  if (!last.ok()) return last;
  if (!impl->acceptor->is_open()) return Status::Unavailable(Fmt("listen tcp %s: no address", {opts.addr}));
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

int HttpServer::port() const {
  error_code ec;
  auto ep = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Status HttpServer::Serve() {
  impl_->accept();
  impl_->sweep();
  for (size_t i = 1; i < impl_->loops.size(); ++i) {
    impl_->threads.emplace_back([this, i] { Impl::runLoop(*impl_->loops[i]); });
  }
  Impl::runLoop(*impl_->loops[0]);
  return Status();
}

void HttpServer::Stop() {
  impl_->shared.stopping.store(true);
  for (auto& loop : impl_->loops) loop->stop();
}

}  // namespace kelvra::server
