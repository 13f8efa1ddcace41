// The window against Modbus implementations that nobody here wrote: in server mode, mbpoll and
// pymodbus masters read and write the item map; in client mode, the buttons against the
// command-line program's simulated device.
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <fstream>
#include <string>
#include <vector>

#include "server_item.h"
#include "child_process.h"
#include "demo_test_support.h"
#include "socat_pair.h"

using namespace quillon;
using namespace quillon::demo;
using namespace quillon::items;
using namespace quillon::test;

namespace {

using TForm = TQuillonDemoMainForm;

// Lets foreign Modbus masters talk to the window over a socat pair, and the window talk to the
// command-line program's simulated device. Peer programs run through RunPeer on a thread of their
// own, because the window under test can answer only while the main thread serves its event loop.
// What a peer did is judged by its exit status and output, and by the window's log, items and
// list. The steps of the server test build on each other: values written by one peer are read back
// by the next.
struct TRun {
  int Status = -1;
  std::string Output;
};

// Runs a peer program to its end on a thread of its own, while the window keeps serving.
TRun RunPeer(std::vector<std::string> Argv) {
  // Argv is captured by copy, so the thread does not depend on the caller's vector.
  auto Future = std::async(std::launch::async, [Argv] {
    TChildProcess Child(Argv, TChildOptions{true});
    TRun Run;
    const auto Status = Child.Wait(15000);
    // A peer still running after 15 s is stopped, and what Stop returns stands in for the exit
    // status.
    Run.Status = Status ? *Status : Child.Stop();
    Run.Output = Child.Transcript();
    return Run;
  });
  // The bound is longer than the child's 15 s, so a hanging peer is stopped before this wait gives
  // up. Once it gives up, Await blocks in get() without serving events.
  return Await(Future, 20000);
}

}  // namespace

class InteropTest : public QObject {
  Q_OBJECT

 private slots:
  void ServerModeAnswersMbpollAndPymodbus() {
    TDemoFolder Folder;
    TSocatPair Pair;
    // Line settings must agree on both sides: no parity here, "-P none" for mbpoll and parity='N'
    // for pymodbus.
    Folder.WriteSettings(QString::fromStdString(Pair.PathA()), QStringLiteral("ConnectionMode=1\nParity=0\n"));
    {
      // The inner block closes the stream, so the whole item file is on disk before the form is
      // created.
      std::ofstream Out(Folder.Path("ServerItems.dat").toStdString(), std::ios::binary);
      WriteServerItem(*NewServerItem(0, ikHoldingRegister, 1234, 0, 65535, true), Out);
      // The upper limit 100 decides the writes below: 500 is refused, 77 and 88 are taken.
      WriteServerItem(*NewServerItem(1, ikHoldingRegister, 50, 0, 100, true), Out);
      WriteServerItem(*NewServerItem(2, ikCoil, 1, 0, 0, false), Out);
    }
    TForm Form;
    QVERIFY(Form.ModbusConnection1->GetActive());
    const std::string B = Pair.PathB();
    // With "-0" mbpoll counts addresses from 0, as the item map does; "-1" makes it poll once and
    // exit instead of repeating.
    const std::vector<std::string> Base = {"mbpoll", "-m", "rtu", "-a", "1", "-b", "19200", "-P", "none", "-0", "-1", "-o", "1"};
    const auto With = [&Base](std::initializer_list<std::string> Tail) {
      std::vector<std::string> Argv = Base;
      Argv.insert(Argv.end(), Tail);
      return Argv;
    };

    TRun Read = RunPeer(With({"-t", "4", "-r", "0", "-c", "2", B}));
    QVERIFY2(Read.Status == 0, Read.Output.c_str());
    QVERIFY2(Read.Output.find("1234") != std::string::npos, Read.Output.c_str());

    // A value after the device name turns the mbpoll call into a write.
    TRun TooBig = RunPeer(With({"-t", "4", "-r", "1", B, "500"}));
    QVERIFY2(TooBig.Status != 0, TooBig.Output.c_str());
    QVERIFY(LogTexts(Form).contains(
        QStringLiteral("[Write Request Error] Illegal value (500) for holding register at local server address 1.")));

    // Type 0 is a coil. The one at address 2 exists but is not writeable, and the log words this
    // as no writeable coil found.
    TRun ReadOnly = RunPeer(With({"-t", "0", "-r", "2", B, "0"}));
    QVERIFY2(ReadOnly.Status != 0, ReadOnly.Output.c_str());
    QVERIFY(LogTexts(Form).contains(QStringLiteral("[Write Request Error] No writeable coil found at local server address 2.")));

    TRun Write = RunPeer(With({"-t", "4", "-r", "1", B, "77"}));
    QVERIFY2(Write.Status == 0, Write.Output.c_str());
    QCOMPARE(Form.FindServerItem(1, ikHoldingRegister)->Value, uint16_t(77));

    // pymodbus: a read of both registers and a write shown in the list at once.
    const std::string Script =
        "import sys\n"
        "from pymodbus.client import ModbusSerialClient\n"
        "from pymodbus.transaction import ModbusRtuFramer\n"
        "c = ModbusSerialClient(port=sys.argv[1], framer=ModbusRtuFramer, baudrate=19200, parity='N', timeout=1)\n"
        "assert c.connect()\n"
        "r = c.read_holding_registers(0, 2, slave=1)\n"
        "print('read', r.registers)\n"
        "w = c.write_register(1, 88, slave=1)\n"
        "print('write', w.isError())\n"
        "c.close()\n";
    // The 77 expected in this read was written by mbpoll above, so the order of the steps matters.
    TRun Py = RunPeer({"/usr/bin/python3", "-c", Script, B});
    QVERIFY2(Py.Status == 0, Py.Output.c_str());
    QVERIFY2(Py.Output.find("read [1234, 77]") != std::string::npos, Py.Output.c_str());
    QVERIFY2(Py.Output.find("write False") != std::string::npos, Py.Output.c_str());
    // Row 2 is holding register 1: the coil comes first, then registers 0 and 1.
    QCOMPARE(Form.ServerItemsListView->topLevelItem(2)->text(2), QStringLiteral("88"));
  }

  void ClientModeAgainstTheSimulatedDevice() {
#ifdef QUILLON_CLI_PATH
    TDemoFolder Folder;
    const std::string Link = Folder.Path("line").toStdString();
    TChildProcess Sim({QUILLON_CLI_PATH, "sim", "--link", Link}, TChildOptions{true});
    // The link must exist before the form tries to open it, so the device's own message is awaited
    // first.
    QVERIFY2(Sim.WaitForLineContaining("Connected to", 15000).has_value(), Sim.Transcript().c_str());
    Folder.WriteSettings(QString::fromStdString(Link));
    TForm Form;
    QCOMPARE(Form.PanelText(3), QStringLiteral("Connected to \"%1\"").arg(QString::fromStdString(Link)));
    // Drops the connection lines, so that the request's INIT line is at index 0.
    Form.ClearTransactionLog();
    Form.ReadRegCountEdit->setText(QStringLiteral("3"));
    Form.ReadHoldingRegistersButton->click();
    const QString Init = LogTexts(Form).value(0);
    QVERIFY(Init.endsWith(QStringLiteral("] INIT: Read Holding Registers (code $03)")));
    const QString ID = Init.left(11);
    QVERIFY(WaitForLogLine(Form, QStringLiteral("3 holding registers were processed.")));
    // The value lines follow the "processed" line, so seeing that one does not mean that all three
    // are there yet.
    QTRY_COMPARE(LogTexts(Form).filter(QStringLiteral("Value of holding register")).size(), 3);
    const QStringList Log = LogTexts(Form);
    QCOMPARE(Log.at(1), QStringLiteral("[-------->] SEND: 01 03 00 00 00 03 05 CB "));
    // The byte count 06 is three registers of two bytes. The values are left open, since no map is
    // given to the device.
    QVERIFY(Log.at(2).startsWith(QStringLiteral("[<--------] RECV: 01 03 06 ")));
    QCOMPARE(Log.at(3), ID + " DONE: Read Holding Registers (code $03)");
    QCOMPARE(Log.at(4), ID + " PASS: Normal response");
    QCOMPARE(Log.filter(QStringLiteral("Value of holding register")).size(), 3);
#else
    QSKIP("the command-line program is not part of this build");
#endif
  }
};

QUILLON_DEMO_TEST_MAIN(InteropTest)
#include "interop_test.moc"
