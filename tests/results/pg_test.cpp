// The libpq layer, the PostgreSQL layout and the shared walk's statements, against the suite's own
// server: bytes round trip, failures carry their SQLSTATE, the layout is created and upgraded,
// claims never hand one block to two nodes, and fenced writes from an old epoch write nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

#include "results/pg/pg.h"
#include "results/pg/pg_schema.h"
#include "results/pg/pg_walk.h"
#include "tests/results/pg_test_support.h"
#include "tests/results/store_test_support.h"

namespace shopwalk {
namespace {

using results::Lease;
using test::Connect;
using test::FreshDatabase;
using test::QueryInt;
using test::QueryInts;
using test::ValueOf;

// Every byte value, GBK text, a lead byte without its trail byte and a NUL.
std::string AwkwardBytes() {
  std::string bytes;
  for (int value = 255; value >= 0; --value) bytes += static_cast<char>(value);
  return bytes + "\xd0\xa1\xb5\xea" + std::string("\x81\x00\x81", 3);
}

TEST(PgLayerTest, BytesTextsAndNumbersComeBackExactly) {
  pg::Connection connection = Connect(FreshDatabase());
  ASSERT_TRUE(connection.IsAlive());
  const std::string bytes = AwkwardBytes();
  pg::Result result;
  pg::Status status = connection.Run(
      "SELECT $1::bytea, $2::text, $3::bigint, $4::bigint::integer, $5::float8, $6::boolean, "
      "NULL::bytea, ''::bytea, cardinality($7::bigint[])",
      pg::Params()
          .Bytes(bytes)
          .Text("plain text")
          .Int(-9007199254740993)
          .Int(2147483647)
          .Double(0.1)
          .Bool(true)
          .IntArray({1, 2, 3}),
      result);
  ASSERT_TRUE(status) << status.Describe();
  EXPECT_EQ(result.Bytes(0, 0), bytes);
  EXPECT_EQ(result.Bytes(0, 1), "plain text");
  EXPECT_EQ(result.Int64(0, 2), -9007199254740993);
  EXPECT_EQ(result.Int64(0, 3), 2147483647);
  EXPECT_EQ(result.Double(0, 4), 0.1);
  EXPECT_TRUE(result.Bool(0, 5));
  EXPECT_TRUE(result.IsNull(0, 6));
  EXPECT_FALSE(result.IsNull(0, 7));
  EXPECT_EQ(result.Bytes(0, 7), "");
  EXPECT_EQ(result.Int64(0, 8), 3);
  // Out of range reads as nothing rather than crashing.
  EXPECT_TRUE(result.IsNull(5, 0));
  EXPECT_EQ(result.Bytes(0, 99), "");
}

TEST(PgLayerTest, FailuresCarryTheirSqlStateAndTransactionsRollBack) {
  const std::string uri = FreshDatabase();
  pg::Connection connection = Connect(uri);
  pg::Status syntax = connection.Execute("SELEC 1");
  EXPECT_FALSE(syntax);
  EXPECT_EQ(syntax.SqlState(), "42601");
  EXPECT_FALSE(syntax.ConnectionLost());
  EXPECT_NE(syntax.Describe().find("42601"), std::string::npos);

  ASSERT_TRUE(connection.Execute("CREATE TABLE t (id bigint PRIMARY KEY)"));
  {
    pg::Transaction transaction(connection);
    ASSERT_TRUE(transaction.Begin());
    ASSERT_TRUE(connection.Run("INSERT INTO t VALUES ($1)", pg::Params().Int(1)));
    // Not committed: rolled back when it goes.
  }
  EXPECT_EQ(QueryInt(connection, "SELECT count(*) FROM t"), 0);
  {
    pg::Transaction transaction(connection);
    ASSERT_TRUE(transaction.Begin());
    ASSERT_TRUE(connection.Run("INSERT INTO t VALUES ($1)", pg::Params().Int(1)));
    EXPECT_EQ(connection.Run("INSERT INTO t VALUES ($1)", pg::Params().Int(1)).SqlState(), "23505");
    // A transaction with a failed statement does not commit.
    EXPECT_FALSE(transaction.Commit());
  }
  EXPECT_EQ(QueryInt(connection, "SELECT count(*) FROM t"), 0);

  // The server ends the session: the connection is lost, and says so.
  pg::Connection other = Connect(uri);
  const std::int64_t pid = QueryInt(connection, "SELECT pg_backend_pid()");
  ASSERT_EQ(
      QueryInt(other, "SELECT pg_terminate_backend($1::integer)::integer", pg::Params().Int(pid)),
      1);
  pg::Status lost = connection.Execute("SELECT 1");
  EXPECT_FALSE(lost);
  EXPECT_TRUE(lost.ConnectionLost()) << lost.Describe();
  EXPECT_FALSE(connection.IsAlive());
}

TEST(PgLayerTest, ConnectionsThatCannotBeMadeFailWithWords) {
  test::PostgresServer stopped;  // never started: nothing listens on its port
  pg::Connection connection;
  pg::Status status = connection.Open(stopped.Uri(), std::chrono::milliseconds(1000));
  EXPECT_FALSE(status);
  EXPECT_TRUE(status.ConnectionLost());
  EXPECT_FALSE(status.Message().empty());
  // libpq's hint on a line of its own joins the message's one line.
  EXPECT_EQ(status.Message().find_first_of("\n\t"), std::string::npos) << status.Message();
  EXPECT_FALSE(connection.IsOpen());
  EXPECT_FALSE(connection.Execute("SELECT 1"));
  EXPECT_FALSE(connection.Open("postgresql://[not a uri"));
}

TEST(PgLayerTest, PasswordsAreLeftOutOfShownUris) {
  struct Case {
    std::string uri;
    std::string shown;
  };
  // Passwords holding the characters that end parts of a URI, plain or encoded, and words.
  const Case cases[] = {
      {"postgresql://walker:secret@db.example.test:5432/shops",
       "postgresql://walker@db.example.test:5432/shops"},
      {"postgresql://walker:pa?ss@db.example.test:5432/shops",
       "postgresql://walker@db.example.test:5432/shops"},
      {"postgresql://walker:pa/ss@db.example.test/shops?sslmode=require",
       "postgresql://walker@db.example.test/shops?sslmode=require"},
      {"postgresql://walker:p@ss@db.example.test/shops",
       "postgresql://walker@db.example.test/shops"},
      {"postgresql://walker:50%off@db.example.test/shops",
       "postgresql://walker@db.example.test/shops"},
      {"postgresql://walker:p%40s%2Fs%3F@db.example.test/shops",
       "postgresql://walker@db.example.test/shops"},
      {"postgresql://walker@host:5432/db?password=a@b&sslmode=require",
       "postgresql://walker@host:5432/db?password=***&sslmode=require"},
      {"host=h password=secret dbname=d", "host=h password=*** dbname=d"},
      {R"(host=h password = 'a b\'c' dbname=d)", "host=h password = *** dbname=d"},
      {"host=h PASSWORD=secret sslpassword=keypass dbname=d",
       "host=h PASSWORD=*** sslpassword=*** dbname=d"},
      {"postgresql://host/db", "postgresql://host/db"},
      {"postgresql:///walk?service=walk", "postgresql:///walk?service=walk"},
  };
  for (const Case& c : cases) EXPECT_EQ(pg::RedactedUri(c.uri), c.shown) << c.uri;
}

TEST(PgLayerTest, WhetherAUriHoldsAPassword) {
  for (const char* holding :
       {"postgresql://walker:secret@host/db", "postgresql://walker:pa?ss@host/db",
        "postgresql://walker:pa/ss@host/db", "postgresql://walker@host/db?password=x",
        "host=h password=x", "postgresql://walker:s3cr%zzet@host/db"}) {
    EXPECT_TRUE(pg::HoldsPassword(holding)) << holding;
  }
  for (const char* without : {"postgresql://walker@host:5432/db", "postgresql:///walk?service=walk",
                              "postgresql://walker@host/db?application_name=me@home",
                              "host=h user=walker", "postgresql://walker:@host/db"}) {
    EXPECT_FALSE(pg::HoldsPassword(without)) << without;
  }
}

// libpq's own words about URIs it cannot read (or reads apart) quote the URI or pieces of the
// password; they reach the user only with the password left out.
TEST(PgLayerTest, FailuresNeverQuoteThePassword) {
  test::PostgresServer stopped;  // never started: nothing listens on its port
  const std::string at = "@127.0.0.1:" + std::to_string(stopped.Port()) + "/db";
  struct Case {
    std::string uri;
    std::vector<std::string> secrets;  // none may be in the message
  };
  const Case cases[] = {
      // Not read at all: the percent-encoding is broken, or the URI.
      {"postgresql://walker:s3cr%zzet" + at, {"s3cr", "zzet"}},
      {"postgresql://walker:hunter2%00x" + at, {"hunter2"}},
      {"postgresql://walker:secret@[::1/db", {"secret"}},
      // A '?' and a '/' in the password: libpq reads a query or a port out of it.
      {"postgresql://walker:pa?ss/w0rd" + at, {"ss/w0rd", "w0rd", "pa?ss"}},
      {"postgresql://walker:pass/word9" + at, {"pass", "word9"}},
      // Read, but nobody answers.
      {"postgresql://walker:Tr0ub4dor" + at, {"Tr0ub4dor"}},
      {"host=127.0.0.1 port=" + std::to_string(stopped.Port()) + " password='hunt er2' bogus",
       {"hunt", "er2"}},
  };
  for (const Case& c : cases) {
    pg::Connection connection;
    const pg::Status status = connection.Open(c.uri, std::chrono::milliseconds(1000));
    ASSERT_FALSE(status) << c.uri;
    EXPECT_FALSE(status.Message().empty()) << c.uri;
    for (const std::string& secret : c.secrets) {
      EXPECT_EQ(status.Describe().find(secret), std::string::npos)
          << c.uri << " -> " << status.Describe();
    }
  }

  // Messages that name hosts and databases libpq took out of a password.
  EXPECT_EQ(
      pg::RedactedMessage(
          R"(could not translate host name "ss@127.0.0.1" to address: Name or service not known)",
          "postgresql://walker:p@ss@127.0.0.1:5432/db"),
      R"(could not translate host name "***@127.0.0.1" to address: Name or service not known)");
  EXPECT_EQ(pg::RedactedMessage(R"(FATAL:  database "67@127.0.0.1:1/db" does not exist)",
                                "postgresql://walker:12345/67@127.0.0.1:1/db"),
            R"(FATAL:  database "***@127.0.0.1:1/db" does not exist)");
  // A password read as written leaves the rest of the message alone.
  EXPECT_EQ(pg::RedactedMessage(R"(connection to server at "127.0.0.1", port 1 failed)",
                                "postgresql://walker:127@127.0.0.1:1/db"),
            R"(connection to server at "127.0.0.1", port 1 failed)");

  // A statement's failure that quotes the password, on a connection made with it.
  const std::string uri = FreshDatabase();
  const std::string withPassword = "postgresql://shopwalk:Tr0ub4dor" + uri.substr(uri.find('@'));
  pg::Connection connection;
  ASSERT_TRUE(connection.Open(withPassword));
  const pg::Status quoted = connection.Execute("SELECT 'Tr0ub4dor'::integer");
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.SqlState(), "22P02");
  EXPECT_EQ(quoted.Message().find("Tr0ub4dor"), std::string::npos) << quoted.Message();
}

// Copying would leave the copy pointing into the original's values; moving keeps them.
static_assert(!std::is_copy_constructible_v<pg::Params> && !std::is_copy_assignable_v<pg::Params>);

pg::Params PassedOn(pg::Params params) {
  return params;
}

TEST(PgLayerTest, ParamsMovedAroundKeepTheirValues) {
  pg::Connection connection = Connect(FreshDatabase());
  pg::Params values;
  values.Text("a").Bytes("b").Int(7);
  const pg::Params params = PassedOn(PassedOn(std::move(values)));
  pg::Result result;
  ASSERT_TRUE(connection.Run("SELECT $1::text, $2::bytea, $3::bigint", params, result));
  EXPECT_EQ(result.Bytes(0, 0), "a");
  EXPECT_EQ(result.Bytes(0, 1), "b");
  EXPECT_EQ(result.Int64(0, 2), 7);
}

TEST(PgSchemaTest, IsCreatedOnceWithItsVersionAndUpgradedInPlace) {
  const std::string uri = FreshDatabase();
  pg::Connection connection = Connect(uri);
  results::Layout layout = test::ValueOf(results::InspectPgSchema(connection));
  EXPECT_EQ(layout.state, results::LayoutState::Empty);

  // An older layout with a shop and a failed shop in it.
  ASSERT_TRUE(results::CreateOrUpgradePgSchema(connection, 1));
  layout = test::ValueOf(results::InspectPgSchema(connection));
  EXPECT_EQ(layout.state, results::LayoutState::Older);
  EXPECT_EQ(layout.version, 1);
  const ShopRecord kept = test::SampleRecord(41);
  ASSERT_TRUE(connection.Run("INSERT INTO shopwalk.shops VALUES ($1, $2, $3, $4, $5, $6, now())",
                             pg::Params()
                                 .Int(kept.shopId)
                                 .Bytes(kept.name)
                                 .Bytes(kept.reputation)
                                 .Bytes(kept.messenger)
                                 .Bytes(kept.openingDate)
                                 .Bytes(kept.address)));
  ASSERT_TRUE(
      connection.Execute("INSERT INTO shopwalk.outcomes VALUES (41, 0, now()), (42, 3, now());"
                         "INSERT INTO shopwalk.failed_shops VALUES (42, 5, 'timeout', now(), 1)"));

  // Upgraded, twice over: the second time finds nothing to do.
  for (int opening = 0; opening < 2; ++opening) {
    ASSERT_TRUE(results::CreateOrUpgradePgSchema(connection));
    layout = test::ValueOf(results::InspectPgSchema(connection));
    EXPECT_EQ(layout.state, results::LayoutState::Current);
    EXPECT_EQ(layout.version, results::PgSchemaVersion);
    EXPECT_EQ(QueryInt(connection, "SELECT count(*) FROM shopwalk.schema_version"), 1);
  }
  EXPECT_EQ(QueryInt(connection,
                     "SELECT count(*) FROM shopwalk.failed_shops WHERE due_at IS "
                     "NOT NULL AND retry_rounds = 0"),
            1);

  // The store opens the upgraded layout, and opening it again changes nothing.
  for (int opening = 0; opening < 2; ++opening) {
    auto store = test::WalkingPgStore(uri, {});
    ASSERT_TRUE(store);
    std::vector<ShopRecord> rows = test::AllRows(*store);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(test::RecordText(rows[0]), test::RecordText(kept));
    EXPECT_EQ(store->Summary().value().failed, 1u);
  }
  EXPECT_EQ(QueryInt(connection, "SELECT max(version) FROM shopwalk.schema_version"),
            results::PgSchemaVersion);
}

// A layout of the shared walk (2) is upgraded with what it holds: a shop marked to revisit, kept as
// a failure without tries and with the reason the marks were kept with, becomes a mark due at once;
// other failed shops stay failed. Pages are kept from then on.
TEST(PgSchemaTest, ASharedWalkLayoutIsUpgradedAndItsMarksKeptAsFailuresBecomeMarks) {
  const std::string uri = FreshDatabase();
  pg::Connection connection = Connect(uri);
  ASSERT_TRUE(results::CreateOrUpgradePgSchema(connection, 2));
  ASSERT_TRUE(connection.Execute(
      "INSERT INTO shopwalk.outcomes VALUES (42, 3, now(), NULL), (43, 3, now(), NULL);"
      "INSERT INTO shopwalk.failed_shops (shop_id, attempts, reason, failed_at, position, due_at) "
      "VALUES (42, 5, 'timeout', now(), 1, now() + interval '1 hour'), "
      "(43, 0, 'pages no longer match', now() - interval '1 minute', 2, "
      "now() + interval '1 hour')"));
  ASSERT_TRUE(results::CreateOrUpgradePgSchema(connection));
  EXPECT_EQ(QueryInt(connection, "SELECT max(version) FROM shopwalk.schema_version"),
            results::PgSchemaVersion);
  EXPECT_EQ(
      QueryInt(connection,
               "SELECT count(*) FROM shopwalk.failed_shops WHERE shop_id = 42 AND NOT revisit "
               "AND due_at > now()"),
      1);
  EXPECT_EQ(QueryInt(connection,
                     "SELECT count(*) FROM shopwalk.failed_shops WHERE shop_id = 43 AND revisit "
                     "AND due_at <= now()"),
            1);
  EXPECT_EQ(QueryInt(connection, "SELECT count(*) FROM shopwalk.nodes WHERE held_reason IS NULL"),
            0);

  results::WalkRequest request;
  request.from = 1;
  auto store = test::WalkingPgStore(uri, request);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->KeptPages().value().pages, 0u);
  const std::uint32_t first = store->NewDictionaryId().value();
  EXPECT_GT(store->NewDictionaryId().value(), first);
}

TEST(PgSchemaTest, NewerAndForeignLayoutsAreRefused) {
  {
    const std::string uri = FreshDatabase();
    pg::Connection connection = Connect(uri);
    ASSERT_TRUE(results::CreateOrUpgradePgSchema(connection));
    ASSERT_TRUE(connection.Execute("UPDATE shopwalk.schema_version SET version = 99"));
    auto opening = PgStore::OpenForWalking(uri, {}, test::QuickSettings());
    ASSERT_FALSE(opening);
    EXPECT_EQ(opening.error().kind, StoreProblem::Kind::Other);
    EXPECT_NE(opening.error().reason.find("newer"), std::string::npos) << opening.error().reason;
    EXPECT_EQ(opening.error().path, uri);
    EXPECT_FALSE(PgStore::OpenForReading(uri));
  }
  {
    const std::string uri = FreshDatabase();
    pg::Connection connection = Connect(uri);
    ASSERT_TRUE(connection.Execute("CREATE SCHEMA shopwalk; CREATE TABLE shopwalk.shops (x int)"));
    auto opening = PgStore::OpenForWalking(uri, {}, test::QuickSettings());
    ASSERT_FALSE(opening);
    EXPECT_EQ(opening.error().kind, StoreProblem::Kind::Corrupt);
    // Nothing of ours was added.
    EXPECT_EQ(QueryInt(connection, "SELECT to_regclass('shopwalk.schema_version') IS NULL"), 1);
  }
  {
    // Reading a database without a store finds none and creates none.
    const std::string uri = FreshDatabase();
    auto opening = PgStore::OpenForReading(uri);
    ASSERT_FALSE(opening);
    EXPECT_EQ(opening.error().kind, StoreProblem::Kind::Corrupt);
    pg::Connection connection = Connect(uri);
    EXPECT_EQ(QueryInt(connection, "SELECT to_regnamespace('shopwalk') IS NULL"), 1);
  }
}

// A database with the layout and a node registered in a walk of `first`..`end`.
struct WalkDatabase {
  std::string uri;
  pg::Connection connection;
  results::JoinedWalk walk;
  std::int64_t nodeId = 0;

  // On a fresh database, or on the one at `at` (its layout upgraded).
  explicit WalkDatabase(std::int64_t first, std::int64_t end, int blockSize = 10,
                        const std::string& at = "")
      : uri(at.empty() ? FreshDatabase() : at), connection(Connect(uri)) {
    EXPECT_TRUE(results::CreateOrUpgradePgSchema(connection));
    results::WalkRequest request;
    request.from = first;
    request.to = end;
    request.blockSize = blockSize;
    walk = ValueOf(results::JoinWalk(connection, request));
    nodeId = RegisterNode(connection);
  }
  std::int64_t RegisterNode(pg::Connection& on) const {
    return ValueOf(results::RegisterNode(on, walk.walkId, "test-host", 1, 0));
  }
  void ExpireEveryLease() {
    ASSERT_TRUE(connection.Execute(
        "UPDATE shopwalk.blocks SET lease_until = now() - interval '1 hour' WHERE done_at IS "
        "NULL; UPDATE shopwalk.failed_shops SET retry_until = now() - interval '1 hour' WHERE "
        "retry_until IS NOT NULL"));
  }
};

TEST(PgWalkTest, RacingClaimsNeverHandOneBlockOrFailedShopToTwoNodes) {
  WalkDatabase db(1, 600);
  constexpr int Nodes = 4;
  std::mutex mutex;
  std::map<std::int64_t, std::vector<int>> newHolders, expiredHolders, failedHolders;

  auto race = [&](const std::function<bool(pg::Connection&, std::int64_t, int)>& claim) {
    std::vector<std::thread> threads;
    for (int node = 0; node < Nodes; ++node) {
      threads.emplace_back([&, node] {
        pg::Connection connection = Connect(db.uri);
        const std::int64_t nodeId = db.RegisterNode(connection);
        while (claim(connection, nodeId, node)) {
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  };

  // New blocks from the shared cursor.
  race([&](pg::Connection& connection, std::int64_t nodeId, int node) {
    std::optional<Lease> block =
        ValueOf(results::ClaimNewBlock(connection, db.walk.walkId, nodeId, 60000));
    if (!block) return false;
    std::lock_guard lock(mutex);
    newHolders[block->firstId].push_back(node);
    EXPECT_EQ(block->lastId, block->firstId + 9);
    return true;
  });
  ASSERT_EQ(newHolders.size(), 60u);
  for (const auto& [first, holders] : newHolders) EXPECT_EQ(holders.size(), 1u) << first;

  // Every lease expires; the nodes race for them.
  db.ExpireEveryLease();
  race([&](pg::Connection& connection, std::int64_t nodeId, int node) {
    std::optional<Lease> block = ValueOf(results::ClaimExpiredBlock(connection, nodeId, 60000));
    if (!block) return false;
    std::lock_guard lock(mutex);
    expiredHolders[block->firstId].push_back(node);
    return true;
  });
  ASSERT_EQ(expiredHolders.size(), 60u);
  for (const auto& [first, holders] : expiredHolders) EXPECT_EQ(holders.size(), 1u) << first;
  EXPECT_EQ(QueryInt(db.connection, "SELECT count(DISTINCT epoch) FROM shopwalk.blocks"), 60);

  // Failed shops due for a retry.
  ASSERT_TRUE(db.connection.Execute(
      "INSERT INTO shopwalk.failed_shops (shop_id, attempts, reason, failed_at, position, due_at) "
      "SELECT g, 1, 'timeout', now(), g, now() FROM generate_series(1, 200) g"));
  race([&](pg::Connection& connection, std::int64_t nodeId, int node) {
    std::vector<Lease> claimed =
        ValueOf(results::ClaimFailedShops(connection, nodeId, 60000, 3, 7));
    std::lock_guard lock(mutex);
    for (const Lease& lease : claimed) failedHolders[lease.firstId].push_back(node);
    return !claimed.empty();
  });
  ASSERT_EQ(failedHolders.size(), 200u);
  for (const auto& [id, holders] : failedHolders) EXPECT_EQ(holders.size(), 1u) << id;
  EXPECT_EQ(
      QueryInt(db.connection, "SELECT count(*) FROM shopwalk.failed_shops WHERE retry_rounds = 1"),
      200);
}

// A shop's history in the shared layout: a row written again under a lease records each field
// whose bytes changed (old and new, by what), moves its last change only then, and keeps when it
// was first seen; a shop of the layout before history (3) counts as first seen and last changed
// when it was last collected.
TEST(PgWalkTest, ARowWrittenAgainRecordsEachChangedFieldAndKeepsWhenItWasFirstSeen) {
  const std::string uri = FreshDatabase();
  {
    pg::Connection connection = Connect(uri);
    ASSERT_TRUE(results::CreateOrUpgradePgSchema(connection, 3));
    const ShopRecord old = test::SampleRecord(105);
    ASSERT_TRUE(
        connection.Run("INSERT INTO shopwalk.shops VALUES ($1, $2, $3, $4, $5, $6, "
                       "now() - interval '1 day')",
                       pg::Params()
                           .Int(old.shopId)
                           .Bytes(old.name)
                           .Bytes(old.reputation)
                           .Bytes(old.messenger)
                           .Bytes(old.openingDate)
                           .Bytes(old.address)));
    ASSERT_TRUE(results::CreateOrUpgradePgSchema(connection));
    EXPECT_EQ(QueryInt(connection,
                       "SELECT count(*) FROM shopwalk.shops WHERE first_seen_at = collected_at "
                       "AND changed_at = collected_at AND closed_at IS NULL"),
              1);
  }
  WalkDatabase db(100, 109, 10, uri);
  std::optional<Lease> lease =
      ValueOf(results::ClaimNewBlock(db.connection, db.walk.walkId, db.nodeId, 60000));
  ASSERT_TRUE(lease);
  ShopRecord shop = test::SampleRecord(101);
  ASSERT_TRUE(ValueOf(results::WriteRow(db.connection, *lease, shop)));
  ASSERT_TRUE(ValueOf(results::WriteRow(db.connection, *lease, shop, ChangeSource::Refresh)));
  EXPECT_EQ(QueryInt(db.connection, "SELECT count(*) FROM shopwalk.shop_changes"), 0);
  ASSERT_TRUE(db.connection.Execute(
      "UPDATE shopwalk.shops SET first_seen_at = first_seen_at - interval '1 hour', "
      "changed_at = changed_at - interval '1 hour' WHERE shop_id = 101"));

  ShopRecord renamed = shop;
  renamed.name = std::string("\xb5\xea\0renamed", 10);
  renamed.address = "elsewhere";
  ASSERT_TRUE(ValueOf(results::WriteRow(db.connection, *lease, renamed, ChangeSource::Refresh)));
  ASSERT_TRUE(ValueOf(results::WriteRow(db.connection, *lease, test::SampleRecord(105))));
  pg::Result changes;
  ASSERT_TRUE(db.connection.Run(
      "SELECT shop_id, field, old_value, new_value, source FROM shopwalk.shop_changes "
      "ORDER BY change_seq",
      changes));
  ASSERT_EQ(changes.Rows(), 2);
  EXPECT_EQ(changes.Int64(0, 0), 101);
  EXPECT_EQ(changes.Int64(0, 1), ShopNameColumn);
  EXPECT_EQ(changes.Bytes(0, 2), shop.name);
  EXPECT_EQ(changes.Bytes(0, 3), renamed.name);
  EXPECT_EQ(changes.Int64(0, 4), static_cast<std::int64_t>(ChangeSource::Refresh));
  EXPECT_EQ(changes.Int64(1, 1), ShopAddressColumn);
  EXPECT_EQ(changes.Bytes(1, 3), "elsewhere");
  EXPECT_EQ(QueryInt(db.connection,
                     "SELECT count(*) FROM shopwalk.shops WHERE shop_id = 101 AND "
                     "changed_at = collected_at AND first_seen_at < changed_at"),
            1);
}

TEST(PgWalkTest, FencedWritesFromAnOldEpochWriteNothing) {
  WalkDatabase db(100, 109);
  std::optional<Lease> old =
      ValueOf(results::ClaimNewBlock(db.connection, db.walk.walkId, db.nodeId, 60000));
  ASSERT_TRUE(old);
  bool held = ValueOf(results::WriteAnswer(db.connection, *old, 100, ShopOutcome::NoShop));
  EXPECT_TRUE(held);

  // The holder hangs; its lease runs out and another node takes the block over.
  db.ExpireEveryLease();
  pg::Connection other = Connect(db.uri);
  std::optional<Lease> taken =
      ValueOf(results::ClaimExpiredBlock(other, db.RegisterNode(other), 60000));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->blockId, old->blockId);
  EXPECT_GT(taken->epoch, old->epoch);
  std::vector<std::int64_t> answered = ValueOf(results::AnsweredIds(other, *taken));
  EXPECT_EQ(answered, std::vector<std::int64_t>{100});

  // The old holder wakes: none of its writes land, whatever they are.
  held = ValueOf(results::WriteRow(db.connection, *old, test::SampleRecord(101)));
  EXPECT_FALSE(held);
  held = ValueOf(results::WriteAnswer(db.connection, *old, 100, ShopOutcome::NoFields));
  EXPECT_FALSE(held);
  held = ValueOf(results::WriteFailure(db.connection, *old, {102, 3, "timeout"}, 0));
  EXPECT_FALSE(held);
  // Nor can it write under the block for an ID outside it.
  held = ValueOf(results::WriteAnswer(other, *taken, 110, ShopOutcome::NoShop));
  EXPECT_FALSE(held);
  EXPECT_EQ(QueryInt(db.connection, "SELECT count(*) FROM shopwalk.shops"), 0);
  EXPECT_EQ(QueryInt(db.connection, "SELECT count(*) FROM shopwalk.failed_shops"), 0);
  EXPECT_EQ(QueryInts(db.connection, "SELECT outcome FROM shopwalk.outcomes ORDER BY shop_id"),
            std::vector<std::int64_t>{1});

  // Its renewal and its finish say the block is gone.
  std::vector<std::int64_t> kept =
      ValueOf(results::RenewLeases(db.connection, db.nodeId, 60000, {old->epoch}, {}));
  EXPECT_TRUE(kept.empty());
  results::BlockFinish finish = ValueOf(results::FinishBlock(db.connection, *old));
  EXPECT_EQ(finish.kind, results::BlockFinish::Kind::Lost);

  // The new holder finishes it.
  finish = ValueOf(results::FinishBlock(other, *taken));
  ASSERT_EQ(finish.kind, results::BlockFinish::Kind::Missing);
  EXPECT_EQ(finish.missing.size(), 9u);
  for (std::int64_t id : finish.missing) {
    held = ValueOf(results::WriteAnswer(other, *taken, id, ShopOutcome::NoShop));
    EXPECT_TRUE(held);
  }
  finish = ValueOf(results::FinishBlock(other, *taken));
  EXPECT_EQ(finish.kind, results::BlockFinish::Kind::Done);
  bool over = ValueOf(results::WalkOver(other, db.walk.walkId));
  EXPECT_TRUE(over);
}

TEST(PgWalkTest, ABlockFinishedTwiceHoldsOneRowPerShop) {
  WalkDatabase db(1, 10);
  std::optional<Lease> first =
      ValueOf(results::ClaimNewBlock(db.connection, db.walk.walkId, db.nodeId, 60000));
  ASSERT_TRUE(first);
  bool held = false;
  for (std::int32_t id = 1; id <= 10; ++id) {
    // Written twice under one epoch, as a transaction retried after a lost commit would.
    for (int time = 0; time < 2; ++time) {
      held = ValueOf(results::WriteRow(db.connection, *first, test::SampleRecord(id)));
      EXPECT_TRUE(held);
    }
  }
  // Taken over before its finish was written, and walked again from the start.
  db.ExpireEveryLease();
  pg::Connection other = Connect(db.uri);
  std::optional<Lease> second =
      ValueOf(results::ClaimExpiredBlock(other, db.RegisterNode(other), 60000));
  ASSERT_TRUE(second);
  for (std::int32_t id = 1; id <= 10; ++id) {
    held = ValueOf(results::WriteRow(other, *second, test::SampleRecord(id, "again")));
    EXPECT_TRUE(held);
  }
  results::BlockFinish finish = ValueOf(results::FinishBlock(other, *second));
  EXPECT_EQ(finish.kind, results::BlockFinish::Kind::Done);
  finish = ValueOf(results::FinishBlock(other, *second));
  EXPECT_EQ(finish.kind, results::BlockFinish::Kind::Done);

  EXPECT_EQ(QueryInt(db.connection, "SELECT count(*) FROM shopwalk.shops"), 10);
  EXPECT_EQ(QueryInt(db.connection, "SELECT count(*) FROM shopwalk.outcomes"), 10);
  auto store = PgStore::OpenForReading(db.uri);
  ASSERT_TRUE(store);
  std::vector<ShopRecord> rows = test::AllRows(**store);
  ASSERT_EQ(rows.size(), 10u);
  for (const ShopRecord& row : rows) {
    EXPECT_EQ(test::RecordText(row), test::RecordText(test::SampleRecord(row.shopId, "again")));
  }
}

TEST(PgWalkTest, AFailedShopRetriedUnderItsLeaseLeavesOrStaysOnTheList) {
  WalkDatabase db(1, 10);
  std::optional<Lease> block =
      ValueOf(results::ClaimNewBlock(db.connection, db.walk.walkId, db.nodeId, 60000));
  bool held = false;
  for (std::int32_t id : {3, 4, 5}) {
    held = ValueOf(results::WriteFailure(db.connection, *block, {id, 4, "timeout"}, 0));
    EXPECT_TRUE(held);
  }
  std::vector<Lease> retries =
      ValueOf(results::ClaimFailedShops(db.connection, db.nodeId, 60000, 2, 10));
  ASSERT_EQ(retries.size(), 3u);
  EXPECT_EQ(retries[0].firstId, 3);
  EXPECT_EQ(retries[0].walkId, db.walk.walkId);
  // Claimed: nobody else gets them while the lease lives.
  std::vector<Lease> none =
      ValueOf(results::ClaimFailedShops(db.connection, db.nodeId, 60000, 2, 10));
  EXPECT_TRUE(none.empty());

  held = ValueOf(results::WriteRow(db.connection, retries[0], test::SampleRecord(3)));
  EXPECT_TRUE(held);
  held = ValueOf(results::WriteAnswer(db.connection, retries[1], 4, ShopOutcome::NoShop));
  EXPECT_TRUE(held);
  held = ValueOf(results::WriteFailure(db.connection, retries[2], {5, 6, "refused"}, 0));
  EXPECT_TRUE(held);
  // Each lease ended with its write: writing again under it lands nowhere.
  held = ValueOf(results::WriteAnswer(db.connection, retries[0], 3, ShopOutcome::NoShop));
  EXPECT_FALSE(held);

  EXPECT_EQ(QueryInts(db.connection, "SELECT shop_id FROM shopwalk.failed_shops"),
            std::vector<std::int64_t>{5});
  EXPECT_EQ(QueryInt(db.connection, "SELECT attempts FROM shopwalk.failed_shops"), 6);
  EXPECT_EQ(QueryInts(db.connection,
                      "SELECT outcome FROM shopwalk.outcomes WHERE shop_id IN (3, 4, 5) "
                      "ORDER BY shop_id"),
            (std::vector<std::int64_t>{0, 1, 3}));
  // Shop 5 is due again and has one round left; after it, none.
  for (int round = 0; round < 2; ++round) {
    std::vector<Lease> again =
        ValueOf(results::ClaimFailedShops(db.connection, db.nodeId, 60000, 2, 10));
    ASSERT_EQ(again.size(), round == 0 ? 1u : 0u);
    if (round == 0) {
      held = ValueOf(results::WriteFailure(db.connection, again[0], {5, 7, "refused"}, 0));
    }
  }
}

TEST(PgWalkTest, NodesAgreeOnOneWalkAndItsEnd) {
  const std::string uri = FreshDatabase();
  pg::Connection connection = Connect(uri);
  ASSERT_TRUE(results::CreateOrUpgradePgSchema(connection));
  results::JoinedWalk walk;

  // The first node sets the start and, with --count, the end.
  results::WalkRequest request;
  request.from = 1000;
  request.count = 500;
  walk = ValueOf(results::JoinWalk(connection, request));
  EXPECT_TRUE(walk.created);
  EXPECT_EQ(walk.firstId, 1000);
  EXPECT_EQ(walk.endId, 1499);
  const std::int64_t walkId = walk.walkId;

  // The same command line on another node: the same walk, the same end.
  walk = ValueOf(results::JoinWalk(connection, request));
  EXPECT_FALSE(walk.created);
  EXPECT_FALSE(walk.fromIgnored);
  EXPECT_EQ(walk.walkId, walkId);
  EXPECT_EQ(walk.endId, 1499);

  // Another start is ignored; a later end wins, up or down.
  results::WalkRequest later;
  later.from = 5;
  later.to = 3000;
  walk = ValueOf(results::JoinWalk(connection, later));
  EXPECT_TRUE(walk.fromIgnored);
  EXPECT_EQ(walk.firstId, 1000);
  EXPECT_EQ(walk.endId, 3000);
  later = {};
  later.to = 1200;
  walk = ValueOf(results::JoinWalk(connection, later));
  EXPECT_EQ(walk.endId, 1200);
  // No end given: the shared end stays.
  walk = ValueOf(results::JoinWalk(connection, {}));
  EXPECT_EQ(walk.endId, 1200);

  // An end never drops below the IDs handed out.
  std::int64_t nodeId = ValueOf(results::RegisterNode(connection, walkId, "h", 1, 0));
  std::optional<Lease> block = ValueOf(results::ClaimNewBlock(connection, walkId, nodeId, 60000));
  ASSERT_TRUE(block);
  // Blocks of 1,000 by default, cut at the end.
  EXPECT_EQ(block->firstId, 1000);
  EXPECT_EQ(block->lastId, 1200);
  later.to = 1100;
  walk = ValueOf(results::JoinWalk(connection, later));
  EXPECT_EQ(walk.endId, 1200);
  later.to = 999;
  auto below = results::JoinWalk(connection, later);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().SqlState(), results::RefusedWalkState);
  EXPECT_NE(below.error().Message().find("below"), std::string::npos);

  // Finished: the next node begins a new walk after its end.
  for (std::int64_t id = block->firstId; id <= block->lastId; ++id) {
    EXPECT_TRUE(ValueOf(results::WriteAnswer(connection, *block, id, ShopOutcome::NoShop)));
  }
  results::BlockFinish finish = ValueOf(results::FinishBlock(connection, *block));
  ASSERT_EQ(finish.kind, results::BlockFinish::Kind::Done);
  request = {};
  request.count = 10;
  walk = ValueOf(results::JoinWalk(connection, request));
  EXPECT_TRUE(walk.created);
  EXPECT_NE(walk.walkId, walkId);
  EXPECT_EQ(walk.firstId, 1201);
  EXPECT_EQ(walk.endId, 1210);

  // Requests out of range are refused with words.
  for (results::WalkRequest bad : {results::WalkRequest{-1, {}, {}, 1, 1000},
                                   results::WalkRequest{{}, 2147483648, {}, 1, 1000},
                                   results::WalkRequest{{}, {}, 0, 1, 1000}}) {
    auto refused = results::JoinWalk(connection, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().SqlState(), results::RefusedWalkState) << refused.error().Describe();
  }
}

// `result` failed with BadValueState, its message naming `value`.
template <typename T>
void ExpectBadValue(const Expected<T, pg::Status>& result, const std::string& value) {
  ASSERT_FALSE(result) << "a bad " << value << " was taken";
  EXPECT_EQ(result.error().SqlState(), results::BadValueState) << result.error().Describe();
  EXPECT_NE(result.error().Message().find(value), std::string::npos) << result.error().Message();
}

// Rows written by someone else with IDs beyond 32 bits (2^32 + 7 would be cut to 7, 2^32 - 6 to
// -6): a claim of them fails, naming the value, and nothing is handed out.
TEST(PgWalkTest, ShopIdsOutOfRangeAreFailuresNotCut) {
  WalkDatabase db(1, 100);
  ASSERT_TRUE(db.connection.Execute(
      "INSERT INTO shopwalk.blocks (walk_id, first_id, last_id, node_id, epoch, lease_until) "
      "VALUES (" +
      std::to_string(db.walk.walkId) +
      ", 4294967290, 4294967303, NULL, 1, '-infinity'); "
      "INSERT INTO shopwalk.failed_shops (shop_id, attempts, reason, failed_at, position, due_at) "
      "VALUES (7, 1, 'x', now(), 1, now()), (4294967303, 3, 'x', now(), 2, now()), "
      "(9, 1, 'x', now(), 3, now())"));
  ExpectBadValue(results::ClaimExpiredBlock(db.connection, db.nodeId, 60000), "4294967290");

  ExpectBadValue(results::ClaimFailedShops(db.connection, db.nodeId, 60000, 3, 10), "4294967303");
  // The good failed shops claimed with the bad one are not held by a claim nobody learnt of: the
  // next claim gets them, their rounds as if the failed claim never was. The bad one stays
  // claimed, out of the way, until its lease expires.
  std::vector<Lease> retries =
      ValueOf(results::ClaimFailedShops(db.connection, db.nodeId, 60000, 3, 10));
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0].firstId, 7);
  EXPECT_EQ(retries[1].firstId, 9);
  EXPECT_EQ(
      QueryInts(db.connection, "SELECT retry_rounds FROM shopwalk.failed_shops ORDER BY shop_id"),
      (std::vector<std::int64_t>{1, 1, 1}));

  // A block that ends before it starts, and a current walk that starts below 0.
  ASSERT_TRUE(db.connection.Execute(
      "DELETE FROM shopwalk.blocks; DELETE FROM shopwalk.failed_shops; "
      "INSERT INTO shopwalk.blocks (walk_id, first_id, last_id, node_id, epoch, lease_until) "
      "VALUES (" +
      std::to_string(db.walk.walkId) + ", 50, 40, NULL, 1, '-infinity')"));
  ExpectBadValue(results::ClaimExpiredBlock(db.connection, db.nodeId, 60000), "ends (40)");
  ASSERT_TRUE(db.connection.Execute("UPDATE shopwalk.walks SET first_id = -4294967290"));
  ExpectBadValue(results::JoinWalk(db.connection, {}), "-4294967290");
}

}  // namespace
}  // namespace shopwalk
