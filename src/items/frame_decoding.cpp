/*
 * Decode sorts each captured frame into query, reply or unknown and writes it out in words. FitOf
 * narrows the choice by the data's length, and where both readings fit, the turn kept from the
 * frames before decides. The query's server, command, start and count are kept until a reply or an
 * unknown frame closes the turn, which is why frames must come in capture order. The text helpers
 * take their lengths from what FitOf has tested.
 */
#include "frame_decoding.h"

#include <algorithm>
#include <cstdio>

namespace quillon::items {

const char* CommandCodeName(uint8_t Code) {
  switch (Code) {
    case 1: return "Read Coils";
    case 2: return "Read Discrete Inputs";
    case 3: return "Read Holding Registers";
    case 4: return "Read Input Registers";
    case 5: return "Write Single Coil";
    case 6: return "Write Single Register";
    case 7: return "Read Exception Status";
    case 8: return "Diagnostics";
    case 15: return "Write Multiple Coils";
    case 16: return "Write Multiple Registers";
    case 17: return "Report Server ID";
    case 20: return "Read File Record";
    case 21: return "Write File Record";
    case 22: return "Mask Write Register";
    case 23: return "Read Write Multiple Registers";
    default: return "Uknown command";  // the log's established spelling
  }
}

namespace {

// Modbus sends the high byte first: 01 2C gives 300. The caller must have two bytes at Data.
uint16_t Word(const uint8_t* Data) { return static_cast<uint16_t>(Data[0] << 8 | Data[1]); }

// Whether the data has a query's or a reply's length for the command.
struct TFit {
  bool Query = false;
  bool Reply = false;
};

// The even byte count asked of register replies also keeps them apart from the 4-byte read query,
// as a reply of 4 bytes would need a byte count of 3. Coil replies have no such rule: data 03 00
// 00 01 fits both for command 1.
TFit FitOf(uint8_t Command, const uint8_t* D, size_t N) {
  const bool counted = N >= 1 && N == 1u + D[0];  // a byte count, then that many bytes
  switch (Command) {
    case 1:
    case 2: return {N == 4, counted};
    case 3:
    case 4: return {N == 4, counted && D[0] % 2 == 0};
    case 5:
    case 6: return {N == 4, N == 4};
    case 15:
    case 16: return {N >= 5 && N == 5u + D[4], N == 4};
    case 22: return {N == 6, N == 6};
    case 23: return {N >= 9 && N == 9u + D[8], counted && D[0] % 2 == 0};
    default: return {true, true};  // no rule here: the turn decides
  }
}

std::string Hex(const uint8_t* D, size_t N) {
  std::string text;
  for (size_t i = 0; i < N; ++i) {
    char digits[4];
    std::snprintf(digits, sizeof digits, i ? " %02X" : "%02X", D[i]);
    text += digits;
  }
  return text;
}

std::string Registers(const uint8_t* D, size_t Count) {
  std::string text;
  for (size_t i = 0; i < Count; ++i) text += (i ? " " : "") + std::to_string(Word(D + 2 * i));
  return text;
}

// The lowest bit of each byte comes first: a byte of 05 with Count 3 gives 1 0 1.
std::string Bits(const uint8_t* D, size_t Count) {
  std::string text;
  for (size_t i = 0; i < Count; ++i) text += (i ? " " : "") + std::to_string((D[i / 8] >> (i % 8)) & 1);
  return text;
}

std::string Range(uint16_t Start, uint16_t Count) {
  return "start " + std::to_string(Start) + ", count " + std::to_string(Count);
}

}  // namespace

TDecodedFrame TFrameDecoder::Decode(uint8_t Server, uint8_t Command, const uint8_t* D, size_t N) {
  TDecodedFrame out;
  const uint8_t function = Command & 0x7F;
  const std::string name = CommandCodeName(function);
  // The high bit marks an exception reply, so 83 hex is command 3 refused. It ends the turn
  // whatever query was open.
  if (Command & 0x80) {
    out.Kind = TFrameKind::Reply;
    out.Text = "Reply from server " + std::to_string(Server) + ": " + name + ", exception " +
               (N == 1 ? std::to_string(D[0]) : Hex(D, N));
    FNext = TFrameKind::Query;
    FHaveQuery = false;
    return out;
  }
  const TFit fit = FitOf(function, D, N);
  if (fit.Query && fit.Reply) {
    // A reply answers the query before it, from the server asked; anything else opens a turn.
    const bool answers = FNext == TFrameKind::Reply && FHaveQuery && FQueryServer == Server && FQueryCommand == function;
    // Take equal Write Single Register frames of server 1 on a fresh decoder: the first is a query
    // since no turn is known, the second repeats its server and command and is the reply, and a
    // third would be a query again.
    out.Kind = answers || (FNext == TFrameKind::Reply && !FHaveQuery) ? TFrameKind::Reply : TFrameKind::Query;
  } else if (fit.Query || fit.Reply) {
    out.Kind = fit.Query ? TFrameKind::Query : TFrameKind::Reply;
  }

  std::string detail;
  if (out.Kind == TFrameKind::Query) {
    // A kind is set only when the length fitted, so these branches may index D; commands without a
    // length rule take none of them.
    if (function >= 1 && function <= 4) {
      detail = Range(Word(D), Word(D + 2));
    } else if (function == 5) {
      detail = "address " + std::to_string(Word(D)) + ", value " + (Word(D + 2) ? "ON" : "OFF");
    } else if (function == 6) {
      detail = "address " + std::to_string(Word(D)) + ", value " + std::to_string(Word(D + 2));
    } else if (function == 15) {
      // The smaller of the count and the bits sent: count 10 with a byte count of 1 shows 8
      // values.
      detail = Range(Word(D), Word(D + 2)) + ", values " + Bits(D + 5, std::min<size_t>(Word(D + 2), 8u * D[4]));
    } else if (function == 16) {
      detail = Range(Word(D), Word(D + 2)) + ", values " + Registers(D + 5, D[4] / 2u);
    } else if (function == 22) {
      detail = "address " + std::to_string(Word(D)) + ", AND mask " + std::to_string(Word(D + 2)) + ", OR mask " +
               std::to_string(Word(D + 4));
    } else if (function == 23) {
      detail = "read " + Range(Word(D), Word(D + 2)) + ", write " + Range(Word(D + 4), Word(D + 6)) + ", values " +
               Registers(D + 9, D[8] / 2u);
    }
    FHaveQuery = true;
    FQueryServer = Server;
    FQueryCommand = function;
    FQueryStart = N >= 2 ? Word(D) : 0;
    FQueryCount = N >= 4 ? Word(D + 2) : 0;
  } else if (out.Kind == TFrameKind::Reply) {
    const bool answered = FHaveQuery && FQueryServer == Server && FQueryCommand == function;
    const std::string from = answered ? " from " + std::to_string(FQueryStart) : "";
    if (function == 1 || function == 2) {
      // A reply's last byte may be padded, and only the query tells the real count: 10 coils come
      // in 2 bytes, shown as 10 values when the query is known and as 16 when it is not.
      const size_t count = answered ? std::min<size_t>(FQueryCount, 8u * D[0]) : 8u * D[0];
      detail = std::to_string(count) + " values" + from + ": " + Bits(D + 1, count);
    } else if (function == 3 || function == 4 || function == 23) {
      detail = std::to_string(D[0] / 2) + " values" + from + ": " + Registers(D + 1, D[0] / 2u);
    } else if (function == 5) {
      detail = "address " + std::to_string(Word(D)) + ", value " + (Word(D + 2) ? "ON" : "OFF");
    } else if (function == 6) {
      detail = "address " + std::to_string(Word(D)) + ", value " + std::to_string(Word(D + 2));
    } else if (function == 15 || function == 16) {
      detail = Range(Word(D), Word(D + 2));
    } else if (function == 22) {
      detail = "address " + std::to_string(Word(D)) + ", AND mask " + std::to_string(Word(D + 2)) + ", OR mask " +
               std::to_string(Word(D + 4));
    }
    // One query gets one reply; a later reply no longer borrows its start and count.
    FHaveQuery = false;
  }
  if (detail.empty()) detail = N ? "data " + Hex(D, N) : "no data";

  switch (out.Kind) {
    case TFrameKind::Query:
      out.Text = (Server ? "Query to server " + std::to_string(Server) : std::string("Broadcast query")) + ": ";
      // Nobody answers a broadcast: the next frame is another query.
      FNext = Server ? TFrameKind::Reply : TFrameKind::Query;
      break;
    case TFrameKind::Reply:
      out.Text = "Reply from server " + std::to_string(Server) + ": ";
      FNext = TFrameKind::Query;
      break;
    case TFrameKind::Unknown:
      out.Text = "Frame of server " + std::to_string(Server) + " (neither a query nor a reply): ";
      // With no turn known, the next frame that fits both ways is taken for a query.
      FNext = TFrameKind::Unknown;
      FHaveQuery = false;
      break;
  }
  out.Text += name + ", " + detail;
  return out;
}

}  // namespace quillon::items
