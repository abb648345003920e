/*
 * Sends Redis commands to a single server, to the master that sentinels name, or to a cluster,
 * behind one Client interface. NodeClient keeps a pool of connections to one server, and the other
 * two clients send through it: the sentinel client looks up a master and keeps it until a command
 * fails, while the cluster client goes from key to slot to node and follows redirects. Shared
 * state is guarded by a mutex that is released before network traffic, so it is checked again
 * afterwards. Failures to communicate are statuses; error replies from the server are ordinary
 * values that callers must test.
 */
#include "redis/client.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <set>
#include <thread>
#include <unordered_set>

#include "core/mutex.h"
#include "core/strings.h"
#include "db/tls.h"

namespace kelvra::redis {
namespace {

// Limits the idle connections kept, not those in use: ten commands at once may open ten
// connections, of which eight are kept afterwards.
constexpr size_t kMaxIdlePerNode = 8;
// Bounds the walk when nodes keep pointing at each other; the last reply then goes to the caller.
constexpr int kMaxRedirects = 5;
// The fixed number of hash slots in Redis Cluster; valid slots run from 0 to 16383.
constexpr int kSlots = 16384;

// Splits at the last colon, so "[::1]:6379" gives "::1" and 6379. An address with no colon, no
// host or no port is refused. The port is written only on success, but the host may already be
// changed when the port turns out to be bad.
bool splitHostPort(const std::string& addr, std::string* host, int* port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == addr.size()) return false;
  *host = addr.substr(0, colon);
  if (host->size() > 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  int p = 0;
  // The number must reach the end of the text, so "6379x" is refused although its digits parse.
  auto [ptr, ec] = std::from_chars(addr.data() + colon + 1, addr.data() + addr.size(), p);
  if (ec != std::errc() || ptr != addr.data() + addr.size() || p <= 0 || p > 65535) return false;
  *port = p;
  return true;
}

std::string upper(std::string_view s) {
  std::string u(s);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// Commands after which a connection carries state that later users of the
// pool must not inherit (database, subscriptions, transactions, protocol).
bool changesConnState(const Command& cmd) {
  static const std::unordered_set<std::string> kNames = {
      "SELECT", "SUBSCRIBE", "PSUBSCRIBE", "SSUBSCRIBE", "UNSUBSCRIBE", "PUNSUBSCRIBE", "SUNSUBSCRIBE",
      "MONITOR", "RESET", "HELLO", "AUTH", "CLIENT", "MULTI", "WATCH", "READONLY", "READWRITE", "QUIT",
      "SYNC", "PSYNC", "REPLCONF", "ASKING", "EXEC", "DISCARD", "UNWATCH"};
  // Looks at the first word only, in any case, so even a harmless CLIENT subcommand costs the
  // connection. That is cheap: the next command dials a new one.
  return !cmd.empty() && kNames.count(upper(cmd[0])) > 0;
}

// A pool of connections to one server.
class NodeClient : public Client {
 public:
  NodeClient(ConnOptions opts, Mode mode) : opts_(std::move(opts)), mode_(mode) {}
  ~NodeClient() override { Close(); }

  Mode mode() const override { return mode_; }

  // The connection belongs to this call alone between take and give, so commands may run at once
  // without a lock. It is marked after a state-changing command whatever the reply was, as the
  // server may have acted on it, and give then drops it.
  Result<Reply> Do(Context& ctx, const Command& cmd) override {
    KELVRA_ASSIGN_OR_RETURN(std::unique_ptr<Conn> c, take(ctx));
    auto r = c->Do(ctx, cmd);
    if (changesConnState(cmd)) c->MarkUnhealthy();
    give(std::move(c));
    return r;
  }

  // Raw pipeline on one connection (ASKING pairs, grouped cluster batches).
  Result<std::vector<Reply>> RawPipeline(Context& ctx, const std::vector<Command>& cmds) {
    KELVRA_ASSIGN_OR_RETURN(std::unique_ptr<Conn> c, take(ctx));
    auto r = c->Pipeline(ctx, cmds);
    for (const auto& cmd : cmds) {
      if (changesConnState(cmd)) c->MarkUnhealthy();
    }
    give(std::move(c));
    return r;
  }

  // Spreads the outcome of RawPipeline over the commands. If it failed, each command gets the same
  // status, although the server may have run some of them.
  std::vector<Result<Reply>> Pipeline(Context& ctx, const std::vector<Command>& cmds) override {
    std::vector<Result<Reply>> out;
    if (cmds.empty()) return out;
    out.reserve(cmds.size());
    auto r = RawPipeline(ctx, cmds);
    for (size_t i = 0; i < cmds.size(); ++i) {
      if (r.ok()) out.emplace_back(std::move(r.value()[i]));
      else out.emplace_back(r.status());
    }
    return out;
  }

  void Close() override {
    // Declared outside the locked block, so the connections are destroyed after the mutex is
    // released. Those in use at this moment are not in idle_; give drops them when they come back.
    std::vector<std::unique_ptr<Conn>> drop;
    {
      MutexLock l(&mu_);
      closed_ = true;
      drop.swap(idle_);
    }
  }

 private:
  // An idle connection that the server has ended meanwhile (a restarted
  // server ends them all) is dropped, not handed to the caller, whose
  // command would fail on it.
  Result<std::unique_ptr<Conn>> take(Context& ctx) {
    for (;;) {
      // The lock covers only the removal from the pool. The connection given back last is taken
      // first, and it is tested after the lock is released.
      std::unique_ptr<Conn> c;
      {
        MutexLock l(&mu_);
        if (closed_) return Status::Unavailable("redis: client is closed");
        // An empty pool leads to a new connection; nothing here makes the caller wait for one in
        // use.
        if (idle_.empty()) break;
        c = std::move(idle_.back());
        idle_.pop_back();
      }
      // An ended connection is destroyed at the end of this round and the next one is tried, so
      // after a server restart the loop empties the pool and then dials.
      if (!c->IdleEnded()) return c;
    }
    return Conn::Dial(ctx, opts_);
  }

  // Returning without storing destroys the connection. That happens to an unhealthy one, to one
  // that comes back after Close, and to one that finds the pool full.
  void give(std::unique_ptr<Conn> c) {
    if (!c->healthy()) return;
    MutexLock l(&mu_);
    if (closed_ || idle_.size() >= kMaxIdlePerNode) return;
    idle_.push_back(std::move(c));
  }

  const ConnOptions opts_;
  const Mode mode_;
  Mutex mu_;
  // Goes from false to true once and never back.
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);
};

// The database is a parameter and not read from the options, because sentinels and cluster nodes
// are given 0 whatever the options say.
ConnOptions connOptions(const ClientOptions& o, const std::string& host, int port, int db) {
  ConnOptions c;
  c.host = host;
  c.port = port;
  c.user = o.user;
  c.password = o.password;
  c.db = db;
  c.tls = o.tls;
  c.dial_timeout = o.dial_timeout;
  c.read_timeout = o.read_timeout;
  c.write_timeout = o.write_timeout;
  return c;
}

// Dials nothing; the first command does. An address without a port is taken whole as the host, so
// "cache" means port 6379 on cache.
std::shared_ptr<NodeClient> nodeFor(const ClientOptions& o, const std::string& addr, int db, Mode mode) {
  std::string host = "127.0.0.1";
  int port = 6379;
  if (!splitHostPort(addr, &host, &port)) host = addr;
  return std::make_shared<NodeClient>(connOptions(o, host, port, db), mode);
}

// ---- sentinel --------------------------------------------------------------

class SentinelClient : public Client {
 public:
  explicit SentinelClient(ClientOptions opts) : opts_(std::move(opts)) {}
  ~SentinelClient() override { Close(); }
  Mode mode() const override { return Mode::kSentinel; }

  // A failure to communicate makes the next command ask the sentinels again; this one is not
  // repeated, since the master may already have run it. An error reply is a value and leaves the
  // known master in place.
  Result<Reply> Do(Context& ctx, const Command& cmd) override {
    KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<NodeClient> m, master(ctx));
    auto r = m->Do(ctx, cmd);
    if (!r.ok()) forget(m);
    return r;
  }

  std::vector<Result<Reply>> Pipeline(Context& ctx, const std::vector<Command>& cmds) override {
    auto m = master(ctx);
    // One status for each command, so that the result is as long as the input on failure too.
    if (!m.ok()) return std::vector<Result<Reply>>(cmds.size(), m.status());
    auto out = m.value()->Pipeline(ctx, cmds);
    // Looking at the first entry is enough: NodeClient::Pipeline fails for all commands or for
    // none.
    if (!out.empty() && !out[0].ok()) forget(m.value());
    return out;
  }

  void Close() override {
    std::shared_ptr<NodeClient> m;
    {
      MutexLock l(&mu_);
      closed_ = true;
      // Moved out under the lock and closed after it. With closed_ set, a lookup still under way
      // can't store a new master.
      m = std::move(master_);
    }
    if (m) m->Close();
  }

 private:
  // The master the sentinels name, asked once and again after a failure.
  Result<std::shared_ptr<NodeClient>> master(Context& ctx) {
    {
      MutexLock l(&mu_);
      if (closed_) return Status::Unavailable("redis: client is closed");
      if (master_) return master_;
    }
    // Keeps why the latest sentinel was of no use, for the message when none of them helps.
    Status last;
    std::string found;
    for (const auto& addr : opts_.addrs) {
      ClientOptions so = opts_;
      // Sentinels get their own password and no user name, not the login of the master. The TLS
      // setting and the timeouts stay the same.
      so.user.clear();
      so.password = opts_.sentinel_password;
      auto node = nodeFor(so, addr, 0, Mode::kStandalone);
      auto r = node->Do(ctx, Command{"SENTINEL", "get-master-addr-by-name", opts_.master_name});
      // The connection served for one question, so it is not kept.
      node->Close();
      if (!r.ok()) {
        // Once the context has ended, asking the remaining sentinels would be pointless.
        if (ctx.Done()) return ctx.Err();
        last = r.status();
        continue;
      }
      const Reply& rep = r.value();
      // The sentinel was reached but refused the question; another one may still answer.
      if (rep.is_error()) {
        last = Status::Unavailable(rep.str);
        continue;
      }
      if (!rep.is_list() || rep.elems.size() < 2) {
        last = Status::NotFound("redis: sentinel does not know master " + opts_.master_name);
        continue;
      }
      // The first sentinel that gives an address decides. A reply of "db1" and "6379" becomes
      // "db1:6379".
      found = rep.elems[0].str + ":" + rep.elems[1].str;
      break;
    }
    if (found.empty()) {
      // With a single sentinel its own status is returned, so "does not know master" stays a
      // NotFound. With several, the result is Unavailable and quotes the last message.
      if (!last.ok() && opts_.addrs.size() == 1) return last;
      return Status::Unavailable("redis: all sentinels specified in configuration are unreachable" +
                                 (last.ok() ? std::string() : ": " + last.message()));
    }
    auto node = nodeFor(opts_, found, opts_.db, Mode::kSentinel);
    MutexLock l(&mu_);
    // Close may have run while the sentinels were being asked, so this is tested again before
    // anything is stored.
    if (closed_) return Status::Unavailable("redis: client is closed");
    // Two callers may have looked up the master at the same time. The first to get here stores its
    // client and the other one takes that, so both share one pool.
    if (!master_) master_ = node;
    return master_;
  }

  void forget(const std::shared_ptr<NodeClient>& m) {
    MutexLock l(&mu_);
    // Compares the client itself, so a late failure on the old master can't throw away a newer one
    // that another caller has stored since.
    if (master_ == m) master_.reset();
  }

  const ClientOptions opts_;
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  // Shared, so a command still running on it keeps it alive after forget has dropped it.
  std::shared_ptr<NodeClient> master_ GUARDED_BY(mu_);
};

// ---- cluster ---------------------------------------------------------------

// A field of a reply that is a map (RESP3) or a flat key/value array (RESP2).
const Reply* field(const Reply& r, std::string_view name) {
  if (!r.is_map() && !r.is_list()) return nullptr;
  for (size_t i = 0; i + 1 < r.elems.size(); i += 2) {
    if (r.elems[i].is_string() && r.elems[i].str == name) return &r.elems[i + 1];
  }
  return nullptr;
}

// Ports arrive as integers in some replies and as text in others.
std::string textOf(const Reply& r) {
  if (r.kind == Reply::Kind::kInt) return std::to_string(r.integer);
  return r.str;
}

// Slots refer to masters by position, so masters may only be appended to while the table is being
// built. int16_t is wide enough, since even one master for each slot would need no index above
// 16383.
struct Topology {
  std::vector<std::string> masters;   // addresses, in topology order
  std::array<int16_t, kSlots> slots;  // index into masters, -1 when unassigned
};

// The topology is a guess that the cluster may overtake. Commands use it as it stands, redirects
// correct it, and stale_ asks for a reload before the next address is looked up.
class ClusterClient : public Client {
 public:
  explicit ClusterClient(ClientOptions opts) : opts_(std::move(opts)) {}
  ~ClusterClient() override { Close(); }
  Mode mode() const override { return Mode::kCluster; }

  Result<Reply> Do(Context& ctx, const Command& cmd) override {
    int ki = CommandKeyIndex(cmd);
    // The first key decides the node for the whole command. A command without a key gets -1 and
    // may go to any master.
    int slot = ki >= 0 ? KeySlot(cmd[static_cast<size_t>(ki)]) : -1;
    KELVRA_ASSIGN_OR_RETURN(std::string addr, addrForSlot(ctx, slot));
    return doAt(ctx, addr, cmd, slot);
  }

  std::vector<Result<Reply>> Pipeline(Context& ctx, const std::vector<Command>& cmds) override {
    // Gives each entry a value to begin with; it is replaced below by a reply or a status.
    std::vector<Result<Reply>> out(cmds.size(), Status::Internal("redis: not sent"));
    // Holds positions in cmds, so that replies find their way back. If commands 0 and 2 belong to
    // node A and 1 to node B, A gets the list 0, 2, and its second reply goes to out[2]. Order is
    // kept within a node's batch but not between nodes.
    std::map<std::string, std::vector<size_t>> groups;
    for (size_t i = 0; i < cmds.size(); ++i) {
      int ki = CommandKeyIndex(cmds[i]);
      int slot = ki >= 0 ? KeySlot(cmds[i][static_cast<size_t>(ki)]) : -1;
      auto addr = addrForSlot(ctx, slot);
      if (!addr.ok()) {
        out[i] = addr.status();
        continue;
      }
      groups[addr.value()].push_back(i);
    }
    // One round trip per node, the nodes at once.
    std::vector<std::thread> threads;
    // Runs on several threads without a lock: each position is in one group only and out never
    // changes its size, so no two threads write the same element.
    auto run = [&](const std::string& addr, const std::vector<size_t>& idx) {
      std::vector<Command> batch;
      batch.reserve(idx.size());
      for (size_t i : idx) batch.push_back(cmds[i]);
      auto r = node(addr)->RawPipeline(ctx, batch);
      for (size_t j = 0; j < idx.size(); ++j) {
        size_t i = idx[j];
        if (!r.ok()) {
          out[i] = r.status();
          continue;
        }
        Reply& rep = r.value()[j];
        if (rep.is_error() && (StartsWith(rep.str, "MOVED ") || StartsWith(rep.str, "ASK "))) {
          int ki = CommandKeyIndex(cmds[i]);
          // A redirected command is sent on its own after the whole batch has been answered, so it
          // may run after commands that followed it in the batch.
          out[i] = redirect(ctx, cmds[i], ki >= 0 ? KeySlot(cmds[i][static_cast<size_t>(ki)]) : -1, rep, 0);
        } else {
          out[i] = std::move(rep);
        }
      }
    };
    // A single node needs no extra thread.
    if (groups.size() == 1) {
      run(groups.begin()->first, groups.begin()->second);
    } else {
      for (const auto& [addr, idx] : groups) threads.emplace_back(run, addr, idx);
      // The threads refer to cmds, out and ctx, so they must end before this function returns.
      for (auto& t : threads) t.join();
    }
    return out;
  }

  Result<std::vector<std::pair<std::string, std::shared_ptr<Client>>>> Masters(Context& ctx) override {
    // Reads the topology anew each time and fails if it can't, so a walk over the masters does not
    // miss nodes by using an old list.
    KELVRA_RETURN_IF_ERROR(reload(ctx));
    std::vector<std::string> masters;
    {
      MutexLock l(&mu_);
      // Copied because node() takes the same mutex. topo_ is set after a successful reload and
      // never goes back to null.
      masters = topo_->masters;
    }
    std::vector<std::pair<std::string, std::shared_ptr<Client>>> out;
    for (const auto& a : masters) out.emplace_back(a, node(a));
    return out;
  }

  void Close() override {
    std::map<std::string, std::shared_ptr<NodeClient>> nodes;
    {
      MutexLock l(&mu_);
      closed_ = true;
      // The map is emptied under the lock and the nodes are closed after it.
      nodes.swap(nodes_);
    }
    for (auto& [a, n] : nodes) n->Close();
  }

 private:
  // One NodeClient for each address, made on first use and kept until Close, even if the node
  // leaves the topology.
  std::shared_ptr<NodeClient> node(const std::string& addr) {
    MutexLock l(&mu_);
    auto it = nodes_.find(addr);
    if (it != nodes_.end()) return it->second;
    auto n = nodeFor(opts_, addr, 0, Mode::kCluster);
    // After Close the caller still gets a client, but a closed one, whose commands report that. It
    // is not stored, since Close has already emptied the map.
    if (closed_) n->Close();
    else nodes_[addr] = n;
    return n;
  }

  // Reloads first when there is no topology or it is marked stale. The address is returned as a
  // copy, because a reload may replace the topology as soon as the lock is released.
  Result<std::string> addrForSlot(Context& ctx, int slot) {
    bool need;
    {
      MutexLock l(&mu_);
      need = closed_ ? false : (topo_ == nullptr || stale_);
      if (closed_) return Status::Unavailable("redis: client is closed");
    }
    if (need) {
      Status st = reload(ctx);
      MutexLock l(&mu_);
      // A failed reload is an error only when there is no older topology; otherwise the old one is
      // used and redirects can still correct it.
      if (!st.ok() && topo_ == nullptr) return st;
    }
    MutexLock l(&mu_);
    if (topo_->masters.empty()) return Status::Unavailable("redis: cluster has no masters");
    if (slot < 0) {
      // Spreads commands without a key over the masters in turn: with three of them 0, 1, 2, then
      // 0 again.
      size_t i = next_++ % topo_->masters.size();
      return topo_->masters[i];
    }
    int16_t idx = topo_->slots[static_cast<size_t>(slot)];
    if (idx < 0) return Status::Unavailable("CLUSTERDOWN Hash slot not served");
    return topo_->masters[static_cast<size_t>(idx)];
  }

  // A failure to communicate may mean that the node is gone, so the topology is marked stale for
  // the next command; this one is not sent again.
  Result<Reply> doAt(Context& ctx, std::string addr, const Command& cmd, int slot) {
    auto r = node(addr)->Do(ctx, cmd);
    if (!r.ok()) {
      MutexLock l(&mu_);
      stale_ = true;
      return r;
    }
    Reply& rep = r.value();
    if (rep.is_error() && (StartsWith(rep.str, "MOVED ") || StartsWith(rep.str, "ASK "))) {
      return redirect(ctx, cmd, slot, rep, 0);
    }
    return r;
  }

  // Follows a MOVED (the slot lives elsewhere for good) or an ASK (this one
  // command goes to the importing node, after ASKING).
  Result<Reply> redirect(Context& ctx, const Command& cmd, int slot, Reply rep, int depth) {
    while (depth++ < kMaxRedirects && rep.is_error()) {
      bool ask = StartsWith(rep.str, "ASK ");
      if (!ask && !StartsWith(rep.str, "MOVED ")) break;
      auto parts = Split(rep.str, " ");
      if (parts.size() < 3) break;
      std::string addr = parts[2];
      if (StartsWith(addr, ":")) addr = "127.0.0.1" + addr;
      Result<Reply> next = Status::Internal("redis: redirect");
      if (ask) {
        // ASKING counts only for the next command on the same connection, so the two go as one
        // pipeline; reply 0 is its own and reply 1 the command's. The slot table is left alone,
        // because the slot has not moved yet.
        auto r = node(addr)->RawPipeline(ctx, std::vector<Command>{Command{"ASKING"}, cmd});
        if (!r.ok()) return r.status();
        next = std::move(r.value()[1]);
      } else {
        noteMoved(slot, addr);
        next = node(addr)->Do(ctx, cmd);
        if (!next.ok()) return next;
      }
      rep = std::move(next.value());
    }
    return rep;
  }

  // Corrects the one slot at once, so commands for it go to the right node even if the reload
  // asked for by stale_ fails.
  void noteMoved(int slot, const std::string& addr) {
    MutexLock l(&mu_);
    stale_ = true;
    if (topo_ == nullptr || slot < 0) return;
    auto it = std::find(topo_->masters.begin(), topo_->masters.end(), addr);
    if (it == topo_->masters.end()) return;  // a new master: the reload adds it
    topo_->slots[static_cast<size_t>(slot)] = static_cast<int16_t>(it - topo_->masters.begin());
  }

  // Reads the topology from the first node that answers: known masters
  // first, then the seeds. CLUSTER SHARDS where the server has it, else SLOTS.
  Status reload(Context& ctx) {
    std::vector<std::string> candidates;
    {
      MutexLock l(&mu_);
      if (closed_) return Status::Unavailable("redis: client is closed");
      if (topo_) candidates = topo_->masters;
    }
    for (const auto& s : opts_.addrs) {
      // A seed that is already known as a master is not asked twice.
      if (std::find(candidates.begin(), candidates.end(), s) == candidates.end()) candidates.push_back(s);
    }
    // Returned as it is when there is neither a known master nor a seed.
    Status last = Status::Unavailable("redis: no cluster seed nodes");
    for (const auto& addr : candidates) {
      auto t = readTopology(ctx, addr);
      if (t.ok()) {
        MutexLock l(&mu_);
        // Replaces the whole topology under the lock, after reading it without, so other commands
        // see either the old or the new one.
        topo_ = std::make_unique<Topology>(std::move(t.value()));
        stale_ = false;
        return Status();
      }
      last = t.status();
      if (ctx.Done()) return ctx.Err();
    }
    return last;
  }

  Result<Topology> readTopology(Context& ctx, const std::string& seed) {
    auto n = node(seed);
    std::string seed_host = "127.0.0.1";
    int seed_port = 0;
    splitHostPort(seed, &seed_host, &seed_port);
    Topology t;
    // Needed because 0 is a valid index: a slot left at 0 would seem to belong to the first
    // master.
    t.slots.fill(-1);
    // Gives the same index for an address seen before, so a master with several slot ranges is
    // listed once.
    auto masterIndex = [&t](const std::string& addr) {
      auto it = std::find(t.masters.begin(), t.masters.end(), addr);
      if (it != t.masters.end()) return static_cast<int16_t>(it - t.masters.begin());
      t.masters.push_back(addr);
      return static_cast<int16_t>(t.masters.size() - 1);
    };
    // Both ends are included. The range is cut to 0 to 16383, so odd numbers in a reply can't
    // write outside the table.
    auto assign = [&t](int64_t from, int64_t to, int16_t idx) {
      for (int64_t s = std::max<int64_t>(from, 0); s <= to && s < kSlots; ++s) t.slots[static_cast<size_t>(s)] = idx;
    };
    // A failure to communicate ends the attempt on this node. An error reply, as from a server
    // that doesn't know SHARDS, falls through to CLUSTER SLOTS.
    KELVRA_ASSIGN_OR_RETURN(Reply shards, n->Do(ctx, Command{"CLUSTER", "SHARDS"}));
    if (!shards.is_error() && shards.is_list()) {
      for (const auto& shard : shards.elems) {
        const Reply* slots = field(shard, "slots");
        const Reply* nodes = field(shard, "nodes");
        if (slots == nullptr || nodes == nullptr || !nodes->is_list()) continue;
        // The shard's master; one the cluster marked failed stands only
        // when no other master serves the shard (a promoted replica), so
        // that walks over every master meet it and fail rather than skip
        // its keys.
        std::string addr, failed_addr;
        // Stops at the first master not marked failed. The first failed one is remembered and the
        // search goes on.
        for (const auto& nd : nodes->elems) {
          const Reply* role = field(nd, "role");
          const Reply* health = field(nd, "health");
          if (role == nullptr || role->str != "master") continue;
          const bool failed = health != nullptr && health->str == "fail";
          if (failed && !failed_addr.empty()) continue;
          const Reply* ep = field(nd, "endpoint");
          const Reply* ip = field(nd, "ip");
          // With TLS the TLS port is wanted; a node that does not report one is reached on its
          // plain port.
          const Reply* port = opts_.tls ? field(nd, "tls-port") : field(nd, "port");
          if (port == nullptr) port = field(nd, "port");
          if (port == nullptr) continue;
          // Takes the endpoint, then the ip, then the host that was asked; an empty text or "?"
          // counts as unknown.
          std::string host = ep != nullptr ? ep->str : "";
          if (host.empty() || host == "?") host = ip != nullptr ? ip->str : "";
          if (host.empty() || host == "?") host = seed_host;
          if (failed) {
            failed_addr = host + ":" + textOf(*port);
            continue;
          }
          addr = host + ":" + textOf(*port);
          break;
        }
        if (!slots->is_list()) continue;
        if (addr.empty()) {
          // A failed master without slots serves nothing.
          if (failed_addr.empty() || slots->elems.empty()) continue;
          addr = failed_addr;
        }
        // Entered before its slots are read, so a working master without slots is listed too and
        // can receive commands without a key.
        int16_t idx = masterIndex(addr);
        // The list holds starts and ends in turn: 0, 5460, 10923, 10930 means two ranges.
        for (size_t i = 0; i + 1 < slots->elems.size(); i += 2) {
          assign(slots->elems[i].integer, slots->elems[i + 1].integer, idx);
        }
      }
      // When no master was found this way, CLUSTER SLOTS gets a try.
      if (!t.masters.empty()) return t;
    }
    KELVRA_ASSIGN_OR_RETURN(Reply sl, n->Do(ctx, Command{"CLUSTER", "SLOTS"}));
    if (sl.is_error()) return Status::Unavailable(sl.str);
    if (!sl.is_list()) return Status::Unavailable("redis: unexpected CLUSTER SLOTS reply");
    for (const auto& range : sl.elems) {
      // An entry is the first slot, the last slot, the master and then any replicas. Only the
      // master at position 2 is used.
      if (!range.is_list() || range.elems.size() < 3 || !range.elems[2].is_list()) continue;
      const Reply& m = range.elems[2];
      if (m.elems.size() < 2) continue;
      std::string host = m.elems[0].str;
      if (host.empty() || host == "?") host = seed_host;
      int16_t idx = masterIndex(host + ":" + textOf(m.elems[1]));
      assign(range.elems[0].integer, range.elems[1].integer, idx);
    }
    if (t.masters.empty()) return Status::Unavailable("redis: cluster has no slots assigned");
    return t;
  }

  const ClientOptions opts_;
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  // Set when a command fails or is moved; cleared by a successful reload.
  bool stale_ GUARDED_BY(mu_) = false;
  size_t next_ GUARDED_BY(mu_) = 0;
  std::unique_ptr<Topology> topo_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<NodeClient>> nodes_ GUARDED_BY(mu_);
};

// The CRC the cluster uses for its slots: polynomial 0x1021, start value 0, highest bit first. The
// text "123456789" gives 0x31C3. Any change here would send keys to the wrong nodes.
uint16_t crc16(std::string_view s) {
  uint16_t crc = 0;
  for (unsigned char c : s) {
    crc ^= static_cast<uint16_t>(c) << 8;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

}  // namespace

// The server knows scripts by the SHA-1 of their text as 40 lower-case hex digits, so sha must be
// computed from exactly the bytes in src.
Script::Script(std::string s) : src(std::move(s)) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(src.data()), src.size(), md);
  sha = HexLower(std::string_view(reinterpret_cast<const char*>(md), sizeof(md)));
}

// Only the part between the first "{" and the next "}" counts, so "{u1}:a" and "{u1}:b" share a
// slot. With nothing between the braces, as in "a{}b", or no closing one, the whole key is hashed.
int KeySlot(std::string_view key) {
  size_t open = key.find('{');
  if (open != std::string_view::npos) {
    size_t close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
  }
  return crc16(key) % kSlots;
}

// Gives the position of the first key, or -1 if there is none. A command that matches no rule
// below is taken to have its key at position 1, as in GET k.
int CommandKeyIndex(const Command& cmd) {
  if (cmd.size() < 2) return -1;
  static const std::unordered_set<std::string> kKeyless = {
      "PING", "ECHO", "INFO", "DBSIZE", "TIME", "CONFIG", "CLIENT", "CLUSTER", "COMMAND", "SCAN", "KEYS",
      "FLUSHALL", "FLUSHDB", "RANDOMKEY", "LASTSAVE", "SAVE", "BGSAVE", "BGREWRITEAOF", "SLOWLOG", "SCRIPT",
      "FUNCTION", "ACL", "LATENCY", "MODULE", "PUBLISH", "SUBSCRIBE", "PSUBSCRIBE", "UNSUBSCRIBE",
      "PUNSUBSCRIBE", "PUBSUB", "MULTI", "EXEC", "DISCARD", "WAIT", "ROLE", "LOLWUT", "DEBUG", "SWAPDB",
      "READONLY", "READWRITE", "HELLO", "AUTH", "SELECT", "QUIT", "RESET", "SHUTDOWN", "REPLICAOF",
      "SLAVEOF", "MONITOR", "ASKING", "SENTINEL", "FAILOVER", "UNWATCH"};
  std::string name = upper(cmd[0]);
  if (name == "EVAL" || name == "EVALSHA" || name == "EVAL_RO" || name == "EVALSHA_RO" || name == "FCALL" ||
      name == "FCALL_RO") {
    // The key count stands at position 2, so in EVALSHA h 1 k the key is at 3. A count of 0 or one
    // that is no number means no key.
    if (cmd.size() < 4) return -1;
    int64_t n = 0;
    auto [p, ec] = std::from_chars(cmd[2].data(), cmd[2].data() + cmd[2].size(), n);
    return (ec == std::errc() && n > 0) ? 3 : -1;
  }
  // These have a subcommand first: in OBJECT ENCODING k the key is at position 2.
  if (name == "MEMORY" || name == "OBJECT" || name == "XINFO" || name == "XGROUP") {
    return cmd.size() >= 3 ? 2 : -1;
  }
  if (name == "XREAD" || name == "XREADGROUP") {
    // In XREAD COUNT 2 STREAMS s 0 the word is at position 3, so the key is at 4. The bound makes
    // sure that something follows the word.
    for (size_t i = 1; i + 1 < cmd.size(); ++i) {
      if (upper(cmd[i]) == "STREAMS") return static_cast<int>(i + 1);
    }
    return -1;
  }
  if (kKeyless.count(name) > 0) return -1;
  return 1;
}

// Empty for clients that are not a cluster; ForEachMaster handles those without asking.
Result<std::vector<std::pair<std::string, std::shared_ptr<Client>>>> Client::Masters(Context&) {
  return std::vector<std::pair<std::string, std::shared_ptr<Client>>>{};
}

// Sends the short digest first and the full text only if the server does not know it. The key
// count at position 2 and the keys from 3 on are where CommandKeyIndex looks for them.
Result<Reply> Client::Eval(Context& ctx, const Script& script, const std::vector<std::string>& keys,
                           const std::vector<std::string>& args) {
  Command cmd = {"EVALSHA", script.sha, std::to_string(keys.size())};
  cmd.insert(cmd.end(), keys.begin(), keys.end());
  cmd.insert(cmd.end(), args.begin(), args.end());
  KELVRA_ASSIGN_OR_RETURN(Reply r, Do(ctx, cmd));
  // NOSCRIPT means that nothing was run, so sending the script again can't run it twice. EVAL also
  // makes the server remember it, and both commands share a layout, so two words change.
  if (r.is_error() && StartsWith(r.str, "NOSCRIPT")) {
    cmd[0] = "EVAL";
    cmd[1] = script.src;
    return Do(ctx, cmd);
  }
  return r;
}

// In a cluster fn runs on one thread for each master at once, so it must stand concurrent calls. A
// failure does not stop the others, and the status returned is the first to occur in time, not in
// the order of masters.
Status Client::ForEachMaster(Context& ctx,
                             const std::function<Status(Context&, const std::string& addr, Client&)>& fn) {
  if (mode() != Mode::kCluster) return fn(ctx, "single", *this);
  KELVRA_ASSIGN_OR_RETURN(auto masters, Masters(ctx));
  Mutex mu;
  Status first;
  std::vector<std::thread> threads;
  threads.reserve(masters.size());
  for (auto& m : masters) {
    threads.emplace_back([&ctx, &fn, &mu, &first, &m] {
      Status st = fn(ctx, m.first, *m.second);
      MutexLock l(&mu);
      if (!st.ok() && first.ok()) first = st;
    });
  }
  // The threads refer to locals of this function, so they are joined before it returns.
  for (auto& t : threads) t.join();
  return first;
}

// Connects to nothing, so a wrong address shows up only with the first command. A standalone
// client uses the first address and ignores the rest.
std::shared_ptr<Client> NewClient(ClientOptions opts) {
  switch (opts.mode) {
    case Mode::kCluster:
      return std::make_shared<ClusterClient>(std::move(opts));
    case Mode::kSentinel:
      return std::make_shared<SentinelClient>(std::move(opts));
    case Mode::kStandalone:
      break;
  }
  std::string addr = opts.addrs.empty() ? "127.0.0.1:6379" : opts.addrs[0];
  int db = opts.db;
  return nodeFor(opts, addr, db, Mode::kStandalone);
}

}  // namespace kelvra::redis
