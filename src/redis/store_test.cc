// What the database operations answer for Redis without contacting a server:
// the refusals of plans and DDL, an empty search, no export.

#include "redis/store.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "db/ddl.h"
#include "db/export.h"
#include "db/ops.h"
#include "db/search.h"
#include "db/service.h"
#include "testing/assert_ok.h"
#include "testing/tcp_server.h"

namespace kelvra::redis {
namespace {

TEST(RedisStore, RefusalsContactNothing) {
  // A port that accepts and never answers: any attempt to talk would hang
  // the operation until the test's deadline.
  testing::TcpServer silent([](int fd) {
    char b;
    while (::recv(fd, &b, 1, 0) > 0) {
    }
  });
  db::Service svc;
  svc.stores.Add(std::make_unique<RedisStore>(&svc));
  auto ctx = Context::WithDeadline(Context::Clock::now() + std::chrono::seconds(30));
  db::ConnReq req;
  req.Driver = " Redis ";
  req.Host = "127.0.0.1";
  req.Port = silent.port();
  req.SQL = "GET k";
  req.Table = "k";
  req.Keyword = "k";

  db::ExplainResult plan = db::ExplainSQL(*ctx, svc, req);
  EXPECT_EQ(plan.Error, "Redis 不支持执行计划");
  EXPECT_EQ(db::GetDDL(*ctx, svc, req).status().message(), "该驱动不支持 DDL 查看");
  auto hits = db::SearchObjects(*ctx, svc, req);
  ASSERT_OK(hits);
  EXPECT_TRUE(hits->empty());
  class NullSink : public db::OutputSink {
    Status Send(std::string_view) override { return Status(); }
  } sink;
  EXPECT_EQ(db::ExportQuery(*ctx, svc, sink, req).message(),
            "驱动「 Redis 」尚未实现（当前支持: mysql/mariadb/tidb、postgresql、sqlserver、oracle、sqlite、redis）");
  EXPECT_EQ(silent.accepted(), 0);
}

}  // namespace
}  // namespace kelvra::redis
