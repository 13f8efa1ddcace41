// The serial device over pseudo-terminal pairs: settings, read timing, writes, modem lines,
// cancellation and failures.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>

#include "fake_modem_lines.h"
#include "fake_sysfs.h"
#include "pty_pair.h"
#include "quillon/messages.h"
#include "quillon/serial_ports.h"
#include "serial_device.h"

using namespace std::chrono_literals;
using namespace quillon;
using namespace quillon::detail;
using quillon::test::CountOpenDescriptors;
using quillon::test::TFakeLinesInstalled;
using quillon::test::TFakeSysfs;
using quillon::test::TPtyPair;
using quillon::test::TTerminalRequest;
using Bytes = std::vector<uint8_t>;

namespace {

// Fills just these five fields. RTSEnabled and DTREnabled keep the defaults of TLineSettings, so a
// test that depends on them has to set them itself.
TLineSettings Line(uint32_t Rate, TDataBits Bits, TParityScheme Parity, TStopBits Stop,
                   TFlowControl Flow = fcNone) {
  TLineSettings s;
  s.BaudRate = Rate;
  s.DataBits = Bits;
  s.Parity = Parity;
  s.StopBits = Stop;
  s.FlowControl = Flow;
  return s;
}

// A read on another thread, so that a device that never returns fails the test instead of
// hanging it; guard bytes behind Capacity catch an overrun.
Bytes ReadBounded(TSerialDevice& Device, int32_t Capacity) {
  constexpr uint8_t Guard = 0xEE;
  // The 16 bytes behind Capacity belong to no read. A stray 0xEE written there would go unseen,
  // because the check below compares with that same value.
  Bytes buffer(static_cast<size_t>(Capacity) + 16, Guard);
  auto result = std::async(std::launch::async, [&] { return Device.Read(buffer.data(), Capacity); });
  // 20 s is longer than the longest finite total time-out used with this helper, 10 s, so a read
  // that ends on its own time-out is not taken for a hang. After a real hang the Cancel is what
  // lets get() below return; buffer must stay alive until then, since the other thread writes into
  // it.
  if (result.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "Read did not end";
    Device.Cancel();
  }
  // get() also rethrows on this thread whatever Device.Read threw on the other one. The hang-up
  // tests rely on that when they wrap this helper in EXPECT_THROW.
  const int32_t count = result.get();
  EXPECT_GE(count, 0);
  EXPECT_LE(count, Capacity);
  for (size_t i = static_cast<size_t>(Capacity); i < buffer.size(); ++i)
    EXPECT_EQ(buffer[i], Guard) << "overrun at " << i;
  // A wrong count has already been reported above. The clamp keeps it from doing more harm here:
  // -1 cast to size_t would ask for an enormous buffer.
  buffer.resize(static_cast<size_t>(std::clamp(count, 0, Capacity)));
  return buffer;
}

class SerialDeviceTest : public ::testing::Test {
 protected:
  // The three time-outs are, in milliseconds, the silence that ends a read once bytes have come,
  // the total time of a read (0 means no limit) and the time a write may take. The defaults of 5 s
  // leave room for a slow machine, while 20 ms of silence still ends each read quickly.
  void OpenConfigured(TLineSettings Settings = {}, TPortTimeouts Timeouts = {20, 5000, 5000}) {
    Device.Open(Pty.SlavePath());
    Device.SetTimeouts(Timeouts);
    Device.Configure(Settings);
  }

  // The order of these members matters. They are built from top to bottom and destroyed in
  // reverse, so the fake lines are in place before the device exists, and the device is gone
  // before the terminal and the lines it uses.
  TFakeLinesInstalled Fake;
  TPtyPair Pty;
  TSerialDevice Device;
};

}  // namespace

TEST_F(SerialDeviceTest, LineSettingsReachTheTerminal) {
  QUILLON_SKIP_UNLESS_ANSWERED(Pty, TTerminalRequest::ExclusiveState);
  QUILLON_SKIP_UNLESS_ANSWERED(Pty, TTerminalRequest::LineRates);  // arbitrary rates among the rows
  Device.Open(Pty.SlavePath());
  ASSERT_TRUE(Device.IsOpen());
  EXPECT_FALSE(Device.IsHooked());
  int exclusive = 0;
  ASSERT_EQ(ioctl(Pty.SlaveFd(), TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1);

  // Applied one after another, so the changes between them (arbitrary rate back to a
  // standard one, handshake on and off) are covered too. The pty itself stays at 8N1.
  const TLineSettings rows[] = {
      Line(19200, db8, psEven, sb1),          Line(250000, db7, psOdd, sb2),
      Line(9600, db8, psNone, sb2, fcRtsCts), Line(31250, db8, psNone, sb1),
      Line(115200, db8, psNone, sb1, fcDtrDsr), Line(110, db7, psEven, sb1, fcRtsToggle),
      Line(1000000, db8, psOdd, sb1),
  };
  for (const auto& s : rows) {
    SCOPED_TRACE(testing::Message() << s.BaudRate << " bps, flow " << s.FlowControl);
    ASSERT_NO_THROW(Device.Configure(s));
    // Applied again nothing changes but the parity and size the pty refuses: glibc then
    // reports EINVAL, which must not fail the line.
    ASSERT_NO_THROW(Device.Configure(s));
    EXPECT_EQ(Pty.SlaveOutputRate(), s.BaudRate);
    EXPECT_EQ(Pty.SlaveInputRate(), s.BaudRate);
    const termios t = Pty.SlaveTermios();
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, s.StopBits == sb2);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, s.FlowControl == fcRtsCts);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    EXPECT_EQ((t.c_iflag & INPCK) != 0, s.Parity != psNone);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF | BRKINT | PARMRK), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
  }
}

namespace {

bool SlaveExclusive(const TPtyPair& Pty) {
  int exclusive = 0;
  if (ioctl(Pty.SlaveFd(), TIOCGEXCL, &exclusive) != 0) ADD_FAILURE() << "TIOCGEXCL: " << std::strerror(errno);
  return exclusive != 0;
}

}  // namespace

// The tests run as root, whom TIOCEXCL alone lets in: the lock is what refuses a second opener.
TEST_F(SerialDeviceTest, SecondOpenerIsRefusedAndTheFirstKeepsThePort) {
  QUILLON_SKIP_UNLESS_ANSWERED(Pty, TTerminalRequest::ExclusiveState);
  Device.Open(Pty.SlavePath());
  TSerialDevice second;
  const size_t before = CountOpenDescriptors();
  try {
    second.Open(Pty.SlavePath());
    ADD_FAILURE() << "opened twice";
  } catch (const EQuillonError& e) {
    EXPECT_EQ(e.what(), "Could not open serial port: " + Pty.SlavePath() + ": in use by another program");
  }
  EXPECT_FALSE(second.IsOpen());
  EXPECT_EQ(CountOpenDescriptors(), before);
  EXPECT_TRUE(SlaveExclusive(Pty)) << "the refused opener cleared the first one's exclusive use";
  EXPECT_THROW(second.Open(Pty.SlavePath()), EQuillonError) << "the first one's lock is gone";

  Device.Close();  // gives up both
  EXPECT_FALSE(SlaveExclusive(Pty));
  EXPECT_NO_THROW(second.Open(Pty.SlavePath()));
  EXPECT_TRUE(SlaveExclusive(Pty));
}

// Another program that holds the port exclusive without a lock: its TIOCEXCL stays set.
TEST_F(SerialDeviceTest, ExclusiveUseAnotherProgramSetIsNotCleared) {
  QUILLON_SKIP_UNLESS_ANSWERED(Pty, TTerminalRequest::ExclusiveState);
  ASSERT_EQ(ioctl(Pty.SlaveFd(), TIOCEXCL), 0);
  Device.Open(Pty.SlavePath());
  Device.Close();
  EXPECT_TRUE(SlaveExclusive(Pty));
  ASSERT_EQ(ioctl(Pty.SlaveFd(), TIOCNXCL), 0);
}

// What the pty keeps (8N1 whatever was asked) is what the check compares with: only a change
// another program made counts, and afterwards the port is as Configure left it.
TEST_F(SerialDeviceTest, SettingsChangedUnderTheDeviceAreRestored) {
  const struct {
    const char* Name;
    std::function<void(termios&)> Change;
    bool Noticed;
  } cases[] = {
      {"nothing", [](termios&) {}, false},
      {"parity and 7 bits, which the pty drops again",
       [](termios& T) { T.c_cflag = (T.c_cflag & ~CSIZE) | CS7 | PARENB; }, false},
      {"a control character that raw mode ignores", [](termios& T) { T.c_cc[VINTR] = 0x01; }, false},
      {"cooked mode with echo",
       [](termios& T) {
         T.c_iflag |= ICRNL;
         T.c_lflag |= ICANON | ECHO | ISIG;
       },
       true},
      {"another rate", [](termios& T) { cfsetspeed(&T, B9600); }, true},
      {"reads that wait for a byte", [](termios& T) { T.c_cc[VMIN] = 1; }, true},
  };
  OpenConfigured(Line(19200, db8, psEven, sb1), {20, 100, 1000});
  const termios configured = Pty.SlaveTermios();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Pty.ChangeSlave(c.Change);  // parity refused by the pty: EINVAL, the rest applied
    // Received under whatever settings hold now (the CR ends a cooked line, so it can be seen).
    const Bytes early{1, 2, 0x0D};
    Pty.WriteMaster(early);
    ASSERT_TRUE(Pty.WaitSlaveInput());
    EXPECT_EQ(Device.RestoreLineSettings(), c.Noticed);
    EXPECT_FALSE(Device.RestoreLineSettings()) << "restored, but still seen as changed";
    const termios now = Pty.SlaveTermios();
    EXPECT_EQ(now.c_lflag, configured.c_lflag);
    EXPECT_EQ(now.c_iflag, configured.c_iflag);
    EXPECT_EQ(now.c_oflag, configured.c_oflag);
    EXPECT_EQ(now.c_cflag, configured.c_cflag);
    EXPECT_EQ(Pty.SlaveOutputRate(), 19200u);
    if (c.Noticed) {
      EXPECT_TRUE(ReadBounded(Device, 16).empty()) << "input from under the wrong settings kept";
      Pty.ReadMaster(64, 50ms);  // what the changed settings echoed meanwhile
    } else {
      EXPECT_EQ(ReadBounded(Device, 16), early);
    }
    // Raw again: bytes as they came, nothing echoed.
    Pty.WriteMaster({4, 0x0D});
    EXPECT_EQ(ReadBounded(Device, 16), (Bytes{4, 0x0D}));
    EXPECT_TRUE(Pty.ReadMaster(1, 50ms).empty()) << "the far end hears its bytes echoed";
  }
  Device.Close();
  EXPECT_FALSE(Device.RestoreLineSettings()) << "a closed device has nothing to restore";
}

// A hooked pseudo-terminal master (a simulated device) shares its settings with the slave, which
// the program at the other end sets as it opens it: that is no change to undo, and what it
// sends is kept.
TEST_F(SerialDeviceTest, APseudoTerminalMastersSettingsAreTheOtherEnds) {
  TSerialDevice master;
  master.Hook(Pty.MasterFd());
  master.Configure(Line(19200, db8, psNone, sb1));
  master.SetTimeouts({20, 100, 1000});
  Pty.ChangeSlave([](termios& T) { cfsetspeed(&T, B9600); });
  EXPECT_FALSE(master.RestoreLineSettings());
  EXPECT_EQ(Pty.SlaveOutputRate(), 9600u);
  const Bytes sent{1, 2, 3};
  ASSERT_EQ(write(Pty.SlaveFd(), sent.data(), sent.size()), 3);
  EXPECT_EQ(ReadBounded(master, 16), sent);
  master.Close();
}

TEST_F(SerialDeviceTest, RefusedRateFailsAsDeviceControlBlock) {
  Device.Open(Pty.SlavePath());
  try {
    // In termios a rate of 0 stands for hanging up the line, so it cannot be passed on like any
    // other number.
    Device.Configure(Line(0, db8, psNone, sb1));
    FAIL() << "rate 0 accepted";
  } catch (const EQuillonError& e) {
    // The text has to be exactly the library's message with no reason behind it, unlike the
    // refusal of RTS toggling further down, which appends one.
    EXPECT_STREQ(e.what(), QuillonMessage(SFailedToUpdateDCB));
  }
}

TEST_F(SerialDeviceTest, ModemLinesFollowFlowControl) {
  Device.Open(Pty.SlavePath());
  // Each row gives the two wishes and then the levels expected after Configure. Without flow
  // control both lines follow the wishes. With fcRtsToggle RTS rests low although RTSEnabled is
  // true, and DTR follows its wish. With fcRtsCts RTS is high even when not wished for, and with
  // fcDtrDsr the same holds for DTR; the other line still follows its wish.
  const struct {
    TFlowControl Flow;
    bool RTSEnabled, DTREnabled;
    bool Rts, Dtr;
  } rows[] = {
      {fcNone, true, true, true, true},           {fcNone, false, false, false, false},
      {fcRtsToggle, true, true, false, true},     {fcRtsToggle, true, false, false, false},
      {fcRtsCts, false, false, true, false},      {fcRtsCts, true, true, true, true},
      {fcDtrDsr, true, false, true, true},        {fcDtrDsr, false, false, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "flow " << r.Flow << " RTSEnabled " << r.RTSEnabled
                                    << " DTREnabled " << r.DTREnabled);
    TLineSettings s;
    s.FlowControl = r.Flow;
    s.RTSEnabled = r.RTSEnabled;
    s.DTREnabled = r.DTREnabled;
    Device.Configure(s);
    EXPECT_EQ(Fake.Lines->Last('R'), r.Rts);
    EXPECT_EQ(Fake.Lines->Last('D'), r.Dtr);
  }
}

TEST_F(SerialDeviceTest, ManualLinesGoThroughTheSeam) {
  OpenConfigured();
  // Opening and configuring may already have recorded changes, so the three calls below are judged
  // only by what is added after this count. The sum before + 3 also rules out extra changes.
  const auto before = Fake.Lines->Changes().size();
  Device.SetRTS(false);
  Device.SetDTR(false);
  Device.SetRTS(true);
  const auto changes = Fake.Lines->Changes();
  ASSERT_EQ(changes.size(), before + 3);
  EXPECT_EQ(changes[before], std::make_pair('R', false));
  EXPECT_EQ(changes[before + 1], std::make_pair('D', false));
  EXPECT_EQ(changes[before + 2], std::make_pair('R', true));
}

// Seam only: a pseudo-terminal cannot hold bytes back the way a UART held off by CTS does.
TEST_F(SerialDeviceTest, SeamStalledOutputEndsTheWriteShortAndLeavesNothingQueued) {
  OpenConfigured({}, {20, 1000, 150});
  Fake.Lines->Pending = 3;  // three bytes never leave
  const Bytes frame{1, 6, 0, 1, 0, 3, 0x98, 0x0B};
  const auto start = std::chrono::steady_clock::now();
  // Of the 8 bytes 3 stay pending, so 8 - 3 = 5 are reported as sent. The count covers bytes that
  // really left, not bytes merely handed to the driver.
  EXPECT_EQ(Device.Write(frame.data(), 8), 5);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms) << "gave up before the send time-out";
  int queued = -1;
  // Asks the kernel's own output queue. A remainder left there could still go out later, in front
  // of the next frame.
  ASSERT_EQ(ioctl(Device.GetHandle(), TIOCOUTQ, &queued), 0);
  EXPECT_EQ(queued, 0);
  // Closing while stalled: the write gives up within the frame's own time, not the time-out.
  Device.SetTimeouts({20, 1000, 0});
  // The jthread joins when the test body ends. Device is a member of the fixture and outlives the
  // body, so the late Cancel cannot reach a destroyed object.
  std::jthread closer([&] {
    std::this_thread::sleep_for(50ms);
    Device.Cancel();
  });
  EXPECT_LT(Device.Write(frame.data(), 8), 8);
}

// Uses no fixture, so no fake lines are installed and the device meets the pseudo-terminal's real
// driver, which refuses the modem line requests. Settings that can do without the lines must be
// accepted all the same; RTS toggling and a direct SetRTS must fail.
TEST(SerialDeviceRealLines, PseudoTerminalWithoutModemLinesIsUsable) {
  TPtyPair pty;
  TSerialDevice device;
  device.Open(pty.SlavePath());
  device.SetTimeouts({20, 5000, 2000});
  for (TFlowControl fc : {fcNone, fcRtsCts, fcDtrDsr}) {
    TLineSettings s;
    s.FlowControl = fc;
    EXPECT_NO_THROW(device.Configure(s)) << "flow " << fc;
  }
  // Toggling RTS around each write cannot work without the line: refused now, not at the
  // first send.
  TLineSettings toggled;
  toggled.FlowControl = fcRtsToggle;
  try {
    device.Configure(toggled);
    ADD_FAILURE() << "RTS toggling accepted without modem lines";
  } catch (const EQuillonError& e) {
    // The message has three parts: the library's own words, what the port lacks, and in brackets
    // the line with the system's text for the failed request.
    EXPECT_EQ(std::string(e.what()), "Failed to update device control block: RTS toggling needs a port with "
                                     "modem lines (RTS: Inappropriate ioctl for device)");
  }
  // The refused settings must not spoil the device: it is still open, takes default settings and
  // writes a whole frame.
  device.Configure(TLineSettings{});
  // No DSR line to wait for counts as DSR on.
  const Bytes frame{1, 3, 0, 0, 0, 10, 0xC5, 0xCD};
  EXPECT_EQ(device.Write(frame.data(), 8), 8);
  EXPECT_EQ(pty.ReadMaster(8), frame);
  try {
    device.SetRTS(true);
    FAIL() << "a pty has no RTS";
  } catch (const std::system_error& e) {
    // A direct SetRTS passes the system's error code on, where Configure wraps the same cause in
    // an EQuillonError.
    EXPECT_EQ(e.code(), std::errc::inappropriate_io_control_operation);
  }
}

TEST_F(SerialDeviceTest, BurstsCloserThanTheSilentIntervalMakeOneRead) {
  // The silent interval is 500 ms and the pause 30 ms, so bytes 4 and 5 arrive while the read is
  // still waiting. Each burst has to start the interval anew, and the read then ends on silence
  // with 5 of 64 bytes filled.
  OpenConfigured({}, {500, 5000, 1000});
  Pty.WriteMaster({1, 2, 3});
  std::jthread far([&] {
    std::this_thread::sleep_for(30ms);  // a pause well inside the silent interval
    Pty.WriteMaster({4, 5});
  });
  EXPECT_EQ(ReadBounded(Device, 64), (Bytes{1, 2, 3, 4, 5}));
}

TEST_F(SerialDeviceTest, SilenceLongerThanTheIntervalEndsTheRead) {
  // No total limit: only the silence can end the first read.
  OpenConfigured({}, {20, 0, 1000});
  Pty.WriteMaster({1, 2, 3});
  std::jthread far([&] {
    std::this_thread::sleep_for(300ms);  // the gap between two frames
    Pty.WriteMaster({4, 5});
  });
  // 20 ms of silence end this read, long before the second burst at about 300 ms. The next read
  // starts on an empty line and, having no total limit, waits out the rest of the gap.
  EXPECT_EQ(ReadBounded(Device, 64), (Bytes{1, 2, 3}));
  EXPECT_EQ(ReadBounded(Device, 64), (Bytes{4, 5}));
}

TEST_F(SerialDeviceTest, SilentLineGivesNothingAfterTheTotalTime) {
  OpenConfigured({}, {20, 100, 1000});
  EXPECT_TRUE(ReadBounded(Device, 64).empty());
}

TEST_F(SerialDeviceTest, ZeroTotalTimeWaitsForTheFirstByte) {
  OpenConfigured({}, {20, 0, 1000});
  std::jthread far([&] {
    std::this_thread::sleep_for(200ms);  // late enough that a read giving up early would be empty
    Pty.WriteMaster({0x42});
  });
  EXPECT_EQ(ReadBounded(Device, 64), Bytes{0x42});
}

TEST_F(SerialDeviceTest, ReadStopsAtCapacity) {
  // With a silent interval of 2 s and no total limit, the first two reads should end because their
  // buffer is full. Ten bytes give 4 + 4 and leave 2; bytes beyond Capacity must stay queued for
  // the next read.
  OpenConfigured({}, {2000, 0, 1000});
  Bytes sent(10);
  std::iota(sent.begin(), sent.end(), uint8_t{1});
  Pty.WriteMaster(sent);
  EXPECT_EQ(ReadBounded(Device, 4), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(ReadBounded(Device, 4), (Bytes{5, 6, 7, 8}));
  // The last two bytes do not fill the buffer, so only silence can end that read. The interval is
  // cut to 20 ms to keep the wait short.
  Device.SetTimeouts({20, 0, 1000});
  EXPECT_EQ(ReadBounded(Device, 4), (Bytes{9, 10}));
  // No total limit is set and nothing is pending, so a read of capacity 0 that waited for a first
  // byte would never return.
  EXPECT_TRUE(ReadBounded(Device, 0).empty());
}

TEST_F(SerialDeviceTest, CancelEndsALongRead) {
  OpenConfigured({}, {50, 10000, 1000});
  // The promise carries either the count or the exception out of the thread. An exception that
  // left the thread function itself would terminate the whole test program.
  std::promise<int32_t> result;
  std::jthread reader([&] {
    uint8_t buffer[16];
    try {
      result.set_value(Device.Read(buffer, sizeof buffer));
    } catch (...) {
      result.set_exception(std::current_exception());
    }
  });
  // Give the reader time to block; a Cancel that comes first must end the read all the same.
  std::this_thread::sleep_for(100ms);
  Device.SetTimeouts({50, 20000, 1000});  // may change while a read is running
  Device.Cancel();
  auto done = result.get_future();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  // A cancelled read that has received nothing reports 0 bytes. It is not an error and does not
  // throw.
  EXPECT_EQ(done.get(), 0);
}

TEST_F(SerialDeviceTest, CancelStaysUntilReset) {
  OpenConfigured({}, {50, 10000, 1000});
  Device.Cancel();
  EXPECT_TRUE(Device.IsCancelled());
  EXPECT_TRUE(ReadBounded(Device, 16).empty());  // a later read returns at once too
  // The sleep asks for 10 s and must end within 5 s, so it cannot pass by simply running out. If
  // Cancel had no effect, the future's destructor would wait for the sleep, and the device would
  // not be destroyed under it.
  auto sleeper = std::async(std::launch::async, [&] { Device.SleepCancellable(10000); });
  EXPECT_EQ(sleeper.wait_for(5s), std::future_status::ready);

  // Comes only after the sleep has ended. A reset while a call is still waiting could take the
  // cancellation away before that call has seen it.
  Device.ResetCancel();
  EXPECT_FALSE(Device.IsCancelled());
  std::jthread far([&] {
    std::this_thread::sleep_for(100ms);
    Pty.WriteMaster({7});
  });
  EXPECT_EQ(ReadBounded(Device, 16), Bytes{7});
}

TEST_F(SerialDeviceTest, CancelEndsASleepFromAnotherThread) {
  OpenConfigured();
  auto sleeper = std::async(std::launch::async, [&] { Device.SleepCancellable(10000); });
  // Nothing makes sure the sleep has begun. Cancel may come first or in the middle, and since it
  // stays set until it is reset, the sleep has to end in both cases.
  Device.Cancel();
  EXPECT_EQ(sleeper.wait_for(5s), std::future_status::ready);
}

TEST_F(SerialDeviceTest, OpeningAgainClearsCancel) {
  Device.Open(Pty.SlavePath());
  Device.Cancel();
  Device.Close();
  Device.Open(Pty.SlavePath());
  EXPECT_FALSE(Device.IsCancelled());
}

TEST_F(SerialDeviceTest, WrittenBytesArriveAtTheFarEnd) {
  OpenConfigured();
  // The last four bytes are CR, LF, XON and XOFF, the values a terminal in its usual mode would
  // translate or swallow. The frame is 12 bytes long with them.
  const Bytes frame{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD, 0x0D, 0x0A, 0x11, 0x13};
  EXPECT_EQ(Device.Write(frame.data(), static_cast<int32_t>(frame.size())), 12);
  EXPECT_EQ(Pty.ReadMaster(frame.size()), frame);  // no CR/LF or XON/XOFF handling
  EXPECT_EQ(Device.Write(frame.data(), 0), 0);
}

TEST_F(SerialDeviceTest, LargeWriteCompletesWhileTheFarEndReads) {
  // A rate at which 64 KiB leave well within the send time-out.
  OpenConfigured(Line(4000000, db8, psNone, sb1));
  Bytes data(64 * 1024);
  // Because 7 is odd, any 256 neighbouring bytes all differ, so most lost, doubled or swapped
  // pieces show up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  // The far end has to read while the write is running. Otherwise the terminal's buffer could fill
  // up and stall the write, which is the case the next test covers.
  auto far = std::async(std::launch::async, [&] { return Pty.ReadMaster(data.size(), 10s); });
  EXPECT_EQ(Device.Write(data.data(), static_cast<int32_t>(data.size())),
            static_cast<int32_t>(data.size()));
  EXPECT_EQ(far.get(), data);
}

TEST_F(SerialDeviceTest, WriteEndsShortWhenNobodyReads) {
  OpenConfigured({}, {20, 1000, 200});
  Bytes data(256 * 1024, 0x55);
  // 256 KiB are more than the terminal takes without a reader, so the write stalls and ends on its
  // 200 ms time-out. How much was taken depends on the kernel's buffers, hence bounds and no exact
  // count.
  const int32_t written = Device.Write(data.data(), static_cast<int32_t>(data.size()));
  EXPECT_GT(written, 0);
  EXPECT_LT(written, static_cast<int32_t>(data.size()));
}

TEST_F(SerialDeviceTest, DsrHandshakeGatesWrites) {
  OpenConfigured(Line(19200, db8, psEven, sb1, fcDtrDsr), {20, 1000, 100});
  const Bytes frame{1, 2, 3};
  Fake.Lines->Dsr = false;
  // With DSR off the write waits its 100 ms and reports 0 bytes, without an exception. The read at
  // the far end then proves that the frame was not merely held back in a queue.
  EXPECT_EQ(Device.Write(frame.data(), 3), 0);
  EXPECT_TRUE(Pty.ReadMaster(1, 200ms).empty());

  Fake.Lines->Dsr = true;
  EXPECT_EQ(Device.Write(frame.data(), 3), 3);
  EXPECT_EQ(Pty.ReadMaster(3), frame);

  // Without the handshake DSR does not matter.
  Fake.Lines->Dsr = false;
  Device.Configure(Line(19200, db8, psEven, sb1, fcNone));
  EXPECT_EQ(Device.Write(frame.data(), 3), 3);
  EXPECT_EQ(Pty.ReadMaster(3), frame);
}

TEST_F(SerialDeviceTest, CancelEndsAWaitForDsr) {
  OpenConfigured(Line(19200, db8, psEven, sb1, fcDtrDsr), {20, 1000, 10000});
  Fake.Lines->Dsr = false;
  const Bytes frame{1, 2, 3};
  auto writer = std::async(std::launch::async, [&] { return Device.Write(frame.data(), 3); });
  // As with the cancelled sleep, the writer may not have started yet. The send time-out of 10 s is
  // twice the wait below, so ending in time shows that Cancel did it.
  Device.Cancel();
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(writer.get(), 0);
}

// A pseudo-terminal tells nothing of its output: learnt once at open, so that no write asks
// again (TIOCSERGETLSR fails on it every time).
TEST(SerialDeviceRealLines, PseudoTerminalReportsNoOutputState) {
  TPtyPair pty;
  const int fd = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const TOutputReports reports = RealModemLines()->ProbeOutputReports(fd);
  EXPECT_FALSE(reports.Queue);
  EXPECT_FALSE(reports.Transmitter);
  EXPECT_EQ(RealModemLines()->OutputPending(fd, reports), 0);
  ::close(fd);
}

// The write returns once the driver holds nothing; when the last byte leaves at the line's rate
// is recorded, and waiting for that moment waits for the wire time.
TEST_F(SerialDeviceTest, WriteRecordsWhenTheLastByteLeavesAndAwaitSentWaitsForIt) {
  OpenConfigured(Line(9600, db8, psEven, sb1), {20, 5000, 5000});
  const Bytes frame(49, 0x11);  // 11 bits a character at 9600 baud: 56 ms
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Device.Write(frame.data(), 49), 49);
  const auto wire = std::chrono::nanoseconds(int64_t{49} * 11 * 1'000'000'000 / 9600);
  EXPECT_GE(Device.SentUntil() - start, wire);
  EXPECT_EQ(Pty.ReadMaster(49), frame);
  Device.AwaitSent();
  EXPECT_GE(std::chrono::steady_clock::now(), Device.SentUntil());
  // A read started now counts its total time from the recorded moment, not from its start.
  ASSERT_EQ(Device.Write(frame.data(), 49), 49);
  Device.SetTimeouts({20, 10, 5000});
  EXPECT_TRUE(ReadBounded(Device, 16).empty());
  EXPECT_GE(std::chrono::steady_clock::now(), Device.SentUntil() + 10ms);
}

TEST_F(SerialDeviceTest, PurgeDropsPendingInput) {
  OpenConfigured({}, {20, 100, 1000});
  Pty.WriteMaster({1, 2, 3, 4});
  ASSERT_TRUE(Pty.WaitSlaveInput());
  Device.Purge(true, false);
  EXPECT_TRUE(ReadBounded(Device, 16).empty());
  Pty.WriteMaster({5, 6});
  Device.SetTimeouts({20, 5000, 1000});
  EXPECT_EQ(ReadBounded(Device, 16), (Bytes{5, 6}));
  EXPECT_NO_THROW(Device.Purge(false, true));
  EXPECT_NO_THROW(Device.Purge(false, false));
  // Both queues in one call.
  Pty.WriteMaster({7, 8});
  ASSERT_TRUE(Pty.WaitSlaveInput());
  Device.Purge(true, true);
  Device.SetTimeouts({20, 100, 1000});
  EXPECT_TRUE(ReadBounded(Device, 16).empty());
}

TEST_F(SerialDeviceTest, HangUpIsAnErrorNotASpin) {
  OpenConfigured({}, {20, 10000, 1000});
  Pty.CloseMaster();
  // A hung-up terminal reports itself ready at once, time after time. A loop that took the missing
  // bytes for silence would run at full speed until the 10 s are over. The second read shows that
  // the error is not used up by the first.
  EXPECT_THROW(ReadBounded(Device, 16), std::system_error);
  EXPECT_THROW(ReadBounded(Device, 16), std::system_error);
  const uint8_t byte = 1;
  EXPECT_THROW(Device.Write(&byte, 1), std::system_error);
}

TEST_F(SerialDeviceTest, HangUpDuringAReadIsAnError) {
  OpenConfigured({}, {20, 10000, 1000});
  std::jthread far([&] {
    std::this_thread::sleep_for(100ms);
    Pty.CloseMaster();
  });
  EXPECT_THROW(ReadBounded(Device, 16), std::system_error);
}

// Bare names live under /dev; names with a slash or a leading dot are paths as they stand.
// The error names the path tried and the system's reason after the library's own words.
TEST_F(SerialDeviceTest, UnopenablePortsFailCleanlyAndSayWhy) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("quillon-serial-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "plain-file";
  std::ofstream(file) << "not a terminal";
  const std::string cause = "Could not open serial port: ";
  // A missing name fails before anything is opened. "lines/a" holds a slash and is therefore not
  // looked up under /dev. The plain file and /dev/null can be opened and fail only when asked for
  // terminal settings.
  const std::pair<std::string, std::string> cases[] = {
      {"", cause + "no port named"},
      {"/nonexistent/ttyQ9", cause + "/nonexistent/ttyQ9: No such file or directory"},
      {"ttyQuillonMissing0", cause + "/dev/ttyQuillonMissing0: No such file or directory"},
      {"./ttyQuillonMissing0", cause + "./ttyQuillonMissing0: No such file or directory"},
      {"lines/a", cause + "lines/a: No such file or directory"},
      {dir.string(), cause + dir.string() + ": Is a directory"},
      {file.string(), cause + file.string() + ": Inappropriate ioctl for device"},
      {"/dev/null", cause + "/dev/null: Inappropriate ioctl for device"},  // a device, but no terminal
  };
  // Matters most for the cases that fail after the open has succeeded: their descriptor has to be
  // closed again before the exception leaves Open.
  const size_t before = CountOpenDescriptors();
  for (const auto& [port, message] : cases) {
    SCOPED_TRACE(port);
    try {
      Device.Open(port);
      ADD_FAILURE() << "opened";
    } catch (const EQuillonError& e) {
      EXPECT_EQ(e.what(), message);
    }
    EXPECT_FALSE(Device.IsOpen());
    EXPECT_EQ(Device.GetHandle(), -1);
  }
  EXPECT_EQ(CountOpenDescriptors(), before);
  std::filesystem::remove_all(dir);
}

TEST_F(SerialDeviceTest, RelativePathsOpenRelativeToTheWorkingDirectory) {
  // From /home/user, for example, /dev/pts/3 becomes ../../dev/pts/3. The leading dot marks it as
  // a path, so /dev must not be put in front.
  const std::string relative = std::filesystem::relative(Pty.SlavePath()).string();
  ASSERT_NE(relative.front(), '/');
  EXPECT_NO_THROW(Device.Open(relative));
  EXPECT_TRUE(Device.IsOpen());
}

TEST_F(SerialDeviceTest, OpenAndCloseLeakNothing) {
  const size_t before = CountOpenDescriptors();
  Device.Open(Pty.SlavePath());
  Device.Open(Pty.SlavePath());  // opening again releases the first descriptor
  EXPECT_EQ(CountOpenDescriptors(), before + 1);
  Device.Close();
  // The second Close must do nothing. Closing the old number again could hit a descriptor that has
  // been given the same number since.
  Device.Close();
  EXPECT_EQ(CountOpenDescriptors(), before);
}

TEST_F(SerialDeviceTest, InvalidHookedDescriptorsAreRefused) {
  // Duplicating and closing yields a number that was valid a moment ago, the kind of stale
  // descriptor an application might pass in.
  const int closed = dup(Pty.SlaveFd());
  ASSERT_GE(closed, 0);
  close(closed);
  const int notTerminal = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(notTerminal, 0);
  for (int fd : {-1, closed, notTerminal}) {
    SCOPED_TRACE(fd);
    EXPECT_THROW(Device.Hook(fd), EQuillonError);
    EXPECT_FALSE(Device.IsOpen());
  }
  EXPECT_NE(fcntl(notTerminal, F_GETFD), -1) << "a refused descriptor stays the application's";
  close(notTerminal);
}

TEST_F(SerialDeviceTest, HookedDescriptorIsUsedAndLeftOpen) {
  const int fd = Pty.SlaveFd();
  // File status flags belong to the open file, which the application goes on using after Close.
  // They are noted before Hook so that the last check can tell whether the device gave them back
  // unchanged.
  const int flags = fcntl(fd, F_GETFL);
  Device.Hook(fd);
  EXPECT_TRUE(Device.IsHooked());
  EXPECT_EQ(Device.GetHandle(), fd);
  Device.SetTimeouts({20, 5000, 1000});
  Device.Configure(Line(38400, db8, psNone, sb2));
  EXPECT_EQ(Pty.SlaveOutputRate(), 38400u);
  EXPECT_NE(Pty.SlaveTermios().c_cflag & CSTOPB, 0u);

  const Bytes frame{9, 8, 7};
  EXPECT_EQ(Device.Write(frame.data(), 3), 3);
  EXPECT_EQ(Pty.ReadMaster(3), frame);
  Pty.WriteMaster({6, 5});
  EXPECT_EQ(ReadBounded(Device, 16), (Bytes{6, 5}));

  Device.Close();
  EXPECT_FALSE(Device.IsOpen());
  EXPECT_FALSE(Device.IsHooked());
  EXPECT_NE(fcntl(fd, F_GETFD), -1) << "hooked descriptor was closed";
  EXPECT_EQ(fcntl(fd, F_GETFL), flags) << "file status flags not given back";
}

TEST_F(SerialDeviceTest, NegativeQueueSizesAreRangeErrors) {
  // The sizes are checked although no port is open. One negative value is enough for the refusal,
  // and 0 is allowed.
  EXPECT_THROW(Device.SetQueueSizes(-1, 0), std::range_error);
  EXPECT_THROW(Device.SetQueueSizes(0, -1), std::range_error);
  EXPECT_NO_THROW(Device.SetQueueSizes(0, 0));
  EXPECT_NO_THROW(Device.SetQueueSizes(4096, 1 << 20));
}

TEST(SerialPorts, NaturalOrder) {
  const std::vector<std::string> sorted = {"rfcomm0", "ttyACM0", "ttyACM2", "ttyACM10",
                                           "ttyS1",   "ttyS2",   "ttyS10",  "ttyUSB0"};
  // Compares each name with each one, itself included. That covers both directions and demands
  // false for equal names, as std::sort does of its ordering. Digits count as numbers: ttyACM2
  // comes before ttyACM10, where a plain string comparison puts "10" before "2".
  for (size_t i = 0; i < sorted.size(); ++i)
    for (size_t j = 0; j < sorted.size(); ++j)
      EXPECT_EQ(NaturalLess(sorted[i], sorted[j]), i < j) << sorted[i] << " vs " << sorted[j];
}

TEST(SerialPorts, ScanKeepsPortsWithADeviceBehindThem) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("quillon-tty-" + std::to_string(getpid()));
  // Clears what an interrupted run with the same process number may have left, since old entries
  // would show up in the scan.
  fs::remove_all(root);
  const fs::path tty = root / "class" / "tty";
  const fs::path hw = root / "devices" / "hw";
  fs::create_directories(hw);
  // Builds one entry of an imitated /sys/class/tty: a directory, a "device" link if hardware is
  // behind it, and a "type" file unless uartType is null.
  const auto entry = [&](const std::string& name, bool device, const char* uartType) {
    fs::create_directories(tty / name);
    if (device) fs::create_directory_symlink(hw, tty / name / "device");
    if (uartType) std::ofstream(tty / name / "type") << uartType << "\n";
  };
  entry("ttyS0", true, "4");
  entry("ttyS1", true, "0");   // registered, but no UART answered
  entry("ttyS2", true, nullptr);  // type unknown: not offered
  entry("ttyS10", true, "4");
  entry("ttyS3", true, "4");
  entry("ttyUSB0", true, nullptr);
  entry("ttyACM0", true, nullptr);
  entry("ttyAMA0", true, nullptr);
  entry("rfcomm0", false, nullptr);
  entry("tty0", false, nullptr);
  entry("tty12", false, nullptr);
  entry("console", false, nullptr);
  entry("ptmx", false, nullptr);

  // ttyS ports need a type other than 0, which leaves out ttyS1 and ttyS2. USB, ACM and AMA ports
  // are kept without a type file, and rfcomm0 even without a device link. The consoles and ptmx
  // have no device and are dropped. The result is in natural order, with ttyS3 before ttyS10.
  EXPECT_EQ(ScanSerialPorts(tty), (std::vector<std::string>{"rfcomm0", "ttyACM0", "ttyAMA0", "ttyS0",
                                                            "ttyS3", "ttyS10", "ttyUSB0"}));
  EXPECT_TRUE(ScanSerialPorts(root / "missing").empty());
  fs::remove_all(root);
}

TEST(SerialPorts, InfoFromAFakeSysfsTreeAndByIdFolder) {
  const TFakeSysfs tree;
  const auto& byId = tree.ById;
  const auto ports = ScanSerialPortInfo(tree.ClassTty, tree.Dev);
  ASSERT_EQ(ports.size(), 3u);
  const struct {
    const char* Name;
    std::vector<std::string> ById;
    const char *Driver, *Vendor, *Product, *Serial, *Description;
    int32_t Latency;
  } rows[] = {
      {"ttyACM0", {(byId / "usb-Raspberry_Pi_Pico_E6605838-if00").string()}, "cdc_acm", "2e8a", "000a", "", "Pico", -1},
      {"ttyS0", {}, "serial", "", "", "", "", -1},
      {"ttyUSB0", {(byId / "usb-FTDI_FT232R_USB_UART_A10K5QXY-if00-port0").string()}, "ftdi_sio", "0403", "6001",
       "A10K5QXY", "FTDI FT232R USB UART", 16},
  };
  for (size_t i = 0; i < ports.size(); ++i) {
    const auto& p = ports[i];
    const auto& r = rows[i];
    SCOPED_TRACE(r.Name);
    EXPECT_EQ(p.Name, r.Name);
    EXPECT_EQ(p.ById, r.ById);
    EXPECT_EQ(p.Driver, r.Driver);
    EXPECT_EQ(p.UsbVendorId, r.Vendor);
    EXPECT_EQ(p.UsbProductId, r.Product);
    EXPECT_EQ(p.SerialNumber, r.Serial);
    EXPECT_EQ(p.Description, r.Description);
    EXPECT_EQ(p.LatencyTimerMs, r.Latency);
  }
  EXPECT_TRUE(ScanSerialPortInfo(tree.Root / "missing", tree.Root / "missing").empty());
}

TEST(SerialPorts, MachineListHasBareNames) {
  // A machine without serial ports gives an empty list, and the test then passes without checking
  // a name.
  for (const auto& name : EnumSerialPorts()) {
    EXPECT_FALSE(name.empty());
    EXPECT_NE(name.front(), '/') << name;
  }
}
