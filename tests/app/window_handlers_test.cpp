// The window's own handlers against the in-memory window: loading and saving the walk's place,
// the closing question, and the export's dialog and messages.
#include "app/window_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "app/engine_handlers.h"
#include "net/http_client.h"
#include "net/web_access.h"

#include "collect/gbk.h"
#include "collect/text.h"
#include "tests/support/memory_ui.h"
#include "tests/support/scratch_directory.h"
#include "workers/locks.h"

namespace shopwalk::test {
namespace {

using test::FileContent;
using test::PutFile;
using test::ScratchDirectory;

class HandlersTest : public ::testing::Test {
 protected:
  // A fresh start of the program: a new window whose created event has run.
  std::string FieldAfterStart() {
    MemoryUi fresh;
    OnCollectorCreated(fresh, dir.path());
    return fresh.ShopIdText();
  }

  ScratchDirectory dir;
  std::string config = dir.File("config.ini");
  MemoryUi ui;
};

TEST_F(HandlersTest, FirstStartColoursTheGroupShowsTheDefaultAndCreatesNoFile) {
  ui.SetSettingsGroupColor(0);
  OnCollectorCreated(ui, dir.path());
  EXPECT_EQ(ui.SettingsGroupColor(), 0x0000FFu);
  EXPECT_EQ(ui.ShopIdText(), "109428412");
  EXPECT_TRUE(ui.Messages().empty());
  EXPECT_TRUE(ui.Notes().empty());
  EXPECT_EQ(dir.Listing(), "");
}

TEST_F(HandlersTest, AnEmptySavedPlaceFallsBackToTheDefault) {
  PutFile(config, "[Mivu]\r\nNow_ID=\r\n");
  EXPECT_EQ(FieldAfterStart(), "109428412");
  PutFile(config, "[Mivu]\r\nNow_ID=109500000\r\n");
  EXPECT_EQ(FieldAfterStart(), "109500000");
}

// A shop-ID field that accepts digits only.
class DigitsOnlyUi : public MemoryUi {
 public:
  void SetShopIdText(std::string_view text) override {
    std::string digits;
    for (char c : text) {
      if (c >= '0' && c <= '9') digits += c;
    }
    MemoryUi::SetShopIdText(digits);
  }
};

TEST_F(HandlersTest, TheFallbackLooksAtWhatTheFieldKept) {
  PutFile(config, "[Mivu]\r\nNow_ID=abc\r\n");
  DigitsOnlyUi digitsOnly;
  OnCollectorCreated(digitsOnly, dir.path());
  EXPECT_EQ(digitsOnly.ShopIdText(), "109428412");
}

// The window walks from any 32-bit number, negative ones too: only other texts get the note, which
// gives that range.
TEST_F(HandlersTest, ASavedPlaceThatIsNoNumberTheWindowWalksFromIsShownAndNamedInANote) {
  for (const std::string saved : {"-5", "-2147483648", "0", "2147483647"}) {
    PutFile(config, "[Mivu]\r\nNow_ID=" + saved + "\r\n");
    MemoryUi fresh;
    OnCollectorCreated(fresh, dir.path());
    EXPECT_EQ(fresh.ShopIdText(), saved);
    EXPECT_TRUE(fresh.Notes().empty()) << saved;
  }
  for (const std::string saved : {"abc", "99999999999", "-2147483649", "2147483648", "5x", "+5"}) {
    PutFile(config, "[Mivu]\r\nNow_ID=" + saved + "\r\n");
    MemoryUi fresh;
    OnCollectorCreated(fresh, dir.path());
    EXPECT_EQ(fresh.ShopIdText(), saved);
    ASSERT_EQ(fresh.Notes().size(), 1u) << saved;
    const std::string note = fresh.Notes()[0];
    EXPECT_NE(note.find("-2147483648 到 2147483647"), std::string::npos) << note;
    EXPECT_NE(note.find(saved), std::string::npos) << note;
  }
}

TEST_F(HandlersTest, TheTriesOfAShopComeFromTheSettingsFile) {
  PutFile(config, "[Mivu]\r\nNow_ID=5\r\nMax_Attempts=3\r\n");
  Collector collector(ui);
  OnCollectorCreated(ui, collector, dir.path());
  EXPECT_EQ(collector.Policy().maxAttempts, 3);
  EXPECT_TRUE(ui.Notes().empty());

  for (const std::string bad : {"0", "1001", "abc", "-2", "99999"}) {
    PutFile(config, "[Mivu]\r\nNow_ID=5\r\nMax_Attempts=" + bad + "\r\n");
    MemoryUi fresh;
    Collector fresher(fresh);
    OnCollectorCreated(fresh, fresher, dir.path());
    EXPECT_EQ(fresher.Policy().maxAttempts, 6) << bad;
    ASSERT_EQ(fresh.Notes().size(), 1u) << bad;
    EXPECT_NE(fresh.Notes()[0].find("Max_Attempts"), std::string::npos);
    EXPECT_NE(fresh.Notes()[0].find(bad), std::string::npos);
  }
  // Both notes at once.
  PutFile(config, "[Mivu]\r\nNow_ID=abc\r\nMax_Attempts=x\r\n");
  MemoryUi both;
  Collector bothCollector(both);
  OnCollectorCreated(both, bothCollector, dir.path());
  ASSERT_EQ(both.Notes().size(), 1u);
  EXPECT_NE(both.Notes()[0].find("abc"), std::string::npos);
  EXPECT_NE(both.Notes()[0].find("Max_Attempts"), std::string::npos);
}

TEST_F(HandlersTest, TheMarkersComeFromMarkersIniOrStayBuiltInWithANote) {
  PutFile(dir.File("markers.ini"), "Encoding=UTF-8\nMessenger_Left=店主：\n");
  Collector collector(ui);
  OnCollectorCreated(ui, collector, dir.path());
  EXPECT_EQ(collector.MarkersInUse().encoding, "UTF-8");
  EXPECT_EQ(collector.MarkersInUse().messengerLeft, "店主：");
  EXPECT_TRUE(ui.Notes().empty());

  PutFile(dir.File("markers.ini"), "Encoding=UTF-8\nMessenger_Left=店主：\nBogus=1\n");
  MemoryUi fresh;
  Collector fresher(fresh);
  OnCollectorCreated(fresh, fresher, dir.path());
  EXPECT_EQ(fresher.MarkersInUse().messengerLeft, GetMarkers().messengerLeft);
  EXPECT_EQ(fresher.MarkersInUse().encoding, "GBK");
  ASSERT_EQ(fresh.Notes().size(), 1u);
  EXPECT_NE(fresh.Notes()[0].find("markers.ini 第 3 行"), std::string::npos) << fresh.Notes()[0];
  EXPECT_NE(fresh.Notes()[0].find("Bogus"), std::string::npos) << fresh.Notes()[0];
}

TEST_F(HandlersTest, AsksWhetherToSave) {
  int answer = mb::PressedNo;
  ui.SetMessageAnswer([&answer](const MemoryUi::Message&) { return answer; });
  EXPECT_FALSE(AskToSaveProgress(ui));
  answer = mb::PressedYes;
  EXPECT_TRUE(AskToSaveProgress(ui));
  auto messages = ui.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].text, "是否保存当前进度？");
  EXPECT_EQ(messages[0].caption, "提示");
  EXPECT_EQ(messages[0].flags, 4);
}

TEST_F(HandlersTest, AFailedSaveShowsTheFileTheReasonAndThePlace) {
  // The program's directory is a regular file here, so nothing can be written below it.
  std::string notADirectory = dir.File("blocked");
  PutFile(notADirectory, "");
  EXPECT_FALSE(SaveProgressShowingFailure(ui, "109428999", notADirectory));
  auto messages = ui.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text,
            "进度保存失败：" + notADirectory +
                "/config.ini\r\nNot a directory\r\n未能保存的起始店铺ID：109428999");
  EXPECT_EQ(messages[0].flags, mb::Ok | mb::IconError);
  EXPECT_EQ(messages[0].caption, "提示");
}

TEST_F(HandlersTest, ClosingStopsTheRunAndSavesOnlyOnYes) {
  int answer = mb::PressedNo;
  ui.SetMessageAnswer([&answer](const MemoryUi::Message&) { return answer; });
  Collector collector(ui);
  ui.SetShopIdText("700");
  ui.SetThreadCountText("1");
  collector.OnStartClicked();
  const LockHandle lock = collector.Run().ResultLock.load();

  OnCollectorDestroyed(ui, collector, dir.path());
  EXPECT_FALSE(DeleteLock(lock));  // already deleted
  EXPECT_NE(collector.Run().WorkerPool.CurrentState(), ThreadPool::State::Running);
  EXPECT_EQ(dir.Listing(), "");  // No: nothing written
  ASSERT_EQ(ui.Messages().size(), 1u);
  EXPECT_EQ(ui.Messages()[0].text, "是否保存当前进度？");
}

TEST_F(HandlersTest, ClosingSavesThePlaceBeforeShopsTheRunDidNotFinish) {
  Collector collector(ui);
  collector.SetPace(std::chrono::milliseconds(5));
  // No pool: every shop the dispatcher hands out is refused, so none is collected.
  ui.SetShopIdText("500");
  ui.SetThreadCountText("-1");
  collector.OnStartClicked();
  for (int i = 0; i < 4000 && TextToInt(ui.ShopIdText()) < 505; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(TextToInt(ui.ShopIdText()), 505);

  OnCollectorDestroyed(ui, collector, dir.path());  // answered Yes
  EXPECT_EQ(FileContent(config), "[Mivu]\r\nNow_ID=500\r\n");

  // Without a run the field's text is saved as it stands, whatever its bytes.
  MemoryUi idle;
  Collector idleCollector(idle);
  idle.SetShopIdText(
      "12\xFF"
      "3");
  OnCollectorDestroyed(idle, idleCollector, dir.path());
  EXPECT_EQ(FileContent(config),
            "[Mivu]\r\nNow_ID=12\xFF"
            "3\r\n");
}

class ExportHandlerTest : public HandlersTest {
 protected:
  ExportHandlerTest() {
    ui.SetFileDialogAnswer([this](const std::string& directory, const std::string& proposed) {
      dialogDirectories.push_back(directory);
      proposals.push_back(proposed);
      return answer;
    });
  }

  void ExpectDoneNotice() {
    auto messages = ui.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "导出完成!");
    EXPECT_EQ(messages[0].flags, 0);
    EXPECT_EQ(messages[0].caption, "信息：");
  }

  std::string answer = dir.File("shops.txt");
  std::vector<std::string> dialogDirectories, proposals;
};

TEST_F(ExportHandlerTest, AFreshWindowExportsMessengerNamesAndSaysDone) {
  ui.PutRow({"1", "a", "5", "m1", "2010-01-01", "x"});
  ui.PutRow({"2", "b", "0", "m2", "2011-02-02", "y"});
  OnExportClicked(ui, dir.path());
  EXPECT_EQ(dialogDirectories, std::vector<std::string>{dir.path()});
  EXPECT_EQ(FileContent(answer), "m1\r\nm2\r\n");
  ExpectDoneNotice();
}

TEST_F(ExportHandlerTest, TheCheckBoxAndTheNameChooseTheLayout) {
  ui.PutRow({"1", "a", "5", "m1", "d", "x"});
  ui.SetMessengerOnly(false);
  OnExportClicked(ui, dir.path());
  EXPECT_EQ(FileContent(answer), "1--a--5--m1--d--x\r\n");
  ui.SetMessengerOnly(true);
  answer = dir.File("shops.csv");
  OnExportClicked(ui, dir.path());
  EXPECT_EQ(FileContent(answer),
            Utf8ToGbk("序号,店铺名称,卖家信誉,Quibo名,创店时间,店铺地址\r\n") + "1,a,5,m1,d,x\r\n");
}

TEST_F(ExportHandlerTest, NoRowsLeavesTheFileAloneButStillSaysDone) {
  OnExportClicked(ui, dir.path());
  EXPECT_EQ(dir.Listing(), "");
  ExpectDoneNotice();
}

TEST_F(ExportHandlerTest, ACancelledDialogDoesNothing) {
  ui.PutRow({"1", "a", "0", "m1", "", ""});
  answer = "";
  OnExportClicked(ui, dir.path());
  EXPECT_TRUE(ui.Messages().empty());
  EXPECT_EQ(dir.Listing(), "");
}

TEST_F(ExportHandlerTest, TheSecondDialogProposesTheFirstFile) {
  ui.PutRow({"1", "a", "0", "m1", "", ""});
  OnExportClicked(ui, dir.path());
  answer = dir.File("second.txt");
  OnExportClicked(ui, dir.path());
  EXPECT_EQ(proposals, (std::vector<std::string>{"", dir.File("shops.txt")}));
  EXPECT_EQ(dialogDirectories, (std::vector<std::string>{dir.path(), dir.path()}));
  EXPECT_EQ(FileContent(answer), "m1\r\n");
}

// A name typed without one of the export's endings takes the file type selected in the dialog:
// its ending is added and its form written. A name with an ending of its own keeps it.
TEST_F(ExportHandlerTest, ANameWithoutAnEndingTakesTheSelectedFileType) {
  ui.PutRow({"1", "=HYPERLINK(\"http://x\",\"c\")", "5", "m1", "d", "x"});
  ui.SetMessengerOnly(false);
  answer = dir.File("shops");
  ui.SetChosenFileEnding(".xlsx");
  OnExportClicked(ui, dir.path());
  EXPECT_EQ(FileContent(dir.File("shops.xlsx")).value_or("").substr(0, 2), "PK");
  ui.SetChosenFileEnding(".csv");
  OnExportClicked(ui, dir.path());
  // The window's CSV, too, makes a formula look-alike text.
  EXPECT_EQ(FileContent(dir.File("shops.csv")),
            Utf8ToGbk("序号,店铺名称,卖家信誉,Quibo名,创店时间,店铺地址\r\n") +
                "1,\"'=HYPERLINK(\"\"http://x\"\",\"\"c\"\")\",5,m1,d,x\r\n");
  answer = dir.File("shops.data");
  ui.SetChosenFileEnding(".jsonl");
  OnExportClicked(ui, dir.path());
  EXPECT_EQ(FileContent(dir.File("shops.data.jsonl")).value_or("").substr(0, 10), "{\"index\":1");
  answer = dir.File("named.TXT");
  ui.SetChosenFileEnding(".xlsx");
  OnExportClicked(ui, dir.path());
  EXPECT_EQ(FileContent(answer), "1--=HYPERLINK(\"http://x\",\"c\")--5--m1--d--x\r\n");
  EXPECT_EQ(dir.Listing(), "named.TXT\nshops.csv\nshops.data.jsonl\nshops.xlsx\n");
  EXPECT_EQ(ui.Messages().size(), 4u);
}

// The dialog asked about replacing the name as typed: a file that has the name with the ending
// added is replaced only when the user says so.
TEST_F(ExportHandlerTest, AFileWithTheAddedEndingIsReplacedOnlyOnYes) {
  const std::string existing = dir.File("shops.csv");
  PutFile(existing, "keep me");
  ui.PutRow({"1", "a", "5", "m1", "d", "x"});
  answer = dir.File("shops");
  ui.SetChosenFileEnding(".csv");
  int reply = mb::PressedNo;
  ui.SetMessageAnswer([&reply](const MemoryUi::Message&) { return reply; });
  OnExportClicked(ui, dir.path());
  EXPECT_EQ(FileContent(existing), "keep me");
  auto messages = ui.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, existing + " 已存在。\r\n要替换它吗？");
  EXPECT_EQ(messages[0].flags, mb::YesNo | mb::IconWarning);

  reply = mb::PressedYes;
  OnExportClicked(ui, dir.path());
  EXPECT_EQ(FileContent(existing),
            Utf8ToGbk("序号,店铺名称,卖家信誉,Quibo名,创店时间,店铺地址\r\n") + "1,a,5,m1,d,x\r\n");
  messages = ui.Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2].text, "导出完成!");
  EXPECT_EQ(dir.Listing(), "shops.csv\n");
}

TEST_F(ExportHandlerTest, AFailedWriteIsReportedInsteadOfDone) {
  std::string blocker = dir.File("blocker");
  PutFile(blocker, "");
  answer = blocker + "/shops.txt";
  ui.PutRow({"1", "a", "0", "m1", "", ""});
  OnExportClicked(ui, dir.path());
  auto messages = ui.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "导出失败：" + answer + "\r\nNot a directory");
  EXPECT_EQ(messages[0].flags, mb::Ok | mb::IconError);
  EXPECT_EQ(FileContent(blocker), "");
}

// A web client used from a thread other than its creator's ends the program after an error box.
TEST(FatalErrorTest, IsShownInTheWindowBeforeTheProgramEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        MemoryUi ui;
        ui.SetMessageAnswer([](const MemoryUi::Message& message) {
          std::fprintf(stderr, "[%s|%d]%s", message.caption.c_str(), message.flags,
                       message.text.c_str());
          return mb::PressedOk;
        });
        ReportFatalErrorsIn(ui);
        auto client = HttpClient::Create();
        std::thread other([&] { client->Open("GET", "http://a.shopwalk.test/"); });
        other.join();
      },
      ::testing::ExitedWithCode(255),
      ::testing::HasSubstr("[错误|16]运行时出错!\r\n\r\n错误信息：WEB客户不能跨线程使用。\r\n"));
}

// A connection redirect that is no HOST:PORT stops the program with an error box naming it
// (control bytes shown); an address or none opens the window as usual.
TEST(ConnectToTest, OnlyAnAddressLetsTheWindowOpen) {
  for (const std::string good : {"", "127.0.0.1:8080", "[::1]:80"}) {
    MemoryUi ui;
    EXPECT_FALSE(RefuseBadConnectTo(ui, good)) << good;
    EXPECT_TRUE(ui.Messages().empty()) << good;
  }
  MemoryUi ui;
  EXPECT_TRUE(RefuseBadConnectTo(ui, "127.0.0.1:99999\x1b[2J"));
  const auto messages = ui.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].flags, mb::Ok | mb::IconError);
  EXPECT_EQ(messages[0].caption, "错误");
  EXPECT_NE(messages[0].text.find("SHOPWALK_CONNECT_TO"), std::string::npos);
  EXPECT_NE(messages[0].text.find("127.0.0.1:99999\\x1B[2J"), std::string::npos)
      << messages[0].text;
}

TEST(WebSettingsTest, ConfigProxyAndAgentAreTakenOrEndTheProgramWithTheReason) {
  ScratchDirectory dir;
  PutFile(dir.File("config.ini"),
          "[Mivu]\r\nProxy=http://127.0.0.1:3128\r\nUser_Agent=walker/4.0\r\n");
  MemoryUi ui;
  const std::optional<std::string> taken = TakeWebSettings(dir.path());
  EXPECT_FALSE(taken) << *taken;
  EXPECT_FALSE(RefuseBadWebSettings(ui, taken));
  EXPECT_TRUE(ui.Messages().empty());
  const ProxySetting inForce = Proxy();
  const ProxyUrl* proxy = inForce.For("http", "shop7.shopwalk.test");
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->port, 3128);
  EXPECT_EQ(UserAgent(), "walker/4.0");
  SetProxy(ProxySetting{});
  SetUserAgent(DefaultUserAgent);

  for (const std::string& config :
       {std::string("[Mivu]\r\nProxy=http://walker:s3cret@proxy.test:3128/path\r\n"),
        std::string("[Mivu]\r\nProxy=gopher://proxy.test:70\r\n"),
        std::string("[Mivu]\r\nUser_Agent=walker\x1b[2J\r\n")}) {
    PutFile(dir.File("config.ini"), config);
    MemoryUi refused;
    EXPECT_TRUE(RefuseBadWebSettings(refused, TakeWebSettings(dir.path()))) << config;
    const auto messages = refused.Messages();
    ASSERT_EQ(messages.size(), 1u) << config;
    EXPECT_EQ(messages[0].flags, mb::Ok | mb::IconError);
    EXPECT_EQ(messages[0].caption, "错误");
    EXPECT_NE(messages[0].text.find("config.ini's "), std::string::npos) << messages[0].text;
    EXPECT_EQ(messages[0].text.find("s3cret"), std::string::npos) << messages[0].text;
    EXPECT_EQ(messages[0].text.find('\x1b'), std::string::npos) << messages[0].text;
    EXPECT_EQ(Proxy().source, ProxySetting::Source::Direct) << config;
  }
}

}  // namespace
}  // namespace shopwalk::test
