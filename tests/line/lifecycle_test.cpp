// Closing, reopening and destroying a connection from inside each kind of its handlers, stale
// notifications across sessions, clients that go away with requests queued, and a connection
// left in or taken out of the design state, a device that vanishes under a connection, and the
// bounds on what a connection keeps queued.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "connection_fixture.h"
#include "quillon/client.h"
#include "quillon/exception_handler.h"
#include "quillon/main_thread.h"
#include "quillon/messages.h"
#include "quillon/server.h"

using namespace std::chrono_literals;
using namespace quillon;
using namespace quillon::test;

namespace {

const Bytes kReadQuery = WithCRC(FromHex("01 03 00 00 00 02"));
const Bytes kReadReply = WithCRC(FromHex("01 03 04 00 0B 00 16"));

enum class TAction { Close, Reopen, Destroy };

struct TLifecycleCase {
  const char* Name;
  TConnectionMode Mode;
  // Installs the handler that calls Act once, then makes it fire.
  std::function<void(struct TLifecycle&)> Fire;
};

// A connection on the heap, so that a handler can destroy it, with its line, a client and a
// server bound to it. Act() is the last thing a handler does: after a destroy, nothing of the
// handler's own closure may be touched.
struct TLifecycle {
  TPtyPair Line;
  TModbusClient Client{nullptr};
  TModbusServer Server{nullptr};
  std::unique_ptr<TModbusConnection> Conn = std::make_unique<TModbusConnection>(nullptr);
  TAction Action;
  int Fired = 0;

  explicit TLifecycle(TAction A, TConnectionMode Mode) : Action(A) {
    Conn->SetConnectionMode(Mode);
    Conn->SetPortProperty(Line.SlavePath());
    Conn->SetReceiveTimeout(300);
    Conn->SetMinimumSilentInterval(10);
    Client.SetConnection(Conn.get());
    Server.SetAddress(1);
    Server.SetConnection(Conn.get());
    Server.OnAcceptCommand = [](TObject&, uint8_t, bool& Accept) { Accept = true; };
    Server.OnCanReadHoldingRegister = [](TObject&, uint16_t, bool& Allow) { Allow = true; };
  }

  // True the first time only, so that a reopen does not act again.
  bool First() { return Fired == 0 && ++Fired == 1; }
  static void Act(TLifecycle& L) {
    switch (L.Action) {
      case TAction::Close: L.Conn->Close(); break;
      case TAction::Reopen:
        L.Conn->Close();
        L.Conn->Open();
        break;
      case TAction::Destroy: L.Conn.reset(); break;
    }
  }
  void PeerWrite(const Bytes& Data) { Line.WriteMaster(Data); }
};

const TLifecycleCase kCases[] = {
    {"ClientCompletion", cmClient,
     [](TLifecycle& L) {
       L.Client.OnTransactionProcessed = [&L](TObject&, const TTransactionInfo&, uint8_t, bool) {
         if (L.First()) TLifecycle::Act(L);
       };
       L.Conn->Open();
       L.Client.ReadHoldingRegisters(0, 2);
       L.Line.ReadMaster(kReadQuery.size());
       L.PeerWrite(kReadReply);
     }},
    {"ServerItemEvent", cmServer,
     [](TLifecycle& L) {
       L.Server.OnGetHoldingRegisterValue = [&L](TObject&, uint16_t, uint16_t& V) {
         V = 1;
         if (L.First()) TLifecycle::Act(L);
       };
       L.Conn->Open();
       L.PeerWrite(kReadQuery);
     }},
    {"AcceptCommand", cmServer,
     [](TLifecycle& L) {
       L.Server.OnAcceptCommand = [&L](TObject&, uint8_t, bool& Accept) {
         Accept = true;
         if (L.First()) TLifecycle::Act(L);
       };
       L.Conn->Open();
       L.PeerWrite(kReadQuery);
     }},
    {"ServerInvalidFrame", cmServer,
     [](TLifecycle& L) {
       L.Conn->OnInvalidFrameDiscard = [&L](TObject&) {
         if (L.First()) TLifecycle::Act(L);
       };
       L.Conn->Open();
       L.PeerWrite(FromHex("01 03 00 00 00 02 00 00"));
     }},
    {"MonitorInvalidFrame", cmMonitor,
     [](TLifecycle& L) {
       L.Conn->OnInvalidFrameDiscard = [&L](TObject&) {
         if (L.First()) TLifecycle::Act(L);
       };
       L.Conn->Open();
       L.PeerWrite(FromHex("01 03 00 00 00 02 00 00"));
     }},
    {"MonitorCapturedFrame", cmMonitor,
     [](TLifecycle& L) {
       L.Conn->OnInspectCapturedFrame = [&L](TObject&, uint8_t, uint8_t, const TFrameData&) {
         if (L.First()) TLifecycle::Act(L);
       };
       L.Conn->Open();
       L.PeerWrite(kReadQuery);
     }},
    {"PortSettingsRestored", cmServer,
     [](TLifecycle& L) {
       L.Conn->OnPortSettingsRestored = [&L](TObject&) {
         if (L.First()) TLifecycle::Act(L);
       };
       L.Conn->Open();
       L.Line.CookSlave();
     }},
    {"AfterOpen", cmClient,
     [](TLifecycle& L) {
       L.Conn->OnAfterOpen = [&L](TObject&) {
         if (L.First()) TLifecycle::Act(L);
       };
       L.Conn->Open();
     }},
    {"AfterClose", cmServer,
     [](TLifecycle& L) {
       L.Conn->OnAfterClose = [&L](TObject&) {
         if (L.First()) TLifecycle::Act(L);
       };
       L.Conn->Open();
       L.Conn->Close();
     }},
};

void PrintTo(const TLifecycleCase& C, std::ostream* Os) { *Os << C.Name; }

class HandlerActs : public ::testing::TestWithParam<std::tuple<TLifecycleCase, TAction>> {};

TEST_P(HandlerActs, WithoutCrashDeadlockOrStaleDelivery) {
  const auto& [c, action] = GetParam();
  TLifecycle L(action, c.Mode);
  c.Fire(L);
  ASSERT_TRUE(WaitFor([&] { return L.Fired > 0; })) << "the handler never ran";
  Settle(100);
  EXPECT_EQ(L.Fired, 1);
  switch (action) {
    case TAction::Destroy:
      EXPECT_EQ(L.Conn, nullptr);
      EXPECT_EQ(L.Client.GetConnection(), nullptr);
      break;
    case TAction::Close:
      // Closing from the close event is a no-op; everywhere else it closes.
      EXPECT_FALSE(L.Conn->GetActive());
      break;
    case TAction::Reopen: {
      // A reopened connection works, and the new session hears nothing of the old one.
      ASSERT_TRUE(L.Conn->GetActive());
      L.Line.ReadMaster(64, 100ms);  // whatever the old session left on the line
      if (c.Mode != cmClient) break;
      std::vector<TTransactionInfo> done;
      L.Client.OnTransactionProcessed = [&](TObject&, const TTransactionInfo& Info, uint8_t, bool) {
        done.push_back(Info);
      };
      L.Client.ReadHoldingRegisters(0, 2);
      EXPECT_EQ(L.Line.ReadMaster(kReadQuery.size()), kReadQuery);
      L.PeerWrite(kReadReply);
      ASSERT_TRUE(WaitFor([&] { return !done.empty(); }));
      Settle(50);
      EXPECT_EQ(done.size(), 1u);
      EXPECT_EQ(done[0].Reply, srNormalReply);
      break;
    }
  }
}

std::string ActionName(TAction A) {
  switch (A) {
    case TAction::Close: return "Close";
    case TAction::Reopen: return "Reopen";
    case TAction::Destroy: return "Destroy";
  }
  return "?";
}

INSTANTIATE_TEST_SUITE_P(Handlers, HandlerActs,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(TAction::Close, TAction::Reopen, TAction::Destroy)),
                         [](const auto& Info) {
                           return std::string(std::get<0>(Info.param).Name) + "_" + ActionName(std::get<1>(Info.param));
                         });

// A peer that answers every read of two registers at once.
class TAnsweringPeer {
 public:
  explicit TAnsweringPeer(TPtyPair& Line)
      : FThread([this, &Line](std::stop_token Stop) {
          while (!Stop.stop_requested()) {
            const Bytes got = Line.ReadMaster(kReadQuery.size(), 20ms);
            if (got == kReadQuery) Line.WriteMaster(kReadReply);
          }
        }) {}

 private:
  std::jthread FThread;
};

TEST(Sessions, NoCompletionCrossesIntoALaterSessionOver1000Cycles) {
  TPtyPair line;
  TModbusConnection conn(nullptr);
  conn.SetPortProperty(line.SlavePath());
  conn.SetReceiveTimeout(50);
  conn.SetMinimumSilentInterval(1);
  conn.SetEarlyFrameCompletion(true);
  conn.SetBaudRate(br115200);
  TModbusClient client(nullptr);
  client.SetConnection(&conn);
  intptr_t session = 0;
  int stale = 0, delivered = 0;
  client.OnTransactionProcessed = [&](TObject&, const TTransactionInfo& Info, uint8_t, bool) {
    ++delivered;
    if (reinterpret_cast<intptr_t>(Info.UserData) != session) ++stale;
  };
  const size_t descriptors = CountOpenDescriptors();
  {
    TAnsweringPeer peer(line);
    for (session = 1; session <= 1000; ++session) {
      conn.Open();
      client.ReadHoldingRegisters(0, 2, reinterpret_cast<void*>(session));
      client.ReadHoldingRegisters(0, 2, reinterpret_cast<void*>(session));
      // Sometimes a completion arrives within the session, sometimes the close overtakes it.
      Settle(session % 3 == 0 ? 2 : 0);
      conn.Close();
    }
    session = -1;
    Settle(100);
  }
  EXPECT_EQ(stale, 0);
  EXPECT_GT(delivered, 0);
  EXPECT_EQ(CountOpenDescriptors(), descriptors);
}

TEST(Clients, ADestroyedClientsQueuedRequestsNeverReachTheLine) {
  TPtyPair line;
  TModbusConnection conn(nullptr);
  conn.SetPortProperty(line.SlavePath());
  conn.SetReceiveTimeout(200);
  conn.Open();
  auto doomed = std::make_unique<TModbusClient>(nullptr);
  doomed->SetConnection(&conn);
  for (int i = 0; i < 20; ++i) doomed->ReadHoldingRegisters(0, 2);
  // The first is under way by now or soon; the other nineteen are still queued.
  doomed.reset();
  // A new client, perhaps at the freed one's address, gets none of the old completions.
  TModbusClient successor(nullptr);
  successor.SetConnection(&conn);
  int completions = 0;
  successor.OnTransactionProcessed = [&](TObject&, const TTransactionInfo&, uint8_t, bool) { ++completions; };
  const Bytes sent = line.ReadMaster(20 * kReadQuery.size(), 600ms);
  EXPECT_LE(sent.size(), kReadQuery.size()) << "queued requests of a destroyed client were sent";
  if (!sent.empty()) line.WriteMaster(kReadReply);
  Settle(300);
  EXPECT_EQ(completions, 0);
}

TEST(Clients, MovingAClientToAnotherConnectionDropsItsQueuedRequests) {
  TPtyPair lineA, lineB;
  TModbusConnection a(nullptr), b(nullptr);
  a.SetPortProperty(lineA.SlavePath());
  a.SetReceiveTimeout(200);
  b.SetPortProperty(lineB.SlavePath());
  a.Open();
  b.Open();
  TModbusClient client(nullptr);
  client.SetConnection(&a);
  for (int i = 0; i < 5; ++i) client.ReadHoldingRegisters(0, 2);
  client.SetConnection(&b);
  EXPECT_EQ(a.CountPendingTransactions(nullptr), 0);
  EXPECT_LE(lineA.ReadMaster(5 * kReadQuery.size(), 600ms).size(), kReadQuery.size());
}

// The worker of a closed session hits a real error: not closed again, but not lost either.
TEST(FatalErrors, AnErrorOfAnEarlierSessionReachesTheExceptionHandler) {
  std::vector<std::string> reported;
  const auto previous = SetApplicationExceptionHandler([&](std::exception_ptr E) {
    try {
      std::rethrow_exception(E);
    } catch (const std::exception& e) {
      reported.push_back(e.what());
    }
  });
  {
    TPtyPair line;
    TModbusConnection conn(nullptr);
    conn.SetConnectionMode(cmServer);
    conn.SetPortProperty(line.SlavePath());
    int fatal = 0;
    conn.OnFatalThreadException = [&](TObject&, const std::exception&) { ++fatal; };
    conn.Open();
    line.CloseMaster();  // the device vanishes: the worker's read fails
    // The failure is posted (the queue becomes readable); before it is delivered, the
    // application closes the connection.
    pollfd queued{TMainThreadQueue::Instance().GetHandle(), POLLIN, 0};
    ASSERT_EQ(poll(&queued, 1, 5000), 1);
    conn.Close();
    Settle(100);
    EXPECT_EQ(fatal, 0);
  }
  SetApplicationExceptionHandler(previous);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NE(reported[0].find("hung up"), std::string::npos) << reported[0];
}

TEST(DesignState, LeavingItOpensAConnectionThatWasActivatedMeanwhile) {
  TPtyPair line;
  TModbusConnection conn(nullptr);
  conn.SetPortProperty(line.SlavePath());
  conn.SetReceiveTimeout(300);
  conn.SetDesigning(true);
  conn.Open();  // designing: active, but no port
  int opened = 0;
  conn.OnAfterOpen = [&](TObject&) { ++opened; };
  conn.SetDesigning(false);
  EXPECT_TRUE(conn.GetActive());
  EXPECT_EQ(opened, 1);
  TModbusClient client(nullptr);
  client.SetConnection(&conn);
  client.ReadHoldingRegisters(0, 2);
  EXPECT_EQ(line.ReadMaster(kReadQuery.size()), kReadQuery);
}

}  // namespace

namespace {

// A USB adapter pulled out: the device hangs up under a running connection. One fatal event,
// a closed connection, no spinning; once a device is back at the path, opening works again.
TEST(VanishingDevice, OneFatalEventAClosedConnectionAndOpeningAgainWorks) {
  const auto dir = std::filesystem::temp_directory_path() / ("quillon-unplug-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto link = dir / "ttyUSB";
  auto first = std::make_unique<TPtyPair>();
  std::filesystem::create_symlink(first->SlavePath(), link);

  TModbusConnection conn(nullptr);
  conn.SetConnectionMode(cmServer);
  conn.SetPortProperty(link.string());
  conn.SetMinimumSilentInterval(10);
  TModbusServer server(nullptr);
  server.SetConnection(&conn);
  server.OnAcceptCommand = [](TObject&, uint8_t, bool& Accept) { Accept = true; };
  server.OnCanReadHoldingRegister = [](TObject&, uint16_t, bool& Allow) { Allow = true; };
  std::vector<std::string> fatal;
  conn.OnFatalThreadException = [&](TObject&, const std::exception& E) { fatal.push_back(E.what()); };
  conn.Open();

  first->CloseMaster();
  ASSERT_TRUE(WaitFor([&] { return !fatal.empty(); }));
  EXPECT_FALSE(conn.GetActive());
  Settle(200);
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_NE(fatal[0].find("hung up"), std::string::npos) << fatal[0];

  first.reset();
  TPtyPair second;
  std::filesystem::remove(link);
  std::filesystem::create_symlink(second.SlavePath(), link);
  conn.Open();
  second.WriteMaster(kReadQuery);
  Bytes reply;
  std::atomic<bool> got{false};
  std::jthread peer([&] {
    reply = second.ReadMaster(9);
    got = true;
  });
  ASSERT_TRUE(WaitFor([&] { return got.load(); }, 8000));
  EXPECT_EQ(reply, WithCRC(FromHex("01 03 04 00 00 00 00")));
  conn.Close();
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// A monitor flooded while the main thread runs nothing: what waits for the main thread stays
// bounded, and what had to be dropped is counted.
TEST(Bounds, AFloodedMonitorDropsWhatTheMainThreadCannotTakeAndCountsIt) {
  constexpr int kFrames = 6000;
  TPtyPair line;
  TModbusConnection conn(nullptr);
  conn.SetConnectionMode(cmMonitor);
  conn.SetPortProperty(line.SlavePath());
  conn.SetEarlyFrameCompletion(true);
  conn.SetReceiveTimeout(10000);  // no idle read, whose report would wait for the main thread
  int captured = 0;
  conn.OnInspectCapturedFrame = [&](TObject&, uint8_t, uint8_t, const TFrameData&) { ++captured; };
  conn.Open();
  Bytes flood;
  for (int i = 0; i < kFrames; ++i) flood.insert(flood.end(), kReadQuery.begin(), kReadQuery.end());
  std::jthread([&] { line.WriteMaster(flood); }).join();
  // The worker takes the line's last buffered bytes at once; nothing to wait on but the count.
  const uint64_t expectedDrops = kFrames - TModbusConnection::MaxPendingFrames;
  for (int i = 0; i < 1000 && conn.GetDroppedFrameCount() < expectedDrops; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(conn.GetDroppedFrameCount(), expectedDrops);
  ASSERT_TRUE(WaitFor([&] { return captured == TModbusConnection::MaxPendingFrames; }));
  Settle(50);
  EXPECT_EQ(captured, TModbusConnection::MaxPendingFrames);
  conn.Close();
  conn.Open();
  EXPECT_EQ(conn.GetDroppedFrameCount(), 0u) << "counted per opening";
}

TEST(Bounds, ARequestOverTheQueueLimitFailsAtTheCall) {
  TPtyPair line;
  TModbusConnection conn(nullptr);
  conn.SetPortProperty(line.SlavePath());
  conn.SetReceiveTimeout(10000);  // the first request waits for a reply that never comes
  conn.Open();
  TModbusClient client(nullptr);
  client.SetConnection(&conn);
  std::string error;
  int accepted = 0;
  try {
    for (; accepted < 2 * TModbusConnection::MaxQueuedTransactions; ++accepted) client.ReadHoldingRegisters(0, 2);
  } catch (const EQuillonError& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "Too many requests queued: 1024 are already waiting for the line");
  // The worker may take the first one onto the line at any moment, before or after the refusal.
  EXPECT_GE(conn.CountPendingTransactions(nullptr), TModbusConnection::MaxQueuedTransactions - 1);
  EXPECT_LE(conn.CountPendingTransactions(nullptr), TModbusConnection::MaxQueuedTransactions);
  EXPECT_LE(accepted, TModbusConnection::MaxQueuedTransactions + 1);
}

}  // namespace

namespace {

// A close event that throws while the connection is being destroyed: the worker and the port
// still go with the object, and nothing the worker posted runs after it.
TEST(Destruction, AThrowingCloseEventStillStopsTheWorkerFirst) {
  std::vector<std::string> reported;
  const auto previous = SetApplicationExceptionHandler([&](std::exception_ptr E) {
    try {
      std::rethrow_exception(E);
    } catch (const std::exception& e) {
      reported.push_back(e.what());
    }
  });
  TPtyPair line;
  TMainThreadQueue::Instance();  // its descriptors are the process's, made once
  const size_t descriptors = CountOpenDescriptors();
  {
    auto conn = std::make_unique<TModbusConnection>(nullptr);
    conn->SetConnectionMode(cmMonitor);
    conn->SetPortProperty(line.SlavePath());
    conn->SetEarlyFrameCompletion(true);
    conn->OnBeforeClose = [](TObject&) { throw std::runtime_error("refused"); };
    int captured = 0;
    conn->OnInspectCapturedFrame = [&](TObject&, uint8_t, uint8_t, const TFrameData&) { ++captured; };
    conn->Open();
    line.WriteMaster(kReadQuery + kReadQuery);
    ASSERT_TRUE(WaitFor([&] { return captured > 0; }));
    line.WriteMaster(kReadQuery);  // posted, perhaps, while the object goes
    conn.reset();
  }
  Settle(100);
  SetApplicationExceptionHandler(previous);
  EXPECT_EQ(reported, std::vector<std::string>{"refused"});
  EXPECT_EQ(CountOpenDescriptors(), descriptors);
}

}  // namespace
