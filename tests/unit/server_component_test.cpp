// The server component without a line: its address, its binding to a connection and its stored
// description.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quillon/messages.h"
#include "quillon/server.h"

namespace quillon {
namespace {

TEST(ServerComponent, AddressAcceptsOnly1To247AndKeepsTheOldValueOtherwise) {
  struct TCase {
    int Value;
    bool Accepted;
  };
  // Both limits are tried together with their outer neighbours, 0 and 248. Each value fits in
  // uint8_t, so the casts below do not change it.
  for (const TCase c : {TCase{0, false}, {248, false}, {255, false}, {247, true}, {2, true}, {1, true}}) {
    SCOPED_TRACE(c.Value);
    TModbusServer server(nullptr);
    // 100 is neither the default of 1 nor a value in the table, so the final check can tell a kept
    // address from one that was reset or overwritten.
    server.SetAddress(100);
    if (c.Accepted) {
      server.SetAddress(static_cast<uint8_t>(c.Value));
      EXPECT_EQ(server.GetAddress(), c.Value);
      continue;
    }
    try {
      server.SetAddress(static_cast<uint8_t>(c.Value));
      // Unlike FAIL(), this does not return from the test, so the kept address and the remaining
      // cases are still checked.
      ADD_FAILURE() << "no exception";
    } catch (const EQuillonError& e) {
      EXPECT_STREQ(e.what(), "Value must be between 1 and 247");
    }
    EXPECT_EQ(server.GetAddress(), 100);
  }
  EXPECT_EQ(TModbusServer(nullptr).GetAddress(), 1);
}

TEST(ServerComponent, BindingRegistersInTheConnectionAndRebindingMovesIt) {
  TModbusConnection a(nullptr), b(nullptr);
  auto server = std::make_unique<TModbusServer>(nullptr);
  server->SetConnection(&a);
  // Binding again to the same connection must not register the server twice; the count below stays
  // at 1.
  server->SetConnection(&a);
  ASSERT_EQ(a.GetServerCount(), 1);
  EXPECT_EQ(a.GetServers(0), server.get());

  server->SetConnection(&b);
  EXPECT_EQ(a.GetServerCount(), 0);
  ASSERT_EQ(b.GetServerCount(), 1);

  // Destroying a bound server takes it off the connection's list, which would otherwise keep a
  // dangling pointer.
  server.reset();
  EXPECT_EQ(b.GetServerCount(), 0);
}

// The connection dies before its servers here, so its destruction has to clear the pointer in both
// of them, not just in one.
TEST(ServerComponent, FreeingTheConnectionEmptiesConnection) {
  auto connection = std::make_unique<TModbusConnection>(nullptr);
  TModbusServer first(nullptr), second(nullptr);
  first.SetConnection(connection.get());
  second.SetConnection(connection.get());
  connection.reset();
  EXPECT_EQ(first.GetConnection(), nullptr);
  EXPECT_EQ(second.GetConnection(), nullptr);
  // Nothing is left pointing at the freed connection: rebinding and destruction are safe.
  TModbusConnection other(nullptr);
  first.SetConnection(&other);
  EXPECT_EQ(other.GetServerCount(), 1);
}

// CheckConnected throws without a connection and also with one that was never activated, so being
// bound is not enough.
TEST(ServerComponent, NotConnectedUntilBoundToAnActiveConnection) {
  TModbusServer server(nullptr);
  EXPECT_THROW(server.CheckConnected(), EQuillonError);
  TModbusConnection connection(nullptr);
  server.SetConnection(&connection);
  try {
    server.CheckConnected();
    FAIL() << "no exception";
  } catch (const EQuillonError& e) {
    EXPECT_STREQ(e.what(), "There is no active connection");
  }
  try {
    server.CheckActiveTransaction();
    FAIL() << "no exception";
  } catch (const EQuillonError& e) {
    EXPECT_STREQ(e.what(), "There is no active transaction");
  }
}

// An address of 1 and an empty connection are the defaults, so the first text holds the name
// alone. Once both are changed, each adds its own line, with the connection written by its
// component name.
TEST(ServerComponent, StoredDescriptionNamesTheConnectionAndOmitsDefaults) {
  TComponent owner(nullptr);
  auto* connection = new TModbusConnection(&owner);
  connection->SetName("ModbusConnection1");
  auto* server = new TModbusServer(&owner);
  server->SetName("ModbusServer1");
  EXPECT_EQ(server->SaveToText(), "Name = ModbusServer1\n");

  server->SetAddress(17);
  server->SetConnection(connection);
  const std::string text = server->SaveToText();
  EXPECT_EQ(text, "Name = ModbusServer1\nAddress = 17\nConnection = ModbusConnection1\n");

  // The loaded text carries no Name line. The connection's name resolves to the existing object
  // under the same owner, which then counts both servers.
  auto* copy = new TModbusServer(&owner);
  copy->LoadFromText("Address = 17\nConnection = ModbusConnection1\n");
  EXPECT_EQ(copy->GetAddress(), 17);
  EXPECT_EQ(copy->GetConnection(), connection);
  EXPECT_EQ(connection->GetServerCount(), 2);

  // The exception type depends on the kind of failure. 0 is a readable number outside 1 to 247 and
  // gives EQuillonError, while an unknown name and 300 give std::invalid_argument. 300 does not
  // fit in uint8_t: cut to eight bits it would be 44 and pass as a valid address. After all three
  // failures the defaults are still in place.
  auto* bad = new TModbusServer(&owner);
  EXPECT_THROW(bad->LoadFromText("Connection = Nowhere\n"), std::invalid_argument);
  EXPECT_THROW(bad->LoadFromText("Address = 0\n"), EQuillonError);
  EXPECT_THROW(bad->LoadFromText("Address = 300\n"), std::invalid_argument);
  EXPECT_EQ(bad->GetAddress(), 1);
  EXPECT_EQ(bad->GetConnection(), nullptr);
}

}  // namespace
}  // namespace quillon
