// The server tests' side of the line: an application's item map that records every question
// the server asks, and a fixture that hands the server one request at a time.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "connection_fixture.h"
#include "core_access.h"
#include "hex.h"
#include "quillon/server.h"

namespace quillon::test {
namespace {

constexpr uint8_t ServerAddress = 0x11;

std::string Join(const std::vector<std::string>& Items) {
  std::string text;
  for (const auto& item : Items) text += (text.empty() ? "" : ";") + item;
  return text;
}

// The application's side of a server: an item map and a record of every question it was asked.
// An item exists when it is in the map; a write is allowed where it exists, unless its address is
// in IllegalValue. Gets and sets raise for the addresses in FailingGet / FailingSet.
struct TItemMap {
  std::map<uint16_t, bool> Coils, Inputs;
  std::map<uint16_t, uint16_t> Holding, InputRegs;
  std::set<uint16_t> IllegalValue, FailingGet, FailingSet;
  std::set<uint8_t> Refused;
  std::vector<std::string> Calls;

  void Log(const std::string& Name, long long A, std::optional<long long> B = std::nullopt) {
    Calls.push_back(Name + " " + std::to_string(A) + (B ? "=" + std::to_string(*B) : ""));
  }

  template <typename V>
  void Get(const char* Name, const std::map<uint16_t, V>& Items, uint16_t Addr, V& Value) {
    Log(Name, Addr);
    if (FailingGet.count(Addr)) throw std::runtime_error("get failed");
    Value = Items.at(Addr);
  }

  template <typename V>
  void CanWrite(const char* Name, const std::map<uint16_t, V>& Items, uint16_t Addr, V Value,
                TItemWriteStatus& Status) {
    Log(Name, Addr, Value);
    if (Items.count(Addr)) Status = IllegalValue.count(Addr) ? iwsIllegalValue : iwsAllowWrite;
  }

  template <typename V>
  void Set(const char* Name, std::map<uint16_t, V>& Items, uint16_t Addr, V Value) {
    Log(Name, Addr, Value);
    if (FailingSet.count(Addr)) throw std::runtime_error("set failed");
    Items[Addr] = Value;
  }

  void Attach(TModbusServer& S) {
    S.OnAcceptCommand = [this](TObject&, uint8_t Command, bool& Accept) {
      Log("Accept", Command);
      Accept = !Refused.count(Command);
    };
    S.OnCommandHandlerException = [this](TObject&, uint8_t Command, TServerException E, uint8_t Code) {
      Calls.push_back("Exception " + std::to_string(Command) + "," + std::to_string(int(E)) + "," +
                      std::to_string(Code));
    };
    S.OnCanReadCoil = [this](TObject&, uint16_t A, bool& Allow) {
      Log("CanReadCoil", A);
      Allow = Coils.count(A);
    };
    S.OnCanReadDiscreteInput = [this](TObject&, uint16_t A, bool& Allow) {
      Log("CanReadInput", A);
      Allow = Inputs.count(A);
    };
    S.OnCanReadHoldingRegister = [this](TObject&, uint16_t A, bool& Allow) {
      Log("CanReadHolding", A);
      Allow = Holding.count(A);
    };
    S.OnCanReadInputRegister = [this](TObject&, uint16_t A, bool& Allow) {
      Log("CanReadInputReg", A);
      Allow = InputRegs.count(A);
    };
    S.OnGetCoilValue = [this](TObject&, uint16_t A, bool& V) { Get("GetCoil", Coils, A, V); };
    S.OnGetDiscreteInputValue = [this](TObject&, uint16_t A, bool& V) { Get("GetInput", Inputs, A, V); };
    S.OnGetHoldingRegisterValue = [this](TObject&, uint16_t A, uint16_t& V) { Get("GetHolding", Holding, A, V); };
    S.OnGetInputRegisterValue = [this](TObject&, uint16_t A, uint16_t& V) { Get("GetInputReg", InputRegs, A, V); };
    S.OnCanWriteCoil = [this](TObject&, uint16_t A, bool V, TItemWriteStatus& St) {
      CanWrite("CanWriteCoil", Coils, A, V, St);
    };
    S.OnCanWriteHoldingRegister = [this](TObject&, uint16_t A, uint16_t V, TItemWriteStatus& St) {
      CanWrite("CanWriteHolding", Holding, A, V, St);
    };
    S.OnSetCoilValue = [this](TObject&, uint16_t A, bool V) { Set("SetCoil", Coils, A, V); };
    S.OnSetHoldingRegisterValue = [this](TObject&, uint16_t A, uint16_t V) { Set("SetHolding", Holding, A, V); };
  }
};

template <typename V>
std::map<uint16_t, V> Items(uint16_t Start, const std::vector<V>& Values) {
  std::map<uint16_t, V> items;
  for (size_t i = 0; i < Values.size(); ++i) items[static_cast<uint16_t>(Start + i)] = Values[i];
  return items;
}

std::string Repeat(const std::string& Text, int Count) {
  std::string all;
  for (int i = 0; i < Count; ++i) all += Text;
  return all;
}

// "Name a;Name a+1;..." for Count consecutive addresses.
std::string Each(const std::string& Name, int Start, int Count) {
  std::vector<std::string> calls;
  for (int i = 0; i < Count; ++i) calls.push_back(Name + " " + std::to_string(Start + i));
  return Join(calls);
}

class ServerTest : public ConnectionFixture {
 public:
  void SetUp() override {
    OpenConnection(cmServer);
    Server.SetAddress(ServerAddress);
    Server.SetConnection(&Conn);
    Map.Attach(Server);
  }

  std::unique_ptr<TModbusTransaction> MakeTransaction(const Bytes& Frame, bool AppendCheck = true) {
    auto t = std::make_unique<TModbusTransaction>(static_cast<uint32_t>(Conn.GetCodec().GetFrameCapacity()));
    // Defined bytes behind the request, for the reads that run past a short one.
    const Bytes zeros(static_cast<size_t>(Conn.GetCodec().GetFrameCapacity()), 0);
    t->GetQueryBuffer().PutBlock(zeros.data(), static_cast<int32_t>(zeros.size()));
    t->GetQueryBuffer().SetSize(0);
    const Bytes query = AppendCheck ? WithCRC(Frame) : Frame;
    t->GetQueryBuffer().PutBlock(query.data(), static_cast<int32_t>(query.size()));
    t->Info.Address = Frame.at(0);
    return t;
  }

  static Bytes ReplyOf(const TModbusTransaction& T) {
    const TModbusBuffer& reply = T.GetReplyBuffer();
    return Bytes(reply.GetStartPtr(), reply.GetStartPtr() + reply.GetSize());
  }

  // One request (address byte first, no error check) through ProcessTransaction; the reply buffer.
  Bytes Process(const Bytes& Frame, bool AppendCheck = true) {
    auto t = MakeTransaction(Frame, AppendCheck);
    TCoreAccess::ProcessTransaction(Server, *t);
    return ReplyOf(*t);
  }

  void ResetMap() {
    Map = TItemMap{};
    Map.Attach(Server);
  }

  TModbusServer Server{nullptr};
  TItemMap Map;
};

struct TRequestCase {
  const char* Name;
  std::function<void(TItemMap&, TModbusServer&)> Setup;
  std::string Request;  // address byte first, without the error check
  std::string Reply;    // without the error check; "" for an empty reply buffer
  std::optional<std::string> Calls;  // the application's callbacks in order, when checked
  bool AppendCheck = true;
};

const auto NoSetup = [](TItemMap&, TModbusServer&) {};

// Runs each case on a fresh item map: the reply, and the callbacks when the case lists them.
// Before, when given, runs ahead of each case's own setup.
inline void ExpectTabledReplies(ServerTest& T, const std::vector<TRequestCase>& Cases,
                                const std::function<void()>& Before = {}) {
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    T.ResetMap();
    if (Before) Before();
    c.Setup(T.Map, T.Server);
    const Bytes reply = T.Process(FromHex(c.Request), c.AppendCheck);
    EXPECT_EQ(ToHex(reply), c.Reply.empty() ? "" : ToHex(WithCRC(FromHex(c.Reply))));
    if (c.Calls) {
      EXPECT_EQ(Join(T.Map.Calls), *c.Calls);
    }
  }
}

}  // namespace
}  // namespace quillon::test
