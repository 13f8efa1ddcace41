#!/usr/bin/python3
"""pymodbus serial server used as an interoperation peer (RTU or ASCII).

Usage:
  pymodbus_server.py --device PATH [--framer rtu|ascii] [--slave N] [--baud B]
                     [--parity N|E|O] [--data-bits 7|8] [--stop-bits 1|2] [--debug]
  pymodbus_server.py --tcp PORT [--framer rtu|ascii] [--slave N] [--debug]
Defaults: RTU, slave 1, 19200 baud, parity N, 8 data bits, 1 stop bit. On a
pseudo-terminal keep parity N: pyserial fails to open it with parity.
With --tcp the frames travel over TCP instead (RTU over TCP, as a serial device
server carries them): it listens on 127.0.0.1:PORT, 0 letting the system choose.

Register map, the same as the libmodbus peer's (100 entries per table, protocol
addresses 0..99, anything outside is answered with exception 2):
  coils            i: 1 when i % 3 == 0, else 0
  discrete inputs  i: 1 when i % 4 == 1, else 0
  holding regs     i: 1000 + i
  input regs       i: 2000 + i
Requests to other slave ids get no answer; slave 0 is a broadcast.

Output contract (stdout, one line each, flushed at once):
  READY                          the port is open and requests are served
  LISTENING PORT                 with --tcp, just before READY: the port it listens on
  WROTE coils|hr A N v0 .. vN-1  a served write changed addresses A..A+N-1; the
                                 values are the map's content after it
  MAP coils|di|hr|ir v0 .. v99   on SIGUSR1, the whole map, one line per table,
  END                            followed by END
Errors and pymodbus's log go to stderr. The server runs until SIGTERM/SIGINT or
until the far end of the line goes away; it exits 0 then, 1 when the port
cannot be opened and 2 on a usage error.
"""
import argparse
import asyncio
import logging
import signal
import sys

import serial
from pymodbus.datastore import (
    ModbusSequentialDataBlock,
    ModbusServerContext,
    ModbusSlaveContext,
)
from pymodbus.server.async_io import ModbusSerialServer, ModbusTcpServer
from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer

MAP_SIZE = 100


def emit(line):
    print(line, flush=True)


class ReportingBlock(ModbusSequentialDataBlock):
    """A data block that reports every write it takes."""

    def __init__(self, name, values):
        super().__init__(0, values)
        self.name = name

    def setValues(self, address, values):  # noqa: N802 (pymodbus's name)
        super().setValues(address, values)
        count = len(values) if isinstance(values, list) else 1
        now = self.getValues(address, count)
        emit(f"WROTE {self.name} {address} {count} " + " ".join(str(int(v)) for v in now))

    def line(self):
        return " ".join(str(int(v)) for v in self.getValues(0, MAP_SIZE))


def main():
    parser = argparse.ArgumentParser()
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--device")
    where.add_argument("--tcp", type=int)
    parser.add_argument("--framer", choices=["rtu", "ascii"], default="rtu")
    parser.add_argument("--slave", type=int, default=1)
    parser.add_argument("--baud", type=int, default=19200)
    parser.add_argument("--parity", choices=["N", "E", "O"], default="N")
    parser.add_argument("--data-bits", type=int, choices=[7, 8], default=8)
    parser.add_argument("--stop-bits", type=int, choices=[1, 2], default=1)
    parser.add_argument("--debug", action="store_true")
    args = parser.parse_args()  # exits with status 2 on a usage error

    logging.basicConfig(stream=sys.stderr, level=logging.DEBUG if args.debug else logging.WARNING)

    blocks = {
        "co": ReportingBlock("coils", [i % 3 == 0 for i in range(MAP_SIZE)]),
        "di": ReportingBlock("di", [i % 4 == 1 for i in range(MAP_SIZE)]),
        "hr": ReportingBlock("hr", [1000 + i for i in range(MAP_SIZE)]),
        "ir": ReportingBlock("ir", [2000 + i for i in range(MAP_SIZE)]),
    }
    # zero_mode: protocol address 0 is the block's first element.
    store = ModbusSlaveContext(zero_mode=True, **blocks)
    context = ModbusServerContext(slaves={args.slave: store}, single=False)
    return asyncio.run(serve(args, context, blocks))


async def serve(args, context, blocks):
    loop = asyncio.get_running_loop()
    done = asyncio.Event()
    if args.tcp is not None:
        return await serve_tcp(args, context, blocks, loop, done)
    server = ModbusSerialServer(
        context,
        ModbusRtuFramer if args.framer == "rtu" else ModbusAsciiFramer,
        port=args.device,
        baudrate=args.baud,
        bytesize=args.data_bits,
        parity=args.parity,
        stopbits=args.stop_bits,
        ignore_missing_slaves=True,
        broadcast_enable=True,
    )
    # The far end went away: leave rather than serve a dead line.
    server.on_connection_lost = done.set
    try:
        await server.start()
    except serial.SerialException as exc:
        print(f"cannot open {args.device}: {exc}", file=sys.stderr, flush=True)
        return 1
    if server.transport is None:
        print(f"cannot open {args.device}", file=sys.stderr, flush=True)
        return 1

    await run_until_done(blocks, loop, done)
    if server.transport is not None:
        server.transport.close()
    return 0


async def serve_tcp(args, context, blocks, loop, done):
    server = ModbusTcpServer(
        context,
        ModbusRtuFramer if args.framer == "rtu" else ModbusAsciiFramer,
        address=("127.0.0.1", args.tcp),
        allow_reuse_address=True,
        ignore_missing_slaves=True,
        broadcast_enable=True,
    )
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    emit(f"LISTENING {server.server.sockets[0].getsockname()[1]}")
    await run_until_done(blocks, loop, done)
    server.server.close()
    task.cancel()
    return 0


async def run_until_done(blocks, loop, done):
    def dump():
        for key in ("co", "di", "hr", "ir"):
            emit(f"MAP {blocks[key].name} {blocks[key].line()}")
        emit("END")

    loop.add_signal_handler(signal.SIGTERM, done.set)
    loop.add_signal_handler(signal.SIGINT, done.set)
    loop.add_signal_handler(signal.SIGUSR1, dump)
    emit("READY")
    await done.wait()


if __name__ == "__main__":
    sys.exit(main())
