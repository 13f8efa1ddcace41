// A Modbus TCP gateway to serial lines: an MBAP server whose requests are routed by unit
// address to Quillon connections (each line shared by every TCP client in turn) and answered
// exactly once, with an exception when the line cannot answer. Runs on the calling (main)
// thread; the main-thread queue is served while it runs. Separate library: Quillon::gateway.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillon/export.h"

namespace quillon {

class TModbusConnection;

struct TGatewayOptions {
  // Where to listen: the loopback address unless told otherwise. Port 0 takes a free port.
  std::string ListenAddress = "127.0.0.1";
  uint16_t ListenPort = 502;
  // Also take raw RTU frames over TCP on this port of ListenAddress (0: a free port), as serial
  // device servers and some SCADA drivers send them: one request at a time per connection,
  // each ending by its length and checked by its CRC, answered as an RTU frame.
  std::optional<uint16_t> RtuListenPort;
  // Connections over this are closed as soon as they are accepted.
  uint32_t MaxConnections = 64;
  // A connection with no request and nothing outstanding for this long is closed (0: never).
  std::chrono::milliseconds IdleTimeout{60000};
  // A request begun and not completed within this is dropped with its connection.
  std::chrono::milliseconds RequestTimeout{5000};
  // Requests outstanding per TCP connection and queued per line; past them: exception 0x06.
  uint32_t MaxPendingPerConnection = 32;
  uint32_t MaxPendingPerLine = 512;
  // Every write command is refused with exception 0x01.
  bool ReadOnly = false;
  // Client networks allowed to connect ("192.168.1.0/24", "127.0.0.1"); empty: any.
  std::vector<std::string> AllowedNetworks;
  // A line lost is reopened after this, doubling up to ReopenMaxDelay.
  std::chrono::milliseconds ReopenDelay{250};
  std::chrono::milliseconds ReopenMaxDelay{5000};
};

class QUILLON_GATEWAY_API TModbusGateway {
 public:
  // std::invalid_argument for an address or network that does not parse.
  explicit TModbusGateway(TGatewayOptions Options);
  ~TModbusGateway();
  TModbusGateway(const TModbusGateway&) = delete;
  TModbusGateway& operator=(const TModbusGateway&) = delete;

  // Routes units FirstUnit..LastUnit (1-247) to Connection, a client connection the
  // application configured and keeps alive while the gateway runs; the gateway opens it.
  // std::invalid_argument when the range is empty or overlaps another line's.
  void AddLine(const std::string& Name, TModbusConnection& Connection, uint8_t FirstUnit, uint8_t LastUnit);

  // Opens the lines (one that fails is retried later) and starts listening (std::system_error
  // when the address cannot be had).
  void Start();
  // The port listened on (useful with ListenPort 0).
  uint16_t GetLocalPort() const;
  // The RTU-over-TCP port listened on; 0 when there is none.
  uint16_t GetRtuLocalPort() const;

  // Serves until Stop(): network, timers and the main-thread queue.
  void Run();
  // Serves for at most Duration, or until Stop().
  void RunFor(std::chrono::milliseconds Duration);
  // Ends Run() soon; callable from any handler.
  void Stop();

  // Calls OnReadable on this thread each time Fd becomes readable while the gateway runs (a
  // program's signal descriptor); the handler must make it unreadable.
  void WatchReadable(int Fd, std::function<void()> OnReadable);

  // The counters per line and per TCP client: text lines, or one JSON object a line.
  std::vector<std::string> StatisticsText() const;
  std::vector<std::string> StatisticsJson() const;

  // A line of log: connections, refusals, bad input, lines lost and reopened.
  std::function<void(const std::string& Line)> OnLog;

 private:
  struct TPrivate;
  std::unique_ptr<TPrivate> P;
};

}  // namespace quillon
