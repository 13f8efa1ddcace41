// The worker's session: nothing the worker uses changes under it. The design and loading states
// never coexist with an open port, the worker-thread events are taken as they were at opening,
// and a client or server may destroy itself from inside any of its own events.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "connection_fixture.h"
#include "quillon/client.h"
#include "quillon/exception_handler.h"
#include "quillon/messages.h"
#include "quillon/server.h"

using namespace std::chrono_literals;
using namespace quillon;
using namespace quillon::test;

namespace {

// One whole exchange with server 1: function 03 from address 0 for 2 registers, answered by a byte
// count of 4 and the values 0x000B and 0x0016. With the CRC they are 8 and 9 bytes long, and the
// tests pass kReadQuery.size() to ReadMaster to take exactly one query.
const Bytes kReadQuery = WithCRC(FromHex("01 03 00 00 00 02"));
const Bytes kReadReply = WithCRC(FromHex("01 03 04 00 0B 00 16"));

// A connection whose loading state a test can enter and leave by hand.
class TStatefulConnection : public TModbusConnection {
 public:
  TStatefulConnection() : TModbusConnection(nullptr) {}
  // The worker calls the virtual dispatchers until it has stopped: a derived connection stops
  // it before its own part is gone.
  ~TStatefulConnection() override { Close(); }
  void EnterLoading() { SetLoading(true); }
  void LeaveLoading() { Loaded(); }
};

// The two differ in what leaving them must do. After Loading the port is expected to be open again
// unless the case closed it; after Designing the connection stays as active or inactive as it was
// just before leaving.
enum class TState { Designing, Loading };

struct TStateCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits or
  // underscores. The test body also compares it with "Close", so renaming that entry changes what
  // is expected of it.
  const char* Name;
  // Done in the state; may raise (an inactive-only setter that is refused).
  std::function<void(TStatefulConnection&, const std::string& OtherPort)> Act;
};

// Every entry runs in both states, which makes 16 tests of these 8 entries.
const TStateCase kStateCases[] = {
    {"SetTransmissionMode", [](TStatefulConnection& C, const std::string&) { C.SetTransmissionMode(tmASCII); }},
    {"SetConnectionMode", [](TStatefulConnection& C, const std::string&) { C.SetConnectionMode(cmMonitor); }},
    {"SetFlowControl", [](TStatefulConnection& C, const std::string&) { C.SetFlowControl(fcRtsCts); }},
    {"SetPortProperty", [](TStatefulConnection& C, const std::string& Other) { C.SetPortProperty(Other); }},
    {"SetInputBufferSize", [](TStatefulConnection& C, const std::string&) { C.SetInputBufferSize(4096); }},
    {"Close", [](TStatefulConnection& C, const std::string&) { C.Close(); }},
    {"Open", [](TStatefulConnection& C, const std::string&) { C.Open(); }},
    {"CloseThenOpen",
     [](TStatefulConnection& C, const std::string&) {
       // The later Open overrides the Close: unlike the plain "Close" case, this one must end
       // active after Loading.
       C.Close();
       C.Open();
     }},
};

// GoogleTest finds this by argument-dependent lookup and prints the name of a failing case instead
// of the struct's raw bytes, so it has to stay in the namespace of the type.
void PrintTo(const TStateCase& C, std::ostream* Os) { *Os << C.Name; }

class StateOnAnOpenConnection : public ::testing::TestWithParam<std::tuple<TStateCase, TState>> {};

// Entering the state closes the port; whatever is done there touches no running worker (the
// sanitizer builds watch for that), and the connection works afterwards with what was set.
TEST_P(StateOnAnOpenConnection, ClosesThePortFirstAndWorksAfterwards) {
  const auto& [c, state] = GetParam();
  // The connection starts on the first pair; the second is there for the SetPortProperty case,
  // which moves the connection to it.
  TPtyPair line, other;
  TStatefulConnection conn;
  conn.SetPortProperty(line.SlavePath());
  conn.SetReceiveTimeout(300);
  conn.SetMinimumSilentInterval(10);
  TModbusClient client(nullptr);
  client.SetConnection(&conn);
  int closes = 0;
  conn.OnAfterClose = [&](TObject&) { ++closes; };
  conn.Open();

  if (state == TState::Designing)
    conn.SetDesigning(true);
  else
    conn.EnterLoading();
  // Checked before Act runs, so the count covers entering the state alone and not a Close made by
  // the case itself.
  EXPECT_EQ(closes, 1) << "entering the state closes the port";
  // The port is closed by now, so even the setters that are refused on an open connection must be
  // accepted.
  EXPECT_NO_THROW(c.Act(conn, other.SlavePath()));
  // Sampled after Act but before the state is left. With SetFlowControl in Loading it is true even
  // if the port is still closed at this moment, because leaving must reopen it; with Close in
  // Loading only GetActive() counts. The std::string is needed because comparing Name with a
  // literal directly would compare pointers.
  const bool wantActive = conn.GetActive() || (state == TState::Loading && std::string(c.Name) != "Close");
  if (state == TState::Designing)
    conn.SetDesigning(false);
  else
    conn.LeaveLoading();
  Settle(20);
  EXPECT_EQ(conn.GetActive(), wantActive);
  // A connection that ended closed, or that is now a monitor, cannot carry a client's request, so
  // those cases end with the check above.
  if (!conn.GetActive() || conn.GetConnectionMode() != cmClient) return;
  // The reopened connection speaks on the port and in the mode it now has.
  TPtyPair& peer = conn.GetPort() == other.SlavePath() ? other : line;
  std::vector<TTransactionInfo> done;
  client.OnTransactionProcessed = [&](TObject&, const TTransactionInfo& Info, uint8_t, bool) { done.push_back(Info); };
  client.ReadHoldingRegisters(0, 2);
  // The ASCII form is 17 characters: the colon, 12 hex digits for the 6 bytes, 2 for the LRC, then
  // CR and LF. The LRC is the two's complement of the byte sum, 01 + 03 + 02 = 06, hence FA.
  const Bytes query = peer.ReadMaster(conn.GetTransmissionMode() == tmASCII ? 17 : kReadQuery.size());
  if (conn.GetTransmissionMode() == tmASCII) {
    // In ASCII mode only the query is checked; no reply is written, and the test ends with the
    // transaction still unanswered.
    EXPECT_EQ(std::string(query.begin(), query.end()), ":010300000002FA\r\n");
  } else {
    EXPECT_EQ(query, kReadQuery);
    peer.WriteMaster(kReadReply);
    // Fatal on failure, since the next line indexes done[0].
    ASSERT_TRUE(WaitFor([&] { return !done.empty(); }));
    EXPECT_EQ(done[0].Reply, srNormalReply);
  }
}

INSTANTIATE_TEST_SUITE_P(States, StateOnAnOpenConnection,
                         ::testing::Combine(::testing::ValuesIn(kStateCases),
                                            ::testing::Values(TState::Designing, TState::Loading)),
                         [](const auto& Info) {
                           // Gives names such as Open_Loading; the state suffix keeps the two runs
                           // of one entry apart.
                           return std::string(std::get<0>(Info.param).Name) +
                                  (std::get<1>(Info.param) == TState::Designing ? "_Designing" : "_Loading");
                         });

// The first text changes only the mode, something SetTransmissionMode refuses on an open port, and
// yet port name and activity must come through. The second text shows that Active does change once
// it is mentioned.
TEST(Loading, ADescriptionKeepsWhatItDoesNotMentionActiveIncluded) {
  TPtyPair line;
  TModbusConnection conn(nullptr);
  conn.SetPortProperty(line.SlavePath());
  conn.SetReceiveTimeout(300);
  conn.Open();
  conn.LoadFromText("TransmissionMode = tmASCII\n");
  EXPECT_TRUE(conn.GetActive());
  EXPECT_EQ(conn.GetTransmissionMode(), tmASCII);
  EXPECT_EQ(conn.GetPort(), line.SlavePath());
  conn.LoadFromText("Active = False\n");
  EXPECT_FALSE(conn.GetActive());
}

TEST(InactiveOnly, SettersAreRefusedWhileThePortIsOpen) {
  TPtyPair line;
  TModbusConnection conn(nullptr);
  conn.SetPortProperty(line.SlavePath());
  conn.Open();
  // Caught by hand rather than with EXPECT_THROW because the message matters too: an EQuillonError
  // raised for another reason must fail the test.
  try {
    conn.SetTransmissionMode(tmASCII);
    ADD_FAILURE() << "accepted while open";
  } catch (const EQuillonError& E) {
    EXPECT_STREQ(E.what(), QuillonMessage(SConnectionMustNotBeActive));
  }
}

// Assigned while open, the worker-thread events change nothing until the next opening, and
// assigning them while frames flow races with nothing.
TEST(WorkerEvents, AssignedWhileOpenTheyTakeEffectAtTheNextOpening) {
  TPtyPair line;
  TModbusConnection conn(nullptr);
  conn.SetPortProperty(line.SlavePath());
  conn.SetReceiveTimeout(200);
  conn.SetMinimumSilentInterval(1);
  conn.SetEarlyFrameCompletion(true);
  TModbusClient client(nullptr);
  client.SetConnection(&conn);
  int done = 0;
  client.OnTransactionProcessed = [&](TObject&, const TTransactionInfo&, uint8_t, bool) { ++done; };
  // Atomic because the three handlers below would add to it on the worker's thread while the test
  // reads it here.
  std::atomic<int> calls{0};
  // Plays the server: a full query gets the fixed reply, anything else, such as a read that timed
  // out, gets none. The 20 ms limit lets the loop notice the stop request that the jthread's
  // destructor makes before joining.
  std::jthread peer([&](std::stop_token Stop) {
    while (!Stop.stop_requested())
      if (line.ReadMaster(kReadQuery.size(), 20ms) == kReadQuery) line.WriteMaster(kReadReply);
  });
  conn.Open();
  // The port stays open through all 50 rounds, so each assignment is made while the worker exists.
  // Waiting for done == i + 1 keeps a single transaction under way at a time.
  for (int i = 0; i < 50; ++i) {
    conn.OnBeforeFrameSendAsync = [&](TObject&) { ++calls; };
    conn.OnAfterFrameSendAsync = [&](TObject&) { ++calls; };
    conn.OnPreprocessIncomingFrame = [&](TObject&, uint8_t*, int32_t, int32_t&) { ++calls; };
    client.ReadHoldingRegisters(0, 2);
    ASSERT_TRUE(WaitFor([&] { return done == i + 1; }));
  }
  // No handler was set when the port was opened, so 50 full exchanges must not have called one.
  EXPECT_EQ(calls.load(), 0);
  conn.Close();
  conn.Open();
  client.ReadHoldingRegisters(0, 2);
  ASSERT_TRUE(WaitFor([&] { return done == 51; }));
  // The one exchange after reopening calls each handler once: before the send, after the send, and
  // for the single incoming reply. The 51 above is the 50 earlier transactions plus this one.
  EXPECT_EQ(calls.load(), 3);
}

// A client that destroys itself from one of its own events: no use after free, no further event.
struct TClientCase {
  const char* Name;
  const char* Reply;  // hex without CRC; empty: none (a timeout)
  // Puts a handler that calls Destroy on the client. Destroy is captured by value, so the handler
  // owns its copy, and it is called last, because the client that holds the handler is gone
  // afterwards.
  std::function<void(TModbusClient&, std::function<void()> Destroy)> Install;
};

const TClientCase kClientCases[] = {
    {"ResultEvent", "01 03 04 00 0B 00 16",
     [](TModbusClient& C, std::function<void()> Destroy) {
       C.OnHoldingRegistersRead = [Destroy](TObject&, const TTransactionInfo&, uint16_t, uint16_t,
                                            const TRegValues&) { Destroy(); };
     }},
    {"TransactionProcessed", "01 03 04 00 0B 00 16",
     [](TModbusClient& C, std::function<void()> Destroy) {
       C.OnTransactionProcessed = [Destroy](TObject&, const TTransactionInfo&, uint8_t, bool) { Destroy(); };
     }},
    {"ConsecutiveTimeoutLimitExceed", "",
     [](TModbusClient& C, std::function<void()> Destroy) {
       // The test sends a single request, so the limit has to be 0 for its one timeout to exceed
       // it.
       C.SetMaxConsecutiveTimeouts(0);
       C.OnConsecutiveTimeoutLimitExceed = [Destroy](TObject&) { Destroy(); };
     }},
    {"ResultEventOfATimeout", "",
     [](TModbusClient& C, std::function<void()> Destroy) {
       // A request that times out still raises its own result event, so the client can vanish
       // there as well, with no reply on the line.
       C.OnHoldingRegistersRead = [Destroy](TObject&, const TTransactionInfo&, uint16_t, uint16_t,
                                            const TRegValues&) { Destroy(); };
     }},
};

void PrintTo(const TClientCase& C, std::ostream* Os) { *Os << C.Name; }

class ClientDestroyedInItsEvent : public ::testing::TestWithParam<TClientCase> {};

TEST_P(ClientDestroyedInItsEvent, NothingFollows) {
  const TClientCase& c = GetParam();
  TPtyPair line;
  TModbusConnection conn(nullptr);
  conn.SetPortProperty(line.SlavePath());
  conn.SetReceiveTimeout(100);
  conn.SetMinimumSilentInterval(10);
  auto client = std::make_unique<TModbusClient>(nullptr);
  client->SetConnection(&conn);
  int destroyed = 0;
  // Counts before destroying, since the client's event holds a copy of this callable. A further
  // event would reset an already empty pointer, which does nothing, but would bring the count to 2
  // and fail the check below.
  c.Install(*client, [&] {
    ++destroyed;
    client.reset();
  });
  conn.Open();
  client->ReadHoldingRegisters(0, 2);
  EXPECT_EQ(line.ReadMaster(kReadQuery.size()), kReadQuery);
  if (*c.Reply) line.WriteMaster(WithCRC(FromHex(c.Reply)));
  ASSERT_TRUE(WaitFor([&] { return destroyed > 0; }));
  Settle(50);
  EXPECT_EQ(destroyed, 1);
  // The client must have taken itself off the connection while it was being destroyed, and the
  // port must stay open without it.
  EXPECT_EQ(conn.GetClientCount(), 0);
  EXPECT_TRUE(conn.GetActive());
}

INSTANTIATE_TEST_SUITE_P(Events, ClientDestroyedInItsEvent, ::testing::ValuesIn(kClientCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A server that destroys itself from one of its own item events: no reply built on a freed
// server, the connection goes on serving.
struct TServerCase {
  const char* Name;
  const char* Query;  // hex without CRC
  std::function<void(TModbusServer&, std::function<void()> Destroy)> Install;
};

// Grants permissions only and sets no value handlers. In the two write handlers the inner S is the
// status and hides the server parameter.
void AllowEverything(TModbusServer& S) {
  S.SetExtendedCommands(true);
  S.OnAcceptCommand = [](TObject&, uint8_t, bool& Accept) { Accept = true; };
  S.OnCanReadCoil = [](TObject&, uint16_t, bool& Allow) { Allow = true; };
  S.OnCanReadDiscreteInput = [](TObject&, uint16_t, bool& Allow) { Allow = true; };
  S.OnCanReadHoldingRegister = [](TObject&, uint16_t, bool& Allow) { Allow = true; };
  S.OnCanReadInputRegister = [](TObject&, uint16_t, bool& Allow) { Allow = true; };
  S.OnCanWriteCoil = [](TObject&, uint16_t, bool, TItemWriteStatus& S) { S = iwsAllowWrite; };
  S.OnCanWriteHoldingRegister = [](TObject&, uint16_t, uint16_t, TItemWriteStatus& S) { S = iwsAllowWrite; };
}

// Each handler sets its output before calling D, which frees the server. Several queries cover
// more than one item, so more item events would be due after the server is gone.
const TServerCase kServerCases[] = {
    {"AcceptCommand", "01 03 0000 0002",
     [](TModbusServer& S, std::function<void()> D) {
       S.OnAcceptCommand = [D](TObject&, uint8_t, bool& Accept) { Accept = true; D(); };
     }},
    {"CanReadHoldingRegister", "01 03 0000 0002",
     [](TModbusServer& S, std::function<void()> D) {
       S.OnCanReadHoldingRegister = [D](TObject&, uint16_t, bool& Allow) { Allow = true; D(); };
     }},
    {"GetHoldingRegisterValue", "01 03 0000 0002",
     [](TModbusServer& S, std::function<void()> D) {
       S.OnGetHoldingRegisterValue = [D](TObject&, uint16_t, uint16_t& V) { V = 1; D(); };
     }},
    {"GetCoilValue", "01 01 0000 0010",
     [](TModbusServer& S, std::function<void()> D) {
       // The query asks for 0x0010 = 16 coils, and the server is destroyed at the first, with 15
       // still to be read.
       S.OnGetCoilValue = [D](TObject&, uint16_t, bool& V) { V = true; D(); };
     }},
    {"GetInputRegisterValue", "01 04 0000 0002",
     [](TModbusServer& S, std::function<void()> D) {
       S.OnGetInputRegisterValue = [D](TObject&, uint16_t, uint16_t& V) { V = 1; D(); };
     }},
    {"CanWriteCoil", "01 05 0001 FF00",
     [](TModbusServer& S, std::function<void()> D) {
       S.OnCanWriteCoil = [D](TObject&, uint16_t, bool, TItemWriteStatus& W) { W = iwsAllowWrite; D(); };
     }},
    {"SetCoilValue", "01 05 0001 FF00",
     [](TModbusServer& S, std::function<void()> D) {
       S.OnSetCoilValue = [D](TObject&, uint16_t, bool) { D(); };
     }},
    {"SetHoldingRegisterValue", "01 10 0000 0002 04 0001 0002",
     [](TModbusServer& S, std::function<void()> D) {
       // Two registers are written, so the server goes after the first value is set and before the
       // second.
       S.OnSetHoldingRegisterValue = [D](TObject&, uint16_t, uint16_t) { D(); };
     }},
    {"CanWriteHoldingRegister", "01 06 0000 0007",
     [](TModbusServer& S, std::function<void()> D) {
       S.OnCanWriteHoldingRegister = [D](TObject&, uint16_t, uint16_t, TItemWriteStatus& W) { W = iwsAllowWrite; D(); };
     }},
    {"MaskWriteGet", "01 16 0000 00F2 0025",
     [](TModbusServer& S, std::function<void()> D) {
       // Function 0x16 reads the register, applies the AND and OR masks and writes the result
       // back; the server is destroyed between the read and the write.
       S.OnGetHoldingRegisterValue = [D](TObject&, uint16_t, uint16_t& V) { V = 1; D(); };
     }},
    {"GetExceptionStatus", "01 07",
     [](TModbusServer& S, std::function<void()> D) {
       S.OnGetExceptionStatus = [D](TObject&, uint8_t& Status) { Status = 1; D(); };
     }},
    {"CommandHandlerException", "01 03 0000 0002",
     [](TModbusServer& S, std::function<void()> D) {
       // Refusing the read is what leads to the exception event; this replaces the permissive
       // handler that AllowEverything set.
       S.OnCanReadHoldingRegister = [](TObject&, uint16_t, bool& Allow) { Allow = false; };
       S.OnCommandHandlerException = [D](TObject&, uint8_t, TServerException, uint8_t) { D(); };
     }},
};

void PrintTo(const TServerCase& C, std::ostream* Os) { *Os << C.Name; }

class ServerDestroyedInItsEvent : public ::testing::TestWithParam<TServerCase> {};

TEST_P(ServerDestroyedInItsEvent, NoReplyFromAFreedServerAndServingGoesOn) {
  const TServerCase& c = GetParam();
  TPtyPair line;
  TModbusConnection conn(nullptr);
  conn.SetConnectionMode(cmServer);
  conn.SetPortProperty(line.SlavePath());
  conn.SetMinimumSilentInterval(10);
  auto doomed = std::make_unique<TModbusServer>(nullptr);
  doomed->SetAddress(1);
  doomed->SetConnection(&conn);
  AllowEverything(*doomed);
  int destroyed = 0;
  // Must follow AllowEverything, which would otherwise overwrite the case's handler. Only the
  // first call destroys the server; later ones are merely counted, so the check for exactly 1
  // reveals them.
  c.Install(*doomed, [&] {
    if (destroyed++ == 0) doomed.reset();
  });
  TModbusServer survivor(nullptr);
  survivor.SetAddress(2);
  survivor.SetConnection(&conn);
  AllowEverything(survivor);
  conn.Open();

  line.WriteMaster(WithCRC(FromHex(c.Query)));
  ASSERT_TRUE(WaitFor([&] { return destroyed > 0; }));
  Settle(50);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(conn.GetServerCount(), 1);
  // Whatever went on the line for the freed server is no normal reply; the other server answers.
  line.ReadMaster(256, 100ms);
  Bytes reply;
  std::atomic<bool> got{false};
  // Reads on its own thread so that this one can stay in WaitFor while the server answers. The
  // plain reply is written before got is set and read only once got is seen true, which orders the
  // two accesses. Nine bytes are address, function, byte count, four data bytes and the CRC.
  std::jthread peer([&] {
    reply = line.ReadMaster(9);
    got = true;
  });
  line.WriteMaster(WithCRC(FromHex("02 03 0000 0002")));
  ASSERT_TRUE(WaitFor([&] { return got.load(); }));
  // The survivor has no handler that supplies values, so both registers read as 0.
  EXPECT_EQ(reply, WithCRC(FromHex("02 03 04 0000 0000")));
}

INSTANTIATE_TEST_SUITE_P(Events, ServerDestroyedInItsEvent, ::testing::ValuesIn(kServerCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
