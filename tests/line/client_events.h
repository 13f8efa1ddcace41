// Records every event of a client as one line of text, so that tests can state outcomes as
// table rows ("HoldingRegistersRead 107 3 022B 0000 0064").
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "hex.h"
#include "quillon/client.h"

namespace quillon::test {

// Info is a copy taken when the event is raised, so it can be examined after the transaction is
// gone.
struct TRecordedEvent {
  std::string Text;
  TTransactionInfo Info;
};

// One character for each bit in index order and no separators; an empty list gives an empty
// string.
inline std::string BitText(const TBitValues& Bits) {
  std::string s;
  for (const bool b : Bits) s += b ? '1' : '0';
  return s;
}

// Each value brings its own leading space, so callers append the result directly to a count or a
// colon, and an empty list adds nothing.
inline std::string RegText(const TRegValues& Values) {
  std::string s;
  // Needs six characters: the space, four digits and the terminating null.
  char word[8];
  for (const uint16_t v : Values) {
    std::snprintf(word, sizeof word, " %04X", v);
    s += word;
  }
  return s;
}

inline std::string HexByte(uint8_t Value) {
  // Two digits and the terminating null fit, as the parameter cannot exceed FF.
  char text[4];
  std::snprintf(text, sizeof text, "%02X", Value);
  return text;
}

// Puts a frame into a buffer as the codec would leave it: size set, cursor at the end.
inline void FillBuffer(TModbusBuffer& Buffer, const Bytes& Frame) {
  // Drops what an earlier use left behind, so the final size is that of Frame alone.
  Buffer.SetSize(0);
  Buffer.PutBlock(Frame.data(), static_cast<int32_t>(Frame.size()));
}

// Installs its handlers once, in the constructor. They hold this object's address, so it has to
// stay in place for as long as the client can raise events. Handlers a fixture adds for other
// commands may push to Events too and then share its order.
class TClientRecorder {
 public:
  std::vector<TRecordedEvent> Events;

  // A copy would have its own Events list while the client's handlers went on writing to the
  // original's.
  TClientRecorder(const TClientRecorder&) = delete;
  TClientRecorder& operator=(const TClientRecorder&) = delete;
  explicit TClientRecorder(TModbusClient& Client) {
    auto add = [this](const TTransactionInfo& Info, std::string Text) { Events.push_back({std::move(Text), Info}); };
    // Makes a handler for a given event name, since the three bit events differ in nothing else.
    // Name is kept as a pointer, which is fine for the string literals passed below.
    const auto bits = [add](const char* Name) {
      return [add, Name](TObject&, const TTransactionInfo& Info, uint16_t Start, uint16_t Count,
                         const TBitValues& Bits) {
        add(Info, std::string(Name) + " " + std::to_string(Start) + " " + std::to_string(Count) + " " +
                      BitText(Bits));
      };
    };
    // The same for register values. No space is added before RegText, because its result starts
    // with one.
    const auto regs = [add](const char* Name) {
      return [add, Name](TObject&, const TTransactionInfo& Info, uint16_t Start, uint16_t Count,
                         const TRegValues& Values) {
        add(Info, std::string(Name) + " " + std::to_string(Start) + " " + std::to_string(Count) + RegText(Values));
      };
    };
    Client.OnCoilsRead = bits("CoilsRead");
    Client.OnDiscreteInputsRead = bits("DiscreteInputsRead");
    Client.OnMultipleCoilsWrite = bits("MultipleCoilsWrite");
    Client.OnHoldingRegistersRead = regs("HoldingRegistersRead");
    Client.OnInputRegistersRead = regs("InputRegistersRead");
    Client.OnMultipleRegistersWrite = regs("MultipleRegistersWrite");
    Client.OnSingleCoilWrite = [add](TObject&, const TTransactionInfo& Info, uint16_t Addr, bool Value) {
      add(Info, "SingleCoilWrite " + std::to_string(Addr) + " " + (Value ? "1" : "0"));
    };
    Client.OnSingleRegisterWrite = [add](TObject&, const TTransactionInfo& Info, uint16_t Addr, uint16_t Value) {
      // A single value goes through RegText as a list of one, which gives it the same four-digit
      // form as the others.
      add(Info, "SingleRegisterWrite " + std::to_string(Addr) + RegText({Value}));
    };
    Client.OnSingleRegisterMaskWrite = [add](TObject&, const TTransactionInfo& Info, uint16_t Addr, uint16_t And,
                                             uint16_t Or) {
      add(Info, "SingleRegisterMaskWrite " + std::to_string(Addr) + RegText({And, Or}));
    };
    Client.OnMultipleRegistersReadWrite = [add](TObject&, const TTransactionInfo& Info, uint16_t StartRead,
                                                uint16_t CountRead, const TRegValues& Read, uint16_t StartWrite,
                                                uint16_t CountWrite, const TRegValues& Written) {
      add(Info, "MultipleRegistersReadWrite " + std::to_string(StartRead) + " " + std::to_string(CountRead) +
                    RegText(Read) + " / " + std::to_string(StartWrite) + " " + std::to_string(CountWrite) +
                    RegText(Written));
    };
    Client.OnCustomTransactionComplete = [this, add](TObject&, TModbusTransaction& T, uint8_t Command) {
      const TModbusBuffer& reply = T.GetReplyBuffer();
      // The bytes are copied now because the handler is only lent the transaction. They are the
      // whole reply frame, and each custom completion replaces those of the one before.
      LastCustomReply.assign(reply.GetStartPtr(), reply.GetStartPtr() + reply.GetSize());
      add(T.Info, "Custom " + HexByte(Command) + (T.Promiscuous ? " promiscuous" : ""));
    };
    Client.OnTransactionProcessed = [add](TObject&, const TTransactionInfo& Info, uint8_t Command, bool Custom) {
      add(Info, "TransactionProcessed " + HexByte(Command) + (Custom ? " custom" : ""));
    };
    // The count is read from the client at the moment of the event. No transaction comes with this
    // event, so Info stays at its defaults.
    Client.OnConsecutiveTimeoutLimitExceed = [this, &Client](TObject&) {
      Events.push_back({"ConsecutiveTimeoutLimitExceed " + std::to_string(Client.GetConsecutiveTimeoutCount()), {}});
    };
  }

  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& e : Events) texts.push_back(e.Text);
    return texts;
  }

  // Empty until a custom transaction completes.
  Bytes LastCustomReply;
};

}  // namespace quillon::test
