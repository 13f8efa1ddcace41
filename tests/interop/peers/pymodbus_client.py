#!/usr/bin/python3
"""pymodbus serial client used as an interoperation peer (RTU or ASCII): runs a
sequence of requests given on the command line, one result line per command.

Usage:
  pymodbus_client.py --device PATH [--framer rtu|ascii] [--slave N] [--baud B]
                     [--parity N|E|O] [--data-bits 7|8] [--stop-bits 1|2]
                     [--timeout-ms T] [--debug] COMMAND...
Defaults: RTU, slave 1, 19200 baud, parity N, 8 data bits, 1 stop bit, 1000 ms.
No retries: every request is sent once.

Commands, the same as the libmodbus client's (numbers decimal, or hex with 0x):
  read-coils A N | read-di A N | read-hr A N | read-ir A N
  write-coil A V | write-coils A V... | write-hr A V | write-hrs A V...
  mask A AND OR | rw RA RN WA V... | report-id | slave N | sleep MS
  status | diag-echo V | diag-count SUB | device-id CODE OBJ
                   read exception status; diagnostics 00 with data word V, or the count of
                   sub-function SUB (0x0B to 0x12); read device identification
  raw ...          not supported here: gives "ERR unsupported"
Slave 0 is a broadcast: the request is sent and OK follows without a reply.

Result lines (stdout), exactly one per command, in order:
  OK [values...]   bits as 0/1, registers in decimal, report-id's bytes in hex, the status
                   and diagnostic words in decimal, device-id's "more next id=text..."
  EXC <code>       the server answered with exception <code>
  ERR <reason>     timeout (no valid reply) or pymodbus's text
Exit status: 0 once every command ran, 1 when the port cannot be opened,
2 on a usage error (nothing is sent then).
"""
import argparse
import logging
import sys
import time

from pymodbus import diag_message
from pymodbus.client import ModbusSerialClient
from pymodbus.mei_message import ReadDeviceInformationRequest
from pymodbus.exceptions import ModbusException, ModbusIOException
from pymodbus.other_message import ReadExceptionStatusRequest, ReportSlaveIdRequest
from pymodbus.pdu import ExceptionResponse
from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer

# keyword: (least, most) numbers after it; None is unbounded
COMMANDS = {
    "read-coils": (2, 2), "read-di": (2, 2), "read-hr": (2, 2), "read-ir": (2, 2),
    "write-coil": (2, 2), "write-coils": (2, None), "write-hr": (2, 2),
    "write-hrs": (2, None), "mask": (3, 3), "rw": (4, None), "report-id": (0, 0),
    "raw": (0, None), "slave": (1, 1), "sleep": (1, 1),
    "status": (0, 0), "diag-echo": (1, 1), "diag-count": (1, 1), "device-id": (2, 2),
}

# Diagnostics requests by sub-function, for diag-count.
COUNT_REQUESTS = {
    0x0B: diag_message.ReturnBusMessageCountRequest,
    0x0C: diag_message.ReturnBusCommunicationErrorCountRequest,
    0x0D: diag_message.ReturnBusExceptionErrorCountRequest,
    0x0E: diag_message.ReturnSlaveMessageCountRequest,
    0x0F: diag_message.ReturnSlaveNoResponseCountRequest,
    0x10: diag_message.ReturnSlaveNAKCountRequest,
    0x11: diag_message.ReturnSlaveBusyCountRequest,
    0x12: diag_message.ReturnSlaveBusCharacterOverrunCountRequest,
}


class UsageError(Exception):
    pass


def number(text):
    try:
        value = int(text[2:], 16) if text[:2].lower() == "0x" else int(text, 10)
    except ValueError:
        raise UsageError(f"bad number '{text}'") from None
    if not 0 <= value <= 0xFFFF:
        raise UsageError(f"number out of range '{text}'")
    return value


def parse(words):
    commands = []
    i = 0
    while i < len(words):
        name = words[i]
        if name not in COMMANDS:
            raise UsageError(f"unknown command '{name}'")
        i += 1
        args = []
        while i < len(words) and words[i] not in COMMANDS:
            args.append(words[i] if name == "raw" else number(words[i]))
            i += 1
        least, most = COMMANDS[name]
        if len(args) < least or (most is not None and len(args) > most):
            raise UsageError(f"wrong number of arguments to {name}")
        commands.append((name, args))
    return commands


def outcome(response, values=None):
    if isinstance(response, ExceptionResponse):
        return f"EXC {response.exception_code}"
    if isinstance(response, ModbusIOException):
        if "no response" in str(response).lower():
            return "ERR timeout"
        return "ERR " + " ".join(str(response).split())
    if isinstance(response, bytes):  # a broadcast: nothing comes back
        return "OK"
    if values is None:
        return "OK"
    return " ".join(["OK"] + [str(v) for v in values(response)])


class Runner:
    def __init__(self, client, slave):
        self.client = client
        self.slave = slave

    def run(self, name, a):
        c = self.client
        s = self.slave
        if name == "slave":
            self.slave = a[0]
            return "OK"
        if name == "sleep":
            time.sleep(a[0] / 1000.0)
            return "OK"
        if name == "raw":
            return "ERR unsupported"
        if name in ("read-coils", "read-di"):
            call = c.read_coils if name == "read-coils" else c.read_discrete_inputs
            count = a[1]
            return outcome(call(a[0], count, slave=s),
                           lambda r: [int(b) for b in r.bits[:count]])
        if name in ("read-hr", "read-ir"):
            call = c.read_holding_registers if name == "read-hr" else c.read_input_registers
            return outcome(call(a[0], a[1], slave=s), lambda r: r.registers)
        if name == "write-coil":
            return outcome(c.write_coil(a[0], a[1] != 0, slave=s))
        if name == "write-coils":
            return outcome(c.write_coils(a[0], [v != 0 for v in a[1:]], slave=s))
        if name == "write-hr":
            return outcome(c.write_register(a[0], a[1], slave=s))
        if name == "write-hrs":
            return outcome(c.write_registers(a[0], a[1:], slave=s))
        if name == "mask":
            return outcome(c.mask_write_register(address=a[0], and_mask=a[1], or_mask=a[2],
                                                 unit=s))
        if name == "rw":
            return outcome(c.readwrite_registers(read_address=a[0], read_count=a[1],
                                                 write_address=a[2], write_registers=a[3:],
                                                 unit=s),
                           lambda r: r.registers)
        if name == "report-id":
            return outcome(c.execute(ReportSlaveIdRequest(unit=s)),
                           lambda r: [f"{b:02X}" for b in r.identifier])
        if name == "status":
            return outcome(c.execute(ReadExceptionStatusRequest(unit=s)), lambda r: [r.status])
        if name == "diag-echo":
            return outcome(c.execute(diag_message.ReturnQueryDataRequest(message=a[0], unit=s)),
                           lambda r: [int.from_bytes(r.message, "big") if isinstance(r.message, bytes)
                                      else r.message[0]])
        if name == "diag-count":
            if a[0] not in COUNT_REQUESTS:
                raise UsageError(f"no count of sub-function {a[0]}")
            return outcome(c.execute(COUNT_REQUESTS[a[0]](unit=s)), lambda r: [r.message[0]])
        if name == "device-id":
            return outcome(c.execute(ReadDeviceInformationRequest(read_code=a[0], object_id=a[1], unit=s)),
                           lambda r: [f"{r.more_follows:02X}", r.next_object_id] +
                           [f"{k}={v.decode()}" for k, v in sorted(r.information.items())])
        raise UsageError(name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--device", required=True)
    parser.add_argument("--framer", choices=["rtu", "ascii"], default="rtu")
    parser.add_argument("--slave", type=int, default=1)
    parser.add_argument("--baud", type=int, default=19200)
    parser.add_argument("--parity", choices=["N", "E", "O"], default="N")
    parser.add_argument("--data-bits", type=int, choices=[7, 8], default=8)
    parser.add_argument("--stop-bits", type=int, choices=[1, 2], default=1)
    parser.add_argument("--timeout-ms", type=int, default=1000)
    parser.add_argument("--debug", action="store_true")
    parser.add_argument("commands", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    try:
        commands = parse(args.commands)
    except UsageError as exc:
        print(exc, file=sys.stderr)
        return 2

    logging.basicConfig(stream=sys.stderr, level=logging.DEBUG if args.debug else logging.CRITICAL)
    client = ModbusSerialClient(
        port=args.device,
        framer=ModbusRtuFramer if args.framer == "rtu" else ModbusAsciiFramer,
        baudrate=args.baud,
        bytesize=args.data_bits,
        parity=args.parity,
        stopbits=args.stop_bits,
        timeout=args.timeout_ms / 1000.0,
        retries=0,
        retry_on_empty=False,
        broadcast_enable=True,
    )
    if not client.connect():
        print(f"cannot open {args.device}", file=sys.stderr, flush=True)
        return 1
    runner = Runner(client, args.slave)
    for name, a in commands:
        try:
            line = runner.run(name, a)
        except ModbusException as exc:
            line = "ERR " + " ".join(str(exc).split())
        print(line, flush=True)
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
