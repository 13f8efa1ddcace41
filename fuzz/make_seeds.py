#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets (fuzz/corpus/<target>/): real Modbus frames in each
target's input layout (see the comment at the top of each target). Run it again after changing a
layout; the files are small and kept in the tree."""
import pathlib
import shutil

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def lrc(data):
    return bytes([(-sum(data)) & 0xFF])


def rtu(frame):
    return bytes(frame) + crc16(frame)


def ascii_line(frame):
    whole = bytes(frame) + lrc(frame)
    return b":" + whole.hex().upper().encode() + b"\r\n"


def h(text):
    return bytes.fromhex(text)


def write(target, name, data):
    path = ROOT / target
    path.mkdir(parents=True, exist_ok=True)
    (path / name).write_bytes(data)


# Frames: queries to and replies from server 0x11, and the usual unit-1 examples.
QUERIES = {
    "read_holding": h("01030000000A"),
    "read_holding_1": h("010300000001"),
    "read_coils": h("110100130013"),
    "read_inputs": h("110200C40016"),
    "write_coil": h("110500ACFF00"),
    "write_register": h("110600010003"),
    "write_coils": h("110F0013000A02CD01"),
    "write_registers": h("1110000100020400 0A0102".replace(" ", "")),
    "mask_write": h("1116000400F20025"),
    "broadcast_write": h("000600010003"),
}
REPLIES = {
    "holding_reply": h("010302000A"),
    "coils_reply": h("110103CD6B05"),
    "exception_reply": h("118302"),
    "write_echo": h("110600010003"),
}


def codec_seeds():
    for name, frame in {**QUERIES, **REPLIES}.items():
        write("fuzz_codec", f"rtu_{name}", rtu(frame))
        write("fuzz_codec", f"ascii_{name}", ascii_line(frame))
    write("fuzz_codec", "ascii_lower_case", b":010300000001fb\r\n")
    write("fuzz_codec", "rtu_bad_crc", rtu(QUERIES["read_holding"])[:-1] + b"\x00")


# Indices into the query table of fuzz_client_completion.cpp, with a right reply to each.
CLIENT_REPLIES = [
    (0, h("11010101")),
    (1, h("110103CD6B05")),
    (3, h("110203ACDB35")),
    (4, h("110500ACFF00")),
    (6, h("110F0013000A")),
    (8, h("110306022B00000064")),
    (10, h("110402000A")),
    (11, h("110600010003")),
    (12, h("111000010002")),
    (14, h("1116000400F20025")),
    (15, h("11170C00FE0ACD00010003000D00FF")),
    (17, h("11076D")),
    (18, h("11080000A537")),
    (21, h("110800020000")),
    (33, h("11110511FF010203")),
    (34, h("11140C05060DFE002005063 3CD0040".replace(" ", ""))),
    (36, h("11150D06000400070003 06AF04BE100D".replace(" ", ""))),
    (38, h("11410102")),
    (39, h("22030200 01".replace(" ", ""))),
    (8, h("118302")),
]


def client_seeds():
    for n, (index, body) in enumerate(CLIENT_REPLIES):
        for ascii_rig in (False, True):
            pick = index | (0x80 if ascii_rig else 0)
            write("fuzz_client_completion", f"reply_{n:02d}_{'ascii' if ascii_rig else 'rtu'}",
                  bytes([pick, 0x01, len(body)]) + body)
    # Another server's frame first, then the right reply.
    other = h("22030200 01".replace(" ", ""))
    right = h("110306022B00000064")
    write("fuzz_client_completion", "unexpected_then_reply",
          bytes([8, 0x01, len(other)]) + other + bytes([0x01, len(right)]) + right)
    write("fuzz_client_completion", "timeout", bytes([8]))


SERVER_REQUESTS = {
    "read_coils": h("0100130013"),
    "read_inputs": h("0200C40016"),
    "read_holding": h("03006B0003"),
    "read_input_registers": h("0400080001"),
    "write_coil": h("0500ACFF00"),
    "write_register": h("0600010003"),
    "write_coils": h("0F0013000A02CD01"),
    "write_registers": h("100001000204000A0102"),
    "mask_write": h("16000400F20025"),
    "read_max_coils": h("01000007D8"),
    # Requests cut short, or whose byte count disagrees with the quantity: refused with code 3.
    "short_read_holding": h("030000"),
    "short_write_register": h("06000412"),
    "short_write_registers": h("1000010002040001"),
    "byte_count_mismatch": h("100001000205000A0102"),
    # What a line that echoes brings back after an exception reply: never to be answered.
    "echoed_exception_reply": h("8302"),
}

EXTENDED_REQUESTS = {
    "exception_status": h("07"),
    "report_server_id": h("11"),
    "mask_write": h("16000400F20025"),
    "read_write": h("1700000004000100020400010002"),
    "read_write_byte_count_mismatch": h("17000000040001000203000100"),
    "diag_echo": h("080000A537"),
    "diag_bus_messages": h("08000B0000"),
    "diag_listen_only": h("0800040000"),
    "diag_restart": h("080001FF00"),
    "diag_unknown": h("0800030A00"),
    "device_id_basic": h("2B0E0100"),
    "device_id_individual": h("2B0E0402"),
    "device_id_bad_access": h("2B0E0700"),
    "other_encapsulated": h("2B0D0100"),
}


def server_seeds():
    for name, request in SERVER_REQUESTS.items():
        write("fuzz_server", f"rtu_{name}", bytes([0, 0]) + request)
        write("fuzz_server", f"ascii_{name}", bytes([1, 0]) + request)
        write("fuzz_server", f"broadcast_{name}", bytes([2 | 4, 0]) + request)
    # Scripts: refuse, raise, emit an exception reply (server busy), mixed.
    write("fuzz_server", "script_refuse", bytes([0, 1, 0x00]) + SERVER_REQUESTS["read_holding"])
    write("fuzz_server", "script_raise_get", bytes([0, 3, 0x03, 0x03, 0x17]) + SERVER_REQUESTS["read_holding"])
    write("fuzz_server", "script_emit_busy", bytes([0, 2, 0x03, 0xBB]) + SERVER_REQUESTS["read_coils"])
    write("fuzz_server", "script_write_illegal_value", bytes([0, 2, 0x03, 0x01]) + SERVER_REQUESTS["write_registers"])
    # The commands served with the extended commands on (configuration bit 8).
    for name, request in EXTENDED_REQUESTS.items():
        write("fuzz_server", f"extended_rtu_{name}", bytes([8, 0]) + request)
        write("fuzz_server", f"extended_broadcast_{name}", bytes([8 | 2 | 4, 0]) + request)


def file_record_seeds():
    # List operations: add, add with values, set a value, adjust, delete.
    write("fuzz_file_records", "list_ops", bytes([0,
                                                   0, 0, 0x00, 0x04, 0x00, 0x01, 0x00, 0x02,
                                                   1, 0, 0x00, 0x03, 0x27, 0x0F, 1, 0x12, 0x34,
                                                   8, 0, 0x00, 0x01, 0xAB, 0xCD,
                                                   7, 1, 0x27, 0x0E, 0x00, 0x02,
                                                   2, 0]))
    # Read File Record of two records, right reply; the same with one byte changed.
    records = bytes([1, 0x00, 0x04, 0x00, 0x01, 2, 0x00, 0x03, 0x00, 0x09, 2])
    values = bytes([0x0D, 0xFE, 0x00, 0x20, 0x33, 0xCD, 0x00, 0x40])
    write("fuzz_file_records", "read_right", bytes([1, 0x01]) + records + values + bytes([0, 5, 0]))
    write("fuzz_file_records", "read_changed", bytes([1, 0x03]) + records + values + bytes([0, 5, 0x10]))
    write("fuzz_file_records", "read_ascii", bytes([1, 0x81]) + records + values + bytes([0, 5, 0]))
    # Write File Record of one record of three registers, echoed back.
    write("fuzz_file_records", "write_right",
          bytes([2, 0x01, 1, 0x00, 0x04, 0x00, 0x07, 3, 0x06, 0xAF, 0x04, 0xBE, 0x10, 0x0D, 0, 3, 0]))
    # Packed bits: capacity 8, size 4, position 1, 19 bits, out capacity 8.
    write("fuzz_file_records", "packed_bits", bytes([3, 8, 4, 1, 0x00, 19, 8, 0xCD, 0x6B, 0x05, 0xFF]))


def line_seeds():
    def chunk(data, control=0):
        return bytes([control | (0x80 if len(data) > 255 else 0), len(data) & 0xFF]) + data

    # Client: reads of one holding register answered, then another server's reply and the right one.
    write("fuzz_line", "client_rtu", bytes([0]) + chunk(rtu(h("110302002A"))) + chunk(rtu(h("11830206")[:3])))
    write("fuzz_line", "client_unexpected", bytes([0]) + chunk(rtu(h("220302002A"))) + chunk(rtu(h("110302002A"))))
    write("fuzz_line", "client_ascii", bytes([4]) + chunk(ascii_line(h("110302002A"))))
    # The line echoes the query: echo and reply in one read, and the echo alone before the reply.
    write("fuzz_line", "client_echo", bytes([16]) + chunk(rtu(h("110302002A")), 0x40))
    write("fuzz_line", "client_echo_alone", bytes([16]) + chunk(b"", 0x40) + chunk(rtu(h("110302002A"))))
    # Server: requests for the local server 0x22, another address and a broadcast.
    write("fuzz_line", "server_rtu", bytes([1]) + chunk(rtu(h("220300100002"))) + chunk(rtu(h("010300000001")))
          + chunk(rtu(h("000600010003"))) + chunk(b"\x01\x02\x03"))
    write("fuzz_line", "server_ascii", bytes([1 | 4]) + chunk(ascii_line(h("220100000010"))))
    # Monitor: a query and its reply, and noise.
    write("fuzz_line", "monitor_rtu", bytes([2]) + chunk(rtu(h("010300000001"))) + chunk(rtu(h("010302000A")))
          + chunk(b"\xff\x00\xff"))
    write("fuzz_line", "monitor_ascii_close_at_once", bytes([2 | 4 | 8]) + chunk(ascii_line(h("010300000001"))))


if __name__ == "__main__":
    shutil.rmtree(ROOT, ignore_errors=True)
    codec_seeds()
    client_seeds()
    server_seeds()
    file_record_seeds()
    line_seeds()
