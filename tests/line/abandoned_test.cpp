// Requests that will never complete: with ReportAbandonedTransactions on, each is reported once,
// with its reason, on the main thread; every request then has exactly one outcome. Off (the
// default), they go without a word.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "connection_fixture.h"
#include "core_access.h"
#include "quillon/client.h"
#include "quillon/main_thread.h"

using namespace quillon;
using namespace quillon::test;

namespace {

// A client on a line whose other end never answers: the first request waits out its receive
// timeout on the line, the others wait in the queue behind it.
struct TSilentLine {
  std::unique_ptr<TPtyPair> Line = std::make_unique<TPtyPair>();
  std::unique_ptr<TModbusConnection> Conn = std::make_unique<TModbusConnection>(nullptr);
  std::unique_ptr<TModbusClient> Client = std::make_unique<TModbusClient>(nullptr);
  TModbusConnection Other{nullptr};
  std::map<uint32_t, std::string> Outcomes;  // by transaction id: "done" or the reason
  int Reports = 0;

  explicit TSilentLine(bool Report) {
    Conn->SetPortProperty(Line->SlavePath());
    Conn->SetReceiveTimeout(2000);
    Conn->SetMinimumSilentInterval(10);
    Client->SetConnection(Conn.get());
    Client->SetReportAbandonedTransactions(Report);
    Client->OnTransactionProcessed = [this](TObject&, const TTransactionInfo& Info, uint8_t, bool) {
      Record(Info.ID, "done");
    };
    Client->OnTransactionAbandoned = [this](TObject&, const TTransactionInfo& Info, uint8_t Command,
                                            TAbandonReason Reason) {
      EXPECT_TRUE(TMainThreadQueue::Instance().IsMainThread());
      EXPECT_EQ(Command, 0x03);
      EXPECT_EQ(Info.Reply, srNone);
      ++Reports;
      Record(Info.ID, Reason == arDiscarded ? "discarded" : Reason == arConnectionClosed ? "closed" : "line lost");
    };
    Conn->Open();
  }

  void Record(uint32_t Id, const std::string& What) {
    EXPECT_TRUE(Outcomes.emplace(Id, What).second) << "a second outcome for " << Id << ": " << What;
  }

  // Three requests, the first of them on the line.
  std::vector<uint32_t> QueueThree() {
    std::vector<uint32_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(Client->ReadHoldingRegisters(0, 1));
    EXPECT_EQ(Line->ReadMaster(8, std::chrono::milliseconds(2000)).size(), 8u) << "the first query never reached the line";
    return ids;
  }
};

struct TAbandonCase {
  const char* Name;
  std::function<void(TSilentLine&)> Act;
  // Expected outcome of the request on the line and of the two queued ones.
  std::string First, Queued;
};

void PrintTo(const TAbandonCase& C, std::ostream* Os) { *Os << C.Name; }

const TAbandonCase kCases[] = {
    {"DiscardAll", [](TSilentLine& L) { L.Conn->DiscardPendingTransactions(); }, "done", "discarded"},
    {"DiscardThisClient", [](TSilentLine& L) { TCoreAccess::DiscardPendingTransactions(*L.Conn, L.Client.get()); }, "done",
     "discarded"},
    // The one under way is answered on the line but meant for the old server.
    {"NewServerAddress", [](TSilentLine& L) { L.Client->SetServerAddress(7); }, "discarded", "discarded"},
    // The one under way belongs to a connection the client has left: it is not told of it.
    {"AnotherConnection", [](TSilentLine& L) { L.Client->SetConnection(&L.Other); }, "", "discarded"},
    {"Close", [](TSilentLine& L) { L.Conn->Close(); }, "closed", "closed"},
    {"CloseAndOpenAgain",
     [](TSilentLine& L) {
       L.Conn->Close();
       L.Conn->Open();
     },
     "closed", "closed"},
    {"DesignState", [](TSilentLine& L) { L.Conn->SetDesigning(true); }, "closed", "closed"},
    {"DestroyConnection", [](TSilentLine& L) { L.Conn.reset(); }, "closed", "closed"},
    {"LineLost", [](TSilentLine& L) { L.Line->CloseMaster(); }, "line lost", "line lost"},
};

class Abandoned : public ::testing::TestWithParam<TAbandonCase> {};

TEST_P(Abandoned, EveryRequestHasExactlyOneOutcome) {
  const TAbandonCase& c = GetParam();
  TSilentLine l(true);
  const std::vector<uint32_t> ids = l.QueueThree();
  c.Act(l);
  const size_t expected = c.First.empty() ? 2 : 3;
  ASSERT_TRUE(WaitFor([&] { return l.Outcomes.size() >= expected; }, 8000)) << l.Outcomes.size() << " outcomes";
  Settle(100);
  EXPECT_EQ(l.Outcomes.size(), expected);
  if (!c.First.empty()) {
    EXPECT_EQ(l.Outcomes[ids[0]], c.First);
  }
  EXPECT_EQ(l.Outcomes[ids[1]], c.Queued);
  EXPECT_EQ(l.Outcomes[ids[2]], c.Queued);
  l.Client.reset();
  l.Conn.reset();
}

INSTANTIATE_TEST_SUITE_P(Reasons, Abandoned, ::testing::ValuesIn(kCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(AbandonedOff, NothingIsReportedByDefault) {
  TSilentLine l(false);
  l.QueueThree();
  l.Conn->Close();
  Settle(200);
  EXPECT_EQ(l.Reports, 0);
  EXPECT_TRUE(l.Outcomes.empty());
}

TEST(AbandonedClient, ADestroyedClientHearsNothingAndMayGoFromItsOwnReport) {
  // Destroyed with requests queued: no report at all.
  {
    TSilentLine l(true);
    l.QueueThree();
    l.Client.reset();
    l.Conn->Close();
    Settle(200);
    EXPECT_EQ(l.Reports, 0);
  }
  // Destroyed from inside its first report: the rest never reach it.
  TSilentLine l(true);
  l.QueueThree();
  int reports = 0;
  l.Client->OnTransactionAbandoned = [&](TObject&, const TTransactionInfo&, uint8_t, TAbandonReason) {
    ++reports;
    l.Client.reset();
  };
  l.Conn->Close();
  ASSERT_TRUE(WaitFor([&] { return reports > 0; }));
  Settle(200);
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(l.Client, nullptr);
}

TEST(AbandonedProperty, IsStoredOnlyWhenOn) {
  TModbusClient client(nullptr);
  EXPECT_EQ(client.SaveToText().find("ReportAbandonedTransactions"), std::string::npos);
  client.SetReportAbandonedTransactions(true);
  const std::string text = client.SaveToText();
  EXPECT_NE(text.find("ReportAbandonedTransactions = True"), std::string::npos) << text;
  TModbusClient loaded(nullptr);
  loaded.LoadFromText(text);
  EXPECT_TRUE(loaded.GetReportAbandonedTransactions());
}

}  // namespace
