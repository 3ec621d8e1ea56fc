// shopwalk-cli walking through a real proxy (a tinyproxy of the test's own in front of the test
// marketplace): which proxy the settings choose (--proxy, config.ini's Proxy, the standard
// variables, --proxy none), the agent text that reaches the marketplace, a proxy that is down,
// and settings that are refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/command_line.h"
#include "net/web_access.h"
#include "tests/cli/cli_fixture.h"
#include "tests/support/shop_pages.h"
#include "tests/support/tinyproxy_server.h"

namespace shopwalk::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A proxy that is never there: connections to it are refused.
constexpr const char* DeadProxy = "http://127.0.0.1:1";

class ProxyCliTest : public CliTest {
 protected:
  ProxyCliTest() : proxy(market.Port()) {
    // A copy of the program, so that it reads the config.ini beside it.
    std::filesystem::copy_file(SHOPWALK_CLI_PATH, program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }

  // Walks shop IDs `from` to `to` with `arguments` added and the variables of `environment` set,
  // from a marketplace log of its own.
  Finished Walk(std::int32_t from, std::int32_t to, const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment = {}) {
    market.ClearRequests();
    std::vector<std::string> all{
        "walk", "--from", std::to_string(from), "--to", std::to_string(to), "--rate", "0",
        "--db", db};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<std::string> variables = Environment();
    for (const std::string& variable : environment) {
      const std::string name = variable.substr(0, variable.find('=') + 1);
      std::erase_if(variables, [&name](const std::string& set) { return set.starts_with(name); });
      variables.push_back(variable);
    }
    return RunToEnd(program, all, variables, Patience);
  }

  // Whether each request of the walk went through the proxy, or none did.
  void ExpectEveryRequestProxied(bool proxied, const std::string& agent) const {
    const std::vector<RecordedRequest> requests = market.Requests();
    ASSERT_FALSE(requests.empty());
    for (const RecordedRequest& request : requests) {
      if (proxied) {
        EXPECT_THAT(request.Header("Via"), HasSubstr(TinyproxyServer::ViaName)) << request.path;
        EXPECT_TRUE(request.absoluteForm) << request.path;
      } else {
        EXPECT_EQ(request.HeaderCount("Via"), 0u) << request.path;
        EXPECT_FALSE(request.absoluteForm) << request.path;
      }
      EXPECT_EQ(request.Header("User-Agent"), agent) << request.path;
    }
  }

  void ExpectRowsOf(std::int32_t from, std::int32_t to) const {
    std::vector<ShopRecord> stored;
    for (const ShopRecord& record : StoredShops(db)) {
      if (record.shopId >= from && record.shopId <= to) stored.push_back(record);
    }
    EXPECT_EQ(stored, ShopsListedBetween(from, to));
  }

  const std::string program = dir.File("shopwalk-cli");
  TinyproxyServer proxy;
};

TEST_F(ProxyCliTest, TheCommandLineThenConfigThenTheVariablesChooseTheProxy) {
  ASSERT_EQ(proxy.Start(), "");
  const std::string given = "walker/3.0 (+https://walker.test)";

  // --proxy goes before the variables; the agent text given reaches the marketplace.
  const Finished flagged = Walk(1, 30, {"--proxy", proxy.Url(), "--user-agent", given},
                                {"http_proxy=" + std::string(DeadProxy)});
  ASSERT_EQ(flagged.code, 0) << flagged.errors;
  EXPECT_THAT(flagged.errors, HasSubstr("through proxy " + proxy.Url() + " (" + ConnectToVariable +
                                        " does not apply)"));
  ExpectEveryRequestProxied(true, given);
  ExpectRowsOf(1, 30);

  // config.ini's Proxy and User_Agent, when the command line names neither.
  PutFile(dir.File("config.ini"),
          "[Mivu]\r\nProxy=" + proxy.Url() + "\r\nUser_Agent=from-config/1.0\r\n");
  const Finished configured = Walk(31, 60, {}, {"http_proxy=" + std::string(DeadProxy)});
  ASSERT_EQ(configured.code, 0) << configured.errors;
  ExpectEveryRequestProxied(true, "from-config/1.0");
  ExpectRowsOf(31, 60);
  std::filesystem::remove(dir.File("config.ini"));

  // The variables, with the built-in agent text; a host under no_proxy goes straight (to the
  // redirect address) while the others go through the proxy.
  const Finished fromVariables =
      Walk(61, 90, {}, {"http_proxy=" + proxy.Url(), "no_proxy=" + pages::RatingHost()});
  ASSERT_EQ(fromVariables.code, 0) << fromVariables.errors;
  EXPECT_THAT(fromVariables.errors, HasSubstr("connections not proxied go to"));
  std::size_t straight = 0;
  for (const RecordedRequest& request : market.Requests()) {
    const bool rating = request.host == pages::RatingHost();
    straight += rating ? 1 : 0;
    EXPECT_EQ(request.absoluteForm, !rating) << request.host << request.path;
    EXPECT_EQ(request.HeaderCount("Via"), rating ? 0u : 1u) << request.host << request.path;
    EXPECT_EQ(request.Header("User-Agent"), DefaultUserAgent);
  }
  EXPECT_GT(straight, 0u);
  ExpectRowsOf(61, 90);

  // --proxy none goes straight, whatever the variables say.
  const Finished none = Walk(91, 120, {"--proxy", "none"}, {"http_proxy=" + proxy.Url()});
  ASSERT_EQ(none.code, 0) << none.errors;
  EXPECT_THAT(none.errors, Not(HasSubstr("through proxy")));
  ExpectEveryRequestProxied(false, std::string(DefaultUserAgent));
  ExpectRowsOf(91, 120);
}

TEST_F(ProxyCliTest, AProxyThatIsDownPausesTheWalkAndNoShopFailsForIt) {
  // The proxy's port is chosen, and nothing listens on it yet.
  auto walk = std::make_unique<ChildProcess>(
      program,
      std::vector<std::string>{"walk", "--from", "1", "--to", "40", "--rate", "0", "--db", db,
                               "--proxy", proxy.Url()},
      Environment(), ChildProcess::ErrorOutput::Terminal);
  ASSERT_TRUE(walk->WaitForErrors("paused (marketplace not answering)", Patience))
      << walk->Errors();
  EXPECT_EQ(market.RequestCount(), 0u);

  ASSERT_EQ(proxy.Start(), "");
  ASSERT_EQ(walk->Wait(Patience), 0) << walk->Errors();
  ExpectRowsOf(1, 40);
  const Finished status = RunToEnd(program, {"status", "--db", db}, Environment(), Patience);
  ASSERT_EQ(status.code, 0) << status.errors;
  EXPECT_THAT(status.output, HasSubstr("failed       0\n"));
  for (const RecordedRequest& request : market.Requests()) {
    EXPECT_THAT(request.Header("Via"), HasSubstr(TinyproxyServer::ViaName)) << request.path;
  }
}

TEST_F(ProxyCliTest, SettingsThatAreNoProxyOrAgentAreUsageErrors) {
  struct Refused {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string config;
    std::string said;
  };
  const std::vector<Refused> cases{
      {{"--proxy", "ftp://proxy.test:21"}, {}, "", "--proxy"},
      {{"--proxy", "socks5://walker:s3cret@proxy.test:1080"}, {}, "", "socks5h"},
      {{"--proxy", "http://proxy.test:3128\x1b[2J"}, {}, "", "control character"},
      {{"--user-agent", "walker\r\nX-Injected: 1"}, {}, "", "--user-agent"},
      {{}, {}, "[Mivu]\r\nProxy=gopher://proxy.test:70\r\n", "config.ini's Proxy"},
      {{},
       {},
       "[Mivu]\r\nUser_Agent=a\x01"
       "b\r\n",
       "config.ini's User_Agent"},
      {{}, {"https_proxy=http://proxy.test:99999"}, "", "https_proxy"},
  };
  for (const Refused& refused : cases) {
    std::filesystem::remove(dir.File("config.ini"));
    if (!refused.config.empty()) PutFile(dir.File("config.ini"), refused.config);
    const Finished run = Walk(1, 5, refused.arguments, refused.environment);
    EXPECT_EQ(run.code, UsageErrorExitCode) << refused.said << ": " << run.errors;
    EXPECT_THAT(run.errors, HasSubstr(refused.said));
    // Neither the password nor a terminal control reaches the error output.
    EXPECT_THAT(run.errors, Not(HasSubstr("s3cret")));
    EXPECT_THAT(run.errors, Not(HasSubstr("\x1b[2J")));
    EXPECT_EQ(market.RequestCount(), 0u) << refused.said;
    EXPECT_FALSE(Exists(db)) << refused.said;
  }
}

}  // namespace
}  // namespace shopwalk::test
