#include <gtest/gtest.h>

#include <stdexcept>

#include "core_access.h"
#include "quillon/client.h"
#include "quillon/connection.h"
#include "quillon/exception_handler.h"
#include "quillon/messages.h"
#include "quillon/server.h"
#include "serial_device.h"

using namespace quillon;

namespace {

// Catches std::exception rather than the library's own type, so failures of any standard kind can
// be compared by their text.
template <typename F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace

TEST(ConnectionSettings, Defaults) {
  TModbusConnection c(nullptr);
  EXPECT_FALSE(c.GetActive());
  EXPECT_EQ(c.GetPort(), "COM1");
  EXPECT_EQ(c.GetBaudRate(), br19200);
  EXPECT_EQ(c.GetCustomBaudRate(), 19200u);
  EXPECT_EQ(c.GetParity(), psEven);
  EXPECT_EQ(c.GetDataBits(), db8);
  EXPECT_EQ(c.GetStopBits(), sb1);
  EXPECT_EQ(c.GetTransmissionMode(), tmRTU);
  EXPECT_EQ(c.GetConnectionMode(), cmClient);
  EXPECT_EQ(c.GetFlowControl(), fcNone);
  EXPECT_TRUE(c.GetDTREnabled());
  EXPECT_TRUE(c.GetRTSEnabled());
  EXPECT_FALSE(c.GetEchoQueryBeforeReply());
  EXPECT_FALSE(c.GetEarlyFrameCompletion());
  EXPECT_FALSE(c.GetHookExistingPort());
  EXPECT_EQ(c.GetInputBufferSize(), 1024);
  EXPECT_EQ(c.GetOutputBufferSize(), 1024);
  EXPECT_EQ(c.GetMaxRetries(), 1u);
  EXPECT_EQ(c.GetSilentInterval(), 4u);
  EXPECT_EQ(c.GetMinimumSilentInterval(), 50u);
  EXPECT_EQ(c.GetRealSilentInterval(), 50u);
  EXPECT_EQ(c.GetReceiveTimeout(), 1000u);
  EXPECT_EQ(c.GetSendTimeout(), 1000u);
  EXPECT_EQ(c.GetTurnaroundDelay(), 100u);
  EXPECT_EQ(c.GetRefetchDelay(), 0u);
  EXPECT_EQ(c.GetRTSHoldDelay(), 0u);
  EXPECT_EQ(c.GetRS485Mode(), rmOff);
  EXPECT_EQ(c.GetRS485DelayBeforeSend(), 0u);
  EXPECT_EQ(c.GetRS485Accepted(), TRS485Settings{});
  EXPECT_EQ(c.GetThreadPriority(), tpNormal);
  EXPECT_EQ(c.SaveToText(), "");
}

TEST(ConnectionSettings, CustomBaudRateSelectsCustom) {
  TModbusConnection c(nullptr);
  c.SetCustomBaudRate(19200);  // same value: nothing happens
  EXPECT_EQ(c.GetBaudRate(), br19200);
  // A value that differs from the stored one also switches the baud rate to brCustom; the 19200
  // above matched the default and left br19200 selected.
  c.SetCustomBaudRate(250000);
  EXPECT_EQ(c.GetBaudRate(), brCustom);
}

TEST(ConnectionSettings, MaxRetriesRejectsZero) {
  TModbusConnection c(nullptr);
  // The refused zero must leave the old value in place, while the largest 32-bit value is still
  // accepted.
  EXPECT_EQ(ErrorOf([&] { c.SetMaxRetries(0); }), "Value must be between 1 and 4294967295");
  EXPECT_EQ(c.GetMaxRetries(), 1u);
  c.SetMaxRetries(4294967295u);
  EXPECT_EQ(c.GetMaxRetries(), 4294967295u);
}

TEST(ConnectionSettings, RealSilentInterval) {
  struct Row {
    TTransmissionMode tm;
    TBaudRate rate;
    uint32_t custom;
    TDataBits bits;
    TParityScheme parity;
    TStopBits stop;
    uint32_t silent, minimum, expected;
  };
  // In RTU the interval is silent * bits * 1000 / rate, rounded up and then raised to the minimum.
  // Bits are one start bit, the data bits, a parity bit if used, and the stop bits. Row three: 1 +
  // 7 + 0 + 1 = 9 bits, 4 * 9 * 1000 / 110 = 327.3, so 328. Row four: 35 * 10 * 1000 / 9600 =
  // 36.5, so 37. Row five comes to 0.19 ms and still gives 1.
  const Row rows[] = {
      {tmRTU, br19200, 0, db8, psEven, sb1, 4, 50, 50},    // 2.29 ms, raised to the minimum
      {tmRTU, br19200, 0, db8, psEven, sb1, 4, 0, 3},      // rounded up
      {tmRTU, br110, 0, db7, psNone, sb1, 4, 50, 328},     // 327.3
      {tmRTU, br9600, 0, db8, psNone, sb1, 35, 0, 37},
      {tmRTU, brCustom, 250000, db8, psEven, sb2, 4, 0, 1},
      {tmASCII, br110, 0, db7, psNone, sb1, 1000, 50, 1000},  // milliseconds as they stand
      {tmASCII, br19200, 0, db8, psEven, sb1, 4, 50, 50},
  };
  for (const auto& r : rows) {
    TModbusConnection c(nullptr);
    c.SetTransmissionMode(r.tm);
    // Setting the custom rate selects brCustom by itself, so SetBaudRate is needed only for the
    // standard rates.
    if (r.rate == brCustom) c.SetCustomBaudRate(r.custom);
    else c.SetBaudRate(r.rate);
    c.SetDataBits(r.bits);
    c.SetParity(r.parity);
    c.SetStopBits(r.stop);
    c.SetMinimumSilentInterval(r.minimum);
    c.SetSilentInterval(r.silent);
    EXPECT_EQ(c.GetRealSilentInterval(), r.expected) << "silent " << r.silent << " rate " << r.rate;
  }
}

TEST(ConnectionSettings, SilentIntervalOverflowKeepsTheOldRealValue) {
  TModbusConnection c(nullptr);
  // With no minimum, the real interval is the computed one: 4 * 12 * 1000 / 19200 = 2.5, rounded
  // up to 3.
  c.SetMinimumSilentInterval(0);
  c.SetDataBits(db8);
  c.SetParity(psEven);
  c.SetStopBits(sb2);  // 12 bits a character
  const uint32_t before = c.GetRealSilentInterval();
  // 400000 * 12 * 1000 is 4.8 billion, more than 32 bits hold. The setting is stored before the
  // calculation throws, so the two getters disagree afterwards: the new setting, but the old
  // derived value.
  EXPECT_THROW(c.SetSilentInterval(400000), std::overflow_error);
  EXPECT_EQ(c.GetSilentInterval(), 400000u);
  EXPECT_EQ(c.GetRealSilentInterval(), before);
}

TEST(ConnectionSettings, UniqueIdentifiers) {
  TModbusConnection c(nullptr);
  EXPECT_EQ(TCoreAccess::GetNextUniqueID(c), 0u);
  EXPECT_EQ(TCoreAccess::GetNextUniqueID(c), 1u);
}

TEST(ConnectionSettings, InactiveOperations) {
  TModbusConnection c(nullptr);
  EXPECT_EQ(c.CountPendingTransactions(nullptr), 0);
  EXPECT_NO_THROW(c.DiscardPendingTransactions());
  const std::string mustBeActive = "Connection MUST be active for the requested action to be performed";
  EXPECT_EQ(ErrorOf([&] { c.ChangeDTR(true); }), mustBeActive);
  EXPECT_EQ(ErrorOf([&] { c.ChangeRTS(true); }), mustBeActive);
  EXPECT_EQ(ErrorOf([&] { TCoreAccess::EnqueueTransaction(c, std::make_unique<TModbusTransaction>(256), nullptr); }),
            mustBeActive);
  EXPECT_EQ(ErrorOf([&] { c.WriteSingleCoil(1, true, nullptr); }), mustBeActive);
  EXPECT_THROW(c.GetClients(0), std::out_of_range);
}

TEST(ConnectionSettings, OpeningAMissingPortFailsCleanly) {
  // A name that no system gives a device (not the default COM1, which is a real port on
  // Windows): opening fails, nothing else happens.
  TModbusConnection c(nullptr);
  c.SetPortProperty("QuillonNoSuchPort");
  int afterOpen = 0;
  c.OnAfterOpen = [&](TObject&) { ++afterOpen; };
  const std::string error = ErrorOf([&] { c.Open(); });
  // Searching from the end with position 0 matches only at the start, which makes this a prefix
  // test. The text after the prefix comes from the system and differs between platforms.
  EXPECT_EQ(error.rfind("Could not open serial port: " + detail::DevicePath("QuillonNoSuchPort") + ": ", 0), 0u)
      << error;
  EXPECT_FALSE(c.GetActive());
  // The event belongs to a successful open and must not fire after a failed one.
  EXPECT_EQ(afterOpen, 0);
}

TEST(ConnectionSettings, DesignStateOpensNoPort) {
  TModbusConnection c(nullptr);
  // In the design state Open only sets the flag, so the test needs no device behind the default
  // port name.
  c.SetDesigning(true);
  c.Open();
  EXPECT_TRUE(c.GetActive());
  EXPECT_NO_THROW(c.SetPortProperty("elsewhere"));  // not "active" while designing
  c.Close();
  EXPECT_FALSE(c.GetActive());
}

TEST(ConnectionSettings, Registries) {
  TModbusConnection c(nullptr);
  TModbusClient a(nullptr), b(nullptr);
  TCoreAccess::RegisterClient(c, &a);
  TCoreAccess::RegisterClient(c, &a);
  TCoreAccess::RegisterClient(c, nullptr);
  TCoreAccess::RegisterClient(c, &b);
  EXPECT_EQ(c.GetClientCount(), 2);
  EXPECT_EQ(c.GetClients(1), &b);
  TCoreAccess::UnregisterClient(c, &a);
  TCoreAccess::UnregisterClient(c, &a);
  TCoreAccess::UnregisterClient(c, nullptr);
  EXPECT_EQ(c.GetClientCount(), 1);
  TModbusServer s(nullptr);
  TCoreAccess::RegisterServer(c, &s);
  TCoreAccess::RegisterServer(c, &s);
  EXPECT_EQ(c.GetServerCount(), 1);
}

TEST(ConnectionSettings, StoredDescriptionRoundTrip) {
  TModbusConnection c(nullptr);
  c.SetName("Line1");
  c.SetPortProperty("ttyUSB3");
  c.SetCustomBaudRate(250000);
  c.SetParity(psNone);
  c.SetMaxRetries(3);
  c.SetTransmissionMode(tmASCII);
  c.SetEchoQueryBeforeReply(true);
  c.SetEarlyFrameCompletion(true);
  c.SetRS485Mode(rmRtsAfterSend);
  c.SetRS485DelayBeforeSend(3);
  const std::string text = c.SaveToText();
  EXPECT_NE(text.find("RS485Mode = rmRtsAfterSend"), std::string::npos);
  EXPECT_NE(text.find("Port = ttyUSB3"), std::string::npos);
  EXPECT_EQ(text.find("DataBits"), std::string::npos);  // defaults are omitted

  TModbusConnection d(nullptr);
  d.LoadFromText(text);
  EXPECT_EQ(d.GetName(), "Line1");
  EXPECT_EQ(d.GetPort(), "ttyUSB3");
  EXPECT_EQ(d.GetBaudRate(), brCustom);
  EXPECT_EQ(d.GetCustomBaudRate(), 250000u);
  EXPECT_EQ(d.GetParity(), psNone);
  EXPECT_EQ(d.GetMaxRetries(), 3u);
  EXPECT_EQ(d.GetTransmissionMode(), tmASCII);
  EXPECT_TRUE(d.GetEchoQueryBeforeReply());
  EXPECT_TRUE(d.GetEarlyFrameCompletion());
  EXPECT_EQ(d.GetRS485Mode(), rmRtsAfterSend);
  EXPECT_EQ(d.GetRS485DelayBeforeSend(), 3u);
  EXPECT_EQ(d.SaveToText(), text);

  // A custom rate that is not selected survives too.
  TModbusConnection e(nullptr);
  e.SetCustomBaudRate(250000);
  e.SetBaudRate(br9600);
  TModbusConnection f(nullptr);
  f.LoadFromText(e.SaveToText());
  EXPECT_EQ(f.GetBaudRate(), br9600);
  EXPECT_EQ(f.GetCustomBaudRate(), 250000u);

  EXPECT_THROW(f.LoadFromText("Parity = psSometimes"), std::invalid_argument);
  EXPECT_THROW(f.LoadFromText("Colour = blue"), std::invalid_argument);
  EXPECT_FALSE(f.IsLoading());
}

TEST(ConnectionSettings, ActiveFromAStoredDescriptionWaitsForLoadingAndReportsFailure) {
  std::string reported;
  // Failures of an open started by loading go to this handler instead of the caller, so the test
  // captures the text here. The former handler is kept for restoring.
  auto previous = SetApplicationExceptionHandler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      reported = x.what();
    }
  });
  TModbusConnection c(nullptr);
  int beforeOpen = 0;
  c.OnBeforeOpen = [&](TObject&) {
    // The open has to wait until loading is over; otherwise it would run at the first line of the
    // text, before the port is known.
    EXPECT_FALSE(c.IsLoading());
    ++beforeOpen;
  };
  // Active comes first in the text; the port is set after it, and still the open uses it.
  EXPECT_NO_THROW(c.LoadFromText("Active = True\nPort = /nonexistent/tty\n"));
  // Put back before the checks, because the lambda refers to the local string and must not outlive
  // this test.
  SetApplicationExceptionHandler(previous);
  EXPECT_EQ(beforeOpen, 1);
  // The reason is the system's own words.
  EXPECT_EQ(reported.rfind("Could not open serial port: /nonexistent/tty: ", 0), 0u) << reported;
  EXPECT_FALSE(c.GetActive());
}

TEST(ComponentModel, OwnerFreesOwnedAndFreeNotificationReachesBinders) {
  TModbusConnection* conn = nullptr;
  TModbusClient* client = nullptr;
  {
    // The inner block makes the owner's destructor run within the test, and it frees whatever the
    // owner still holds.
    TComponent owner(nullptr);
    conn = new TModbusConnection(&owner);
    conn->SetName("Conn");
    client = new TModbusClient(&owner);
    client->SetConnection(conn);
    EXPECT_EQ(conn->GetClientCount(), 1);
    EXPECT_EQ(owner.FindComponent("Conn"), conn);
    // The client is told of the deletion and clears its pointer, so it is not left with a dangling
    // connection. The owner drops from two components to one and will not delete conn a second
    // time.
    delete conn;  // explicit destruction takes it out of its owner
    EXPECT_EQ(client->GetConnection(), nullptr);
    EXPECT_EQ(owner.GetComponentCount(), 1);
  }  // the owner frees the client; sanitizers catch a double free or leak
}
