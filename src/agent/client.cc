#include "agent/client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/format.h"
#include "core/json.h"

namespace kelvra::agent {
namespace {

constexpr std::string_view kExited = "agent 进程已退出";
constexpr size_t kReadChunk = 64 << 10;

// Writes to a pipe whose reader may be gone without raising SIGPIPE: the
// signal is blocked on this thread for the write, and one it raised is taken
// off the thread's pending set before unblocking.
ssize_t writeNoSigpipe(int fd, const char* p, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t w = ::write(fd, p, n);
  int saved = errno;
  if (w < 0 && saved == EPIPE) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

struct helloResult {
  std::string agent;
  std::string version;
  int protocol = 0;

  template <typename V>
  static void describe(V& v) {
    v.field("agent", &helloResult::agent);
    v.field("version", &helloResult::version);
    v.field("protocol", &helloResult::protocol);
  }
};

}  // namespace

// The one-slot reply queue of a pending call.
struct AgentClient::Slot {
  Mutex mu;
  CondVar cv;
  std::optional<Response> reply GUARDED_BY(mu);
  bool ended GUARDED_BY(mu) = false;  // the caller's context ended
};

AgentClient::AgentClient(AgentSpec spec, std::unique_ptr<ChildProcess> process, Mutex* write_mu)
    : spec_(std::move(spec)), process_(std::move(process)), write_mu_(write_mu) {
  // Writes never block without a way out: a full pipe waits in poll, which a
  // cancelled call can leave.
  int fl = fcntl(process_->input(), F_GETFL);
  if (fl >= 0) fcntl(process_->input(), F_SETFL, fl | O_NONBLOCK);
  reader_ = std::jthread([this] { readLoop(); });
  stderr_reader_ = std::jthread([this] { stderrLoop(); });
}

AgentClient::~AgentClient() { Kill(); }

bool AgentClient::readerDone() const {
  MutexLock lock(&pending_mu_);
  return reader_done_;
}

void AgentClient::Kill() {
  std::call_once(killed_, [this] {
    process_->Kill();
    {
      // A write in progress ends with the child (its pipe breaks); then no
      // writer can touch the descriptor while it closes.
      MutexLock lock(write_mu_);
      process_->CloseInput();
    }
    if (reader_.joinable()) reader_.join();
    if (stderr_reader_.joinable()) stderr_reader_.join();
    process_->Wait();
  });
}

void AgentClient::stderrLoop() {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::read(process_->errors(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    stderr_.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

void AgentClient::readLoop() {
  std::string acc;
  size_t scanned = 0;  // bytes of acc already searched for a line feed
  std::unique_ptr<char[]> chunk(new char[kReadChunk]);
  for (;;) {
    ssize_t n = ::read(process_->output(), chunk.get(), kReadChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    acc.append(chunk.get(), static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      size_t nl = acc.find('\n', scanned);
      if (nl == std::string::npos) {
        scanned = acc.size();
        break;
      }
      std::string_view line(acc.data() + start, nl - start);
      if (auto r = parseResponse(line)) deliver(std::move(*r));
      start = nl + 1;
      scanned = start;
    }
    if (start > 0) {
      acc.erase(0, start);
      scanned -= start;
    }
    // A large reply leaves a large buffer behind; give it back between lines.
    if (acc.empty() && acc.capacity() > (kReadChunk << 4)) std::string().swap(acc);
  }
  std::map<uint64_t, std::shared_ptr<Slot>> left;
  {
    MutexLock lock(&pending_mu_);
    reader_done_ = true;
    left.swap(pending_);
  }
  for (auto& [id, slot] : left) {
    MutexLock lock(&slot->mu);
    slot->reply = Response{id, false, std::string(kExited), std::string()};
    slot->cv.SignalAll();
  }
}

void AgentClient::deliver(Response r) {
  std::shared_ptr<Slot> slot;
  {
    MutexLock lock(&pending_mu_);
    auto it = pending_.find(r.id);
    if (it == pending_.end()) return;  // late or unknown: nobody waits for it
    slot = std::move(it->second);
    pending_.erase(it);
  }
  MutexLock lock(&slot->mu);
  slot->reply = std::move(r);
  slot->cv.SignalAll();
}

Status AgentClient::writeLine(Context& ctx, std::string_view line) {
  MutexLock lock(write_mu_);
  const int fd = process_->input();
  size_t done = 0;
  UniqueFd wake;
  CancelHandle stop;
  while (done < line.size()) {
    ssize_t w = writeNoSigpipe(fd, line.data() + done, line.size() - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      // The child is not reading: wait for room or for the context to end.
      if (!wake.valid()) {
        wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake.valid()) return Status::Unavailable("eventfd: " + errnoText(errno));
        stop = ctx.OnCancel([efd = wake.get()] {
          uint64_t one = 1;
          ssize_t r = ::write(efd, &one, sizeof one);
          (void)r;
        });
      }
      if (ctx.Done()) {
        if (done > 0) {
          // Half a line on the pipe: the stream can no longer be framed.
          process_->Kill();
        }
        return ctx.Err();
      }
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wake.get(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return Status::Unavailable("poll: " + errnoText(errno));
      continue;
    }
    return Status::Unavailable("write |1: " + errnoText(w < 0 ? errno : EPIPE));
  }
  return Status();
}

Result<Value> AgentClient::call(Context& ctx, std::string_view op, const Value* args) {
  KELVRA_ASSIGN_OR_RETURN(std::string line, callLine(ctx, op, args));
  auto result = responseResult(line);
  if (!result.ok()) return decodeFailure(result.status());
  return std::move(result).value();
}

Result<std::string> AgentClient::callLine(Context& ctx, std::string_view op, const Value* args) {
  const uint64_t id = next_id_.fetch_add(1) + 1;
  auto slot = std::make_shared<Slot>();
  bool registered = false;
  {
    MutexLock lock(&pending_mu_);
    if (!reader_done_) {
      pending_[id] = slot;
      registered = true;
    }
  }
  // The output has already ended: the process is gone (or going) and no
  // answer can come. Reported as the write it would have come to, whether or
  // not the pipe still takes bytes this instant.
  if (!registered) return Status::Unavailable(Fmt("写入 agent 失败: %s", {kExited}));
  auto unregister = [&] {
    MutexLock lock(&pending_mu_);
    pending_.erase(id);
  };
  std::string line = encodeRequest(id, op, args);
  line += '\n';
  if (Status st = writeLine(ctx, line); !st.ok()) {
    unregister();
    if (st.code() == Code::kCancelled || st.code() == Code::kDeadlineExceeded) return st;
    return Wrapf(st, "写入 agent 失败: %w", {st});
  }

  std::optional<Response> reply;
  {
    CancelHandle stop = ctx.OnCancel([slot] {
      MutexLock lock(&slot->mu);
      slot->ended = true;
      slot->cv.SignalAll();
    });
    MutexLock lock(&slot->mu);
    while (!slot->reply && !slot->ended) slot->cv.Wait(&slot->mu);
    reply = std::move(slot->reply);
  }
  if (!reply) {
    unregister();
    return ctx.Err();
  }
  if (!reply->ok) return Status::InvalidArgument(Fmt("agent: %s", {reply->error}));
  return std::move(reply->line);
}

Result<std::shared_ptr<AgentClient>> StartAgentFromCmd(const std::vector<std::string>& argv, const AgentSpec& spec,
                                                      Mutex* write_mu) {
  auto proc = ChildProcess::Start(argv);
  if (!proc.ok()) return Wrapf(proc.status(), "启动 agent 进程失败: %w", {proc.status()});
  auto client = std::make_shared<AgentClient>(spec, std::move(proc).value(), write_mu);

  auto hello_ctx = Context::Child(Context::Background(), std::chrono::seconds(30));
  auto res = client->call(*hello_ctx, "hello", nullptr);
  helloResult hello;
  Status st = res.status();
  if (st.ok()) {
    if (Status d = json::BindRecord(res.value(), "", &hello); !d.ok()) st = decodeFailure(d);
  }
  if (!st.ok()) {
    client->Kill();
    return Wrapf(st, "agent 握手失败: %w（stderr: %s）", {st, client->stderrTail()});
  }
  if (hello.agent != kAgentName || hello.protocol != kProtocolVersion) {
    client->Kill();
    return Status::Unavailable(Fmt("agent 协议不匹配: agent=%s protocol=%d（期望 protocol=%d）",
                                   {hello.agent, hello.protocol, kProtocolVersion}));
  }
  return client;
}

}  // namespace kelvra::agent
