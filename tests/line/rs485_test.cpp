// Kernel RS-485 mode and the low-latency flag: the exact requests a driver gets, through the
// driver seam (a pseudo-terminal refuses them), and a pseudo-terminal's own refusal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "connection_fixture.h"
#include "fake_modem_lines.h"
#include "fake_serial_driver.h"
#include "quillon/client.h"
#include "quillon/connection.h"
#include "quillon/messages.h"

namespace quillon::test {
namespace {

// The seams go in before the connection makes its device.
class KernelRS485 : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the connection goes first, then the
  // pseudo-terminal, and the two fakes last.
  TFakeLinesInstalled Lines;
  TFakeDriverInstalled Fake;
  TPtyPair Line;
  TModbusConnection Conn{nullptr};

  void SetUp() override {
    Conn.SetPortProperty(Line.SlavePath());
    Conn.SetReceiveTimeout(300);
    Conn.SetMinimumSilentInterval(10);
  }
  // Runs even when an ASSERT has left the test body early with the port still open.
  void TearDown() override { Conn.Close(); }
  bool RtsTouched() const {
    // Any change of RTS counts, on or off, while changes of DTR are passed over. The record is not
    // cleared between openings, so one call at the end of a test covers them all.
    for (const auto& change : Lines.Lines->Changes())
      if (change.Line == 'R') return true;
    return false;
  }
};

// The opening's error; empty when it opened.
std::string OpenError(TModbusConnection& Conn) {
  try {
    // The port stays open on success. An exception of another type is not turned into text and
    // fails the test.
    Conn.Open();
  } catch (const EQuillonError& e) {
    return e.what();
  }
  return {};
}

serial_rs485 Expected(uint32_t Flags, uint32_t Before, uint32_t After) {
  serial_rs485 config;
  // The tests compare whole structures with memcmp, so the reserved bytes must be zero as well as
  // the named fields.
  std::memset(&config, 0, sizeof config);
  config.flags = Flags;
  config.delay_rts_before_send = Before;
  config.delay_rts_after_send = After;
  return config;
}

// Each row opens and closes once: the first structure sent must be the row's own, the second the
// one held before the opening.
TEST_F(KernelRS485, EachCombinationSendsItsStructureAndTheDriverGetsItsOwnBackAtClose) {
  constexpr uint32_t On = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
  constexpr uint32_t After = SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND;
  const struct {
    TRS485Mode Mode;
    uint32_t Before, Hold;
    TFlowControl Flow;
    serial_rs485 Sent;
    TRS485Settings Accepted;  // the fake clamps delays to 100 ms, as the serial core does
  } rows[] = {
      {rmRtsOnSend, 0, 0, fcNone, Expected(On, 0, 0), {rmRtsOnSend, 0, 0}},
      {rmRtsAfterSend, 5, 2, fcNone, Expected(After, 5, 2), {rmRtsAfterSend, 5, 2}},
      {rmRtsOnSend, 1, 250, fcRtsToggle, Expected(On, 1, 250), {rmRtsOnSend, 1, 100}},
      {rmRtsAfterSend, 0, 7, fcDtrDsr, Expected(After, 0, 7), {rmRtsAfterSend, 0, 7}},
  };
  // Set once, ahead of the loop, yet expected back at the end of every row.
  Fake.Driver->Held = Expected(SER_RS485_RTS_AFTER_SEND, 9, 9);  // what another program left
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << r.Mode << " flow " << r.Flow);
    // Emptied for each row, so that the counts of 1 after opening and 2 after closing belong to
    // this row alone.
    Fake.Driver->Sent.clear();
    Conn.SetRS485Mode(r.Mode);
    Conn.SetRS485DelayBeforeSend(r.Before);
    Conn.SetRTSHoldDelay(r.Hold);
    Conn.SetFlowControl(r.Flow);
    ASSERT_NO_THROW(Conn.Open());
    ASSERT_EQ(Fake.Driver->Sent.size(), 1u);
    EXPECT_EQ(std::memcmp(&Fake.Driver->Sent[0], &r.Sent, sizeof r.Sent), 0);
    // What was sent and what was accepted can differ: the third row sends a hold of 250 and reads
    // back 100.
    EXPECT_EQ(Conn.GetRS485Accepted(), r.Accepted);
    Conn.Close();
    ASSERT_EQ(Fake.Driver->Sent.size(), 2u);
    const serial_rs485 earlier = Expected(SER_RS485_RTS_AFTER_SEND, 9, 9);
    EXPECT_EQ(std::memcmp(&Fake.Driver->Sent[1], &earlier, sizeof earlier), 0);
    EXPECT_EQ(Conn.GetRS485Accepted(), TRS485Settings{});
  }
  EXPECT_FALSE(RtsTouched()) << "RTS is the driver's in RS-485 mode";

  // The last row left two structures here, which would spoil the check for an empty list.
  Fake.Driver->Sent.clear();
  Conn.SetRS485Mode(rmOff);
  ASSERT_NO_THROW(Conn.Open());
  EXPECT_TRUE(Fake.Driver->Sent.empty()) << "nothing is asked of the driver when the mode is off";
}

TEST_F(KernelRS485, RtsIsNotAlsoToggledFromUserSpace) {
  Conn.SetRS485Mode(rmRtsOnSend);
  Conn.SetFlowControl(fcRtsToggle);
  TModbusClient client(nullptr);
  client.SetConnection(&Conn);
  Conn.Open();
  client.ReadHoldingRegisters(0, 1, nullptr);
  // Waiting for the whole request, its CRC low byte first, means a complete send has happened
  // before RTS is checked.
  ASSERT_EQ(Line.ReadMaster(8), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}));
  Conn.Close();
  EXPECT_FALSE(RtsTouched());
  // The same settings opened without error above, so the exception is expected from the manual RTS
  // change.
  EXPECT_THROW(
      {
        Conn.Open();
        Conn.ChangeRTS(true);
      },
      EQuillonError);
}

TEST_F(KernelRS485, RefusalsFailTheOpeningNamingThePortAndTheReason) {
  Fake.Driver->RefuseWith = EPERM;
  Conn.SetRS485Mode(rmRtsOnSend);
  // The message is searched rather than compared whole, so words before the port's name don't
  // matter.
  const std::string error = OpenError(Conn);
  EXPECT_NE(error.find(Line.SlavePath() + ": RS-485 mode refused: " + std::strerror(EPERM)), std::string::npos)
      << error;
  EXPECT_FALSE(Conn.GetActive());
  Fake.Driver->RefuseWith = 0;
  Conn.SetRS485Mode(rmOff);
  EXPECT_NO_THROW(Conn.Open()) << "the refused opening left the port held";
  Conn.Close();

  Conn.SetRS485Mode(rmRtsOnSend);
  // The fake driver refuses nothing by now, so the exception comes from the combination of
  // settings.
  Conn.SetFlowControl(fcRtsCts);
  EXPECT_THROW(Conn.Open(), EQuillonError);  // both would drive RTS
}

// Works without the fixture and so without its fakes: the request goes to a real pseudo-terminal.
TEST(KernelRS485Pty, APseudoTerminalRefusesIt) {
  TPtyPair line;
  TModbusConnection conn(nullptr);
  conn.SetPortProperty(line.SlavePath());
  conn.SetRS485Mode(rmRtsAfterSend);
  // ENOTTY natively; an emulator's ENOSYS is reported alike.
  const std::string error = OpenError(conn);
  EXPECT_NE(error.find(line.SlavePath() + ": RS-485 mode refused: " + std::strerror(ENOTTY)), std::string::npos)
      << error;
  EXPECT_FALSE(conn.GetActive());
}

TEST_F(KernelRS485, LowLatencyIsSetWhereTheDriverHasTheFlagAndClearedAgainAtClose) {
  const struct {
    std::optional<bool> Before;
    // A flag found clear is set at opening and cleared at closing. One already set, or one the
    // driver lacks, sees no change at all.
    std::vector<bool> Changes;
  } rows[] = {{false, {true, false}}, {true, {}}, {std::nullopt, {}}};
  for (const auto& r : rows) {
    Fake.Driver->LowLatency = r.Before;
    Fake.Driver->LowLatencyChanges.clear();
    ASSERT_NO_THROW(Conn.Open());
    Conn.Close();
    EXPECT_EQ(Fake.Driver->LowLatencyChanges, r.Changes);
    EXPECT_EQ(Fake.Driver->LowLatency, r.Before);
  }
}

}  // namespace
}  // namespace quillon::test
