// Proxy settings as read from their text and the environment, the agent text, and requests sent
// through a proxy: the test marketplace standing in as one (it serves the absolute form a proxy
// is sent), and a real tinyproxy in front of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "net/proxy_setting.h"
#include "tests/net/web_test.h"
#include "tests/support/tinyproxy_server.h"

namespace shopwalk {
namespace {

using ::testing::HasSubstr;

ProxySetting Through(const std::string& url) {
  ProxySetting setting;
  setting.source = ProxySetting::Source::Given;
  setting.given = ParseProxyUrl(url).value();
  return setting;
}

EnvironmentLookup LookupIn(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

// Sets an environment variable for one test and puts back what was there.
class EnvironmentVariable {
 public:
  EnvironmentVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~EnvironmentVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvironmentVariable(const EnvironmentVariable&) = delete;
  EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ProxyUrlText, TakesTheThreeSchemesAndHidesThePassword) {
  const ProxyUrl plain = ParseProxyUrl("127.0.0.1:3128").value();
  EXPECT_EQ(plain.scheme, ProxyUrl::Scheme::Http);
  EXPECT_EQ(plain.ForLibrary(), "http://127.0.0.1:3128");

  const ProxyUrl secure = ParseProxyUrl("HTTPS://walker:s3cret@proxy.corp.test:8443/").value();
  EXPECT_EQ(secure.scheme, ProxyUrl::Scheme::Https);
  EXPECT_EQ(secure.ForLibrary(), "https://walker:s3cret@proxy.corp.test:8443");
  EXPECT_EQ(secure.Shown(), "https://walker:***@proxy.corp.test:8443");
  EXPECT_EQ(Through("https://walker:s3cret@proxy.corp.test:8443").Shown().find("s3cret"),
            std::string::npos);

  const ProxyUrl socks = ParseProxyUrl("socks5h://[::1]:1080").value();
  EXPECT_EQ(socks.scheme, ProxyUrl::Scheme::Socks5h);
  EXPECT_FALSE(socks.TakesRequests());
  EXPECT_EQ(socks.ForLibrary(), "socks5h://[::1]:1080");
  EXPECT_EQ(ParseProxyUrl("http://proxy.test").value().port, 0);
}

TEST(ProxyUrlText, RefusesWhatIsNoProxyWithAReason) {
  const std::map<std::string, std::string> refused{
      {"ftp://proxy.test:21", "not http, https or socks5h"},
      {"socks5://proxy.test:1080", "use socks5h"},
      {"http://proxy.test:3128/some/path", "not a path"},
      {"http://proxy.test:0", "port"},
      {"http://proxy.test:65536", "port"},
      {"http://proxy.test:31x", "port"},
      {"http://proxy test:3128", "blank"},
      {"http://proxy.test:3128\r\nX-Injected: 1", "control character"},
      {std::string("http://proxy.test\0:3128", 23), "control character"},
      {"http://pr\xC3\xB6xy.test:3128", "outside ASCII"},
      {"http://:3128", "host"},
      {"http://-proxy.test:3128", "host"},
      {"http://[::1:3128", "host"},
      {"http://:secret@proxy.test:3128", "without a user"},
      {"", "empty"},
      {"http://" + std::string(MaxProxyTextBytes, 'a') + ":1", "longer than"},
  };
  for (const auto& [text, reason] : refused) {
    const Expected<ProxyUrl, std::string> url = ParseProxyUrl(text);
    ASSERT_FALSE(url) << text;
    EXPECT_THAT(url.error(), HasSubstr(reason)) << text;
  }
  EXPECT_EQ(ParseProxySetting("NONE").value().source, ProxySetting::Source::Direct);
  EXPECT_FALSE(ParseProxySetting("nothing://at.all"));
}

TEST(ProxyEnvironment, PicksTheProxyByTheSchemeAndLeavesNoProxyHostsStraight) {
  const ProxySetting setting =
      ProxySettingFromEnvironment(LookupIn({{"http_proxy", "http://lower.test:3128"},
                                            {"HTTP_PROXY", "http://upper.test:3128"},
                                            {"HTTPS_PROXY", "socks5h://upper.test:1080"},
                                            {"no_proxy", " .Example.COM, 10.0.0.7,[::1]"}}))
          .value();
  ASSERT_TRUE(setting.UsesProxy());
  // Lower-case first; upper-case when only it is set.
  ASSERT_NE(setting.For("http", "shop.test"), nullptr);
  EXPECT_EQ(setting.For("http", "shop.test")->host, "lower.test");
  ASSERT_NE(setting.For("HTTPS", "shop.test"), nullptr);
  EXPECT_EQ(setting.For("HTTPS", "shop.test")->scheme, ProxyUrl::Scheme::Socks5h);
  // no_proxy: the host and every host under it, never a host that merely ends the same way.
  EXPECT_EQ(setting.For("http", "example.com"), nullptr);
  EXPECT_EQ(setting.For("http", "shop7.EXAMPLE.com"), nullptr);
  EXPECT_NE(setting.For("http", "notexample.com"), nullptr);
  EXPECT_EQ(setting.For("http", "10.0.0.7"), nullptr);
  EXPECT_NE(setting.For("http", "10.0.0.70"), nullptr);
  EXPECT_EQ(setting.For("http", "[::1]"), nullptr);

  const ProxySetting everyHost =
      ProxySettingFromEnvironment(LookupIn({{"https_proxy", "proxy.test:1"}, {"NO_PROXY", "*"}}))
          .value();
  EXPECT_EQ(everyHost.For("https", "shop.test"), nullptr);
  // Only http_proxy serves http URLs.
  EXPECT_EQ(everyHost.For("http", "shop.test"), nullptr);

  // Empty is unset, and without a proxy the setting is straight.
  const ProxySetting none =
      ProxySettingFromEnvironment(LookupIn({{"http_proxy", ""}, {"no_proxy", "x"}})).value();
  EXPECT_EQ(none.source, ProxySetting::Source::Direct);

  const auto bad = ProxySettingFromEnvironment(LookupIn({{"https_proxy", "gopher://old.test:70"}}));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), HasSubstr("https_proxy"));
  EXPECT_FALSE(ProxySettingFromEnvironment(LookupIn(
      {{"http_proxy", "proxy.test:1"}, {"no_proxy", std::string(MaxNoProxyBytes + 1, 'a')}})));
}

TEST(UserAgentText, RefusesWhatWouldBreakTheHeader) {
  EXPECT_FALSE(UserAgentProblem("walker/1.0 (+https://walker.test)"));
  EXPECT_TRUE(UserAgentProblem(""));
  EXPECT_TRUE(UserAgentProblem("walker\r\nX-Injected: 1"));
  EXPECT_TRUE(UserAgentProblem(std::string("walker\0", 7)));
  EXPECT_TRUE(UserAgentProblem(std::string(MaxUserAgentBytes + 1, 'a')));
  EXPECT_FALSE(UserAgentProblem(std::string(MaxUserAgentBytes, 'a')));
}

// Requests through a proxy; connections that go straight land on a closed port, so a request
// that went around the proxy fails.
class ProxyTest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    SetConnectTo(Nowhere);
  }
  void TearDown() override {
    SetProxy(ProxySetting{});
    SetUserAgent(DefaultUserAgent);
    WebTest::TearDown();
  }

  // The test marketplace standing in as an HTTP proxy.
  std::string MarketAsProxy() const { return "http://" + market_.ConnectAddress(); }

  FetchResult FetchNow(const std::string& url) {
    FetchResult result;
    WithinBound([&] {
      auto client = HttpClient::Create();
      ASSERT_TRUE(client);
      result = client->Fetch(FetchRequest{"GET", url});
    });
    return result;
  }
};

TEST_F(ProxyTest, AForwardedRequestNamesTheWholeUrlAsWrittenAndTheAgentGiven) {
  market_.SetPage("shop7.shopwalk.test", "/a/../b%zz?q=1", PageWith("home"));
  market_.SetPage("shop8.shopwalk.test", "/", PageWith("other port"));
  SetProxy(Through(MarketAsProxy()));
  SetUserAgent("walker/2.0 (+https://walker.test)");

  const FetchResult page = FetchNow("http://shop7.shopwalk.test/a/../b%zz?q=1#part");
  EXPECT_EQ(page.outcome.status, 200);
  EXPECT_EQ(page.page.View(), "home");
  const FetchResult other = FetchNow("http://SHOP8.shopwalk.test:8080");
  EXPECT_EQ(other.page.View(), "other port");

  const auto requests = market_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].absoluteForm);
  EXPECT_EQ(requests[0].path, "/a/../b%zz?q=1");
  EXPECT_EQ(requests[0].Header("User-Agent"), "walker/2.0 (+https://walker.test)");
  EXPECT_EQ(requests[0].HeaderCount("Host"), 1u);
  EXPECT_TRUE(requests[1].absoluteForm);
  EXPECT_EQ(requests[1].path, "/");
}

TEST_F(ProxyTest, AnExplicitProxyTakesEveryHostAndStraightIgnoresTheEnvironment) {
  market_.SetPage("shop7.shopwalk.test", "/", PageWith("home"));
  {
    // The library's own reading of no_proxy must not take a host around the proxy given.
    const EnvironmentVariable noProxy("no_proxy", "*");
    SetProxy(Through(MarketAsProxy()));
    EXPECT_EQ(FetchNow("http://shop7.shopwalk.test/").outcome.status, 200);
    ASSERT_EQ(market_.RequestCount(), 1u);
    EXPECT_TRUE(market_.Requests()[0].absoluteForm);
  }
  {
    // Straight means straight, whatever http_proxy says: here to the redirect address.
    const EnvironmentVariable httpProxy("http_proxy", "http://127.0.0.1:1");
    SetProxy(ProxySetting{});
    SetConnectTo(market_.ConnectAddress());
    EXPECT_EQ(FetchNow("http://shop7.shopwalk.test/").outcome.status, 200);
    ASSERT_EQ(market_.RequestCount(), 2u);
    EXPECT_FALSE(market_.Requests()[1].absoluteForm);
  }
}

TEST_F(ProxyTest, AProxyThatIsDownOrRefusesIsAFailedConnectionWithoutAPage) {
  market_.SetPage("shop7.shopwalk.test", "/", PageWith("home"));
  SetProxy(Through("http://127.0.0.1:1"));
  FetchResult down = FetchNow("http://shop7.shopwalk.test/");
  EXPECT_FALSE(down.sent);
  EXPECT_EQ(down.outcome.error, TransportError::ConnectRefused);
  EXPECT_EQ(down.outcome.status, 0);

  // A proxy that wants credentials: its answer is no page of the marketplace's.
  test::Page credentials = PageWith("proxy login");
  credentials.status = 407;
  credentials.headers = {{"Proxy-Authenticate", "Basic realm=\"proxy\""}};
  market_.SetPage("shop9.shopwalk.test", "/", credentials);
  SetProxy(Through(MarketAsProxy()));
  FetchResult refused = FetchNow("http://shop9.shopwalk.test/");
  EXPECT_FALSE(refused.sent);
  EXPECT_EQ(refused.outcome.error, TransportError::ConnectRefused);
  EXPECT_EQ(refused.outcome.status, 0);
  EXPECT_EQ(refused.page.View(), "");

  // A tunnel the proxy will not open (the marketplace knows no CONNECT).
  FetchResult tunnel = FetchNow("https://shop7.shopwalk.test/");
  EXPECT_FALSE(tunnel.sent);
  EXPECT_EQ(tunnel.outcome.error, TransportError::ConnectRefused);
  EXPECT_EQ(tunnel.outcome.status, 0);

  // The marketplace's own answers through the proxy stay what they are.
  market_.SetPage("shop7.shopwalk.test", "/gone", [] {
    test::Page gone = PageWith("gone");
    gone.status = 404;
    return gone;
  }());
  EXPECT_EQ(FetchNow("http://shop7.shopwalk.test/gone").outcome.status, 404);
}

TEST_F(ProxyTest, ThroughTinyproxyEveryRequestCarriesItsViaAndCookiesStillWork) {
  test::TinyproxyServer proxy(market_.Port());
  ASSERT_EQ(proxy.Start(), "");
  test::Page home = PageWith("home");
  home.headers = {{"Set-Cookie", "sid=42; Path=/"}};
  market_.SetPage("shop7.shopwalk.test", "/", home);
  market_.SetPage("shop7.shopwalk.test", "/rate?x=1", PageWith("rating"));
  SetProxy(Through(proxy.Url()));

  WithinBound([&] {
    auto client = HttpClient::Create();
    ASSERT_TRUE(client);
    const FetchResult first = client->Fetch(FetchRequest{"GET", "http://shop7.shopwalk.test/"});
    EXPECT_EQ(first.page.View(), "home");
    const FetchResult second =
        client->Fetch(FetchRequest{"GET", "http://shop7.shopwalk.test/rate?x=1"});
    EXPECT_EQ(second.page.View(), "rating");
  });
  const auto requests = market_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const test::RecordedRequest& request : requests) {
    EXPECT_THAT(request.Header("Via"), HasSubstr(test::TinyproxyServer::ViaName));
    EXPECT_EQ(request.host, "shop7.shopwalk.test");
  }
  EXPECT_EQ(requests[1].path, "/rate?x=1");
  EXPECT_EQ(requests[1].cookie, "sid=42");

  // Stopped, the proxy refuses: a failed connection, as when the marketplace is down.
  proxy.Stop();
  const FetchResult down = FetchNow("http://shop7.shopwalk.test/");
  EXPECT_EQ(down.outcome.error, TransportError::ConnectRefused);
  EXPECT_EQ(market_.RequestCount(), 2u);
}

}  // namespace
}  // namespace shopwalk
