// The client end of a TCP line test: a connection on the line's port, a client of server 1 on
// it, and every event recorded.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "client_events.h"
#include "main_thread_wait.h"
#include "quillon/client.h"
#include "quillon/connection.h"

namespace quillon::test {

struct TClientSide {
  TModbusConnection Conn{nullptr};
  TModbusClient Client{nullptr};
  TClientRecorder Events{Client};
  explicit TClientSide(const std::string& Port) {
    Conn.SetPortProperty(Port);
    Conn.SetReceiveTimeout(2000);
    Conn.SetMinimumSilentInterval(10);
    Client.SetConnection(&Conn);
    Client.SetServerAddress(1);
  }
  // Runs the requests one after the other, and gives what each came to.
  std::vector<std::string> Run(const std::vector<std::function<void()>>& Requests) {
    for (const auto& request : Requests) {
      const size_t before = Events.Events.size();
      request();
      // Each request ends in its own event and then TransactionProcessed.
      if (!WaitFor([&] { return Events.Events.size() >= before + 2; }, 8000)) break;
    }
    std::vector<std::string> done;
    for (const auto& e : Events.Events)
      if (e.Text.rfind("TransactionProcessed", 0) != 0)
        done.push_back(e.Text + (e.Info.Reply == srNormalReply ? "" : " (reply " + std::to_string(e.Info.Reply) + ")"));
    return done;
  }
};

}  // namespace quillon::test
