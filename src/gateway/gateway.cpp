/*
 * Serves Modbus clients over TCP, as MBAP frames or raw RTU frames, and passes their requests to
 * lines chosen by unit number. A request goes from Read and Parse to Request, waits in its line's
 * queue, is sent by Pump and Submit, and comes back through Completed or Abandoned to Answer,
 * which writes the reply. The Requests map ties these steps together: a request's id travels with
 * the transaction, and an id no longer in the map has been dealt with. Sockets, timers and the
 * main-thread queue share one asio loop, so the state has no locks and must be touched from the
 * loop's thread. Lines are added first, then Start is called, then Run or RunFor.
 */
#include "quillon/gateway.h"

#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <cstdio>
#include <deque>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "tcp_framing.h"
#include "quillon/client.h"
#include "quillon/connection.h"
#include "quillon/main_thread.h"
#include "quillon/serial_ports.h"
#include "quillon/transaction.h"

namespace quillon {

using namespace gateway;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint8_t ExIllegalFunction = 0x01;
constexpr uint8_t ExServerBusy = 0x06;
constexpr uint8_t ExPathUnavailable = 0x0A;
constexpr uint8_t ExTargetFailed = 0x0B;
// Requests handed to a line's connection at once: the worker always has the next one ready,
// and the rest wait in the gateway's queue, where they are taken in turn per TCP client.
constexpr uint32_t LineInFlight = 2;
// A client that does not read its replies stops being read past this.
constexpr size_t MaxOutputBytes = 64 * 1024;
// A full set of samples takes 8192 * 8 bytes = 64 KiB, and each line and each client address
// counted has its own.
constexpr size_t LatencySamples = 8192;
// Bounds the memory for statistics: 1024 addresses with 64 KiB of samples each come to 64 MiB.
constexpr size_t MaxClientStatistics = 1024;
// RTU over TCP has no transaction id: a client waits for each answer, and what it sends
// meanwhile is held up to this much.
constexpr size_t MaxRtuInput = 1024;

// Function codes that change the device, refused in read-only mode. 0x17 reads as well, but it
// writes first, so it belongs here.
bool IsWriteCommand(uint8_t Command) {
  switch (Command) {
    case 0x05: case 0x06: case 0x0F: case 0x10: case 0x15: case 0x16: case 0x17: return true;
    default: return false;
  }
}

struct TCounters {
  uint64_t Requests = 0;
  uint64_t Replies = 0;
  uint64_t Timeouts = 0;  // answered 0x0B: the line could not complete them
  std::map<uint8_t, uint64_t> Exceptions;
  std::vector<double> Latency;  // ms, the latest LatencySamples
  // Once Latency is full this is the oldest sample, the next to be overwritten; it stays 0 while
  // the vector still grows.
  size_t LatencyNext = 0;

  void AddLatency(double Ms) {
    if (Latency.size() < LatencySamples) {
      Latency.push_back(Ms);
    } else {
      Latency[LatencyNext] = Ms;
      LatencyNext = (LatencyNext + 1) % LatencySamples;
    }
  }
  // The median and p99 of the samples kept (0 when none).
  std::pair<double, double> Percentiles() const {
    if (Latency.empty()) return {0, 0};
    // Sorted in a copy, because sorting Latency itself would lose which sample is the oldest. With
    // 200 samples the median is s[100] and p99 is s[198]; with one sample both are s[0].
    std::vector<double> s = Latency;
    std::sort(s.begin(), s.end());
    return {s[s.size() / 2], s[std::min(s.size() - 1, s.size() * 99 / 100)]};
  }
};

std::string Fixed(double V) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", V);
  return b;
}

std::string JsonString(const std::string& S) {
  std::string o = "\"";
  for (const char c : S) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o += c;
    }
  }
  return o + "\"";
}

// Queue is printed when WithQueue is set: a queue belongs to a line, so client counters go without
// one. Latency is left out until there is a sample.
std::string CountersText(const TCounters& C, size_t Queue, bool WithQueue) {
  std::string t = "requests " + std::to_string(C.Requests) + ", replies " + std::to_string(C.Replies) +
                  ", timeouts " + std::to_string(C.Timeouts);
  for (const auto& [code, n] : C.Exceptions) {
    char b[48];
    std::snprintf(b, sizeof b, ", exception 0x%02X: %llu", code, static_cast<unsigned long long>(n));
    t += b;
  }
  if (WithQueue) t += ", queue " + std::to_string(Queue);
  const auto [median, p99] = C.Percentiles();
  if (!C.Latency.empty()) t += ", latency median " + Fixed(median) + " ms, p99 " + Fixed(p99) + " ms";
  return t;
}

// Gives the members without the enclosing braces, so that the caller can put its own in front.
// Exception codes are decimal keys here: 0x0B appears as "11".
std::string CountersJson(const TCounters& C) {
  std::string j = "\"requests\":" + std::to_string(C.Requests) + ",\"replies\":" + std::to_string(C.Replies) +
                  ",\"timeouts\":" + std::to_string(C.Timeouts) + ",\"exceptions\":{";
  bool first = true;
  for (const auto& [code, n] : C.Exceptions) {
    j += (first ? "\"" : ",\"") + std::to_string(code) + "\":" + std::to_string(n);
    first = false;
  }
  const auto [median, p99] = C.Percentiles();
  return j + "},\"latency_median_ms\":" + Fixed(median) + ",\"latency_p99_ms\":" + Fixed(p99);
}

struct TNetwork {
  bool V4 = true;
  asio::ip::network_v4 Net4;
  asio::ip::network_v6 Net6;
};

TNetwork ParseNetwork(const std::string& Text) {
  std::string text = Text;
  std::error_code ec;
  const bool hasPrefix = text.find('/') != std::string::npos;
  TNetwork n;
  if (text.find(':') == std::string::npos) {
    if (!hasPrefix) text += "/32";
    n.Net4 = asio::ip::make_network_v4(text, ec);
  } else {
    n.V4 = false;
    if (!hasPrefix) text += "/128";
    n.Net6 = asio::ip::make_network_v6(text, ec);
  }
  if (ec) throw std::invalid_argument("not a network: '" + Text + "' (" + ec.message() + ")");
  return n;
}

bool InNetwork(const TNetwork& N, asio::ip::address A) {
  if (A.is_v6() && A.to_v6().is_v4_mapped()) A = asio::ip::make_address_v4(asio::ip::v4_mapped, A.to_v6());
  if (N.V4) {
    if (!A.is_v4()) return false;
    const auto bits = A.to_v4().to_uint();
    const auto net = N.Net4.network().to_uint();
    const auto mask = N.Net4.netmask().to_uint();
    return (bits & mask) == (net & mask);
  }
  if (!A.is_v6()) return false;
  const auto bytes = A.to_v6().to_bytes();
  const auto net = N.Net6.network().to_bytes();
  const unsigned prefix = N.Net6.prefix_length();
  for (unsigned i = 0; i < 16; ++i) {
    // The number of prefix bits that fall in byte i. For a /20, bytes 0 and 1 have 8 bits and mask
    // 0xFF, byte 2 has 4 bits and mask 0xF0 (the low byte of 0xFF00 >> 4), and the rest have mask
    // 0 and match anything.
    const unsigned bits = prefix > i * 8 ? std::min(8u, prefix - i * 8) : 0;
    const uint8_t mask = static_cast<uint8_t>(0xFF00 >> bits);
    if ((bytes[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

}  // namespace

struct TModbusGateway::TPrivate {
  struct TSession;
  struct TLine;

  struct TRequest {
    // Weak, so that a queued request does not keep a closed session alive; a failed lock means the
    // client is gone, or that this is a line's copy of a broadcast.
    std::weak_ptr<TSession> Session;
    uint64_t SessionId = 0;
    uint16_t TransactionId = 0;
    uint8_t Unit = 0;
    std::vector<uint8_t> Pdu;
    // Null when no line serves the unit, and in a broadcast as it came from the client; its copies
    // each name their line.
    TLine* Line = nullptr;
    Clock::time_point Received;
    bool Broadcast = false;
  };

  // A connection to a line's device server under way (see ConnectThenOpen).
  struct TConnecting {
    explicit TConnecting(asio::io_context& Io) : Resolver(Io), Socket(Io), Limit(Io) {}
    asio::ip::tcp::resolver Resolver;
    asio::ip::tcp::socket Socket;
    asio::steady_timer Limit;
    bool TimedOut = false;
    // Ends whichever step is under way: the pending handlers then run with an error. Calling it
    // again, or after the socket was released, does no harm, since errors of the close are
    // ignored.
    void Cancel() {
      std::error_code ignored;
      Limit.cancel();
      Resolver.cancel();
      Socket.close(ignored);
    }
  };

  struct TLine {
    std::string Name;
    // Not owned: the caller of AddLine keeps it alive for as long as the gateway uses it.
    TModbusConnection* Connection = nullptr;
    uint8_t FirstUnit = 0, LastUnit = 0;
    std::map<uint8_t, std::unique_ptr<TModbusClient>> Clients;  // one per unit: a new address discards
    // Waiting requests per TCP client, and the clients with something waiting, in turn.
    std::map<uint64_t, std::deque<uint64_t>> Waiting;
    // A client's id is here exactly once while its queue in Waiting is not empty, and Queued is
    // the sum of those queues. Enqueue, Pump and FailQueued must change the three together.
    std::deque<uint64_t> Turn;
    size_t Queued = 0;
    // Transactions handed to the connection and not yet completed or abandoned; Pump stops at
    // LineInFlight.
    uint32_t InFlight = 0;
    // While set, new requests are answered with 0x0B at once instead of being queued.
    bool Down = false;
    // It could not be opened or was lost since it was last open: its next opening is told,
    // its further failures are not.
    bool Failed = false;
    std::shared_ptr<TConnecting> Connecting;  // while its device server is being connected to
    // Zero means that the last opening succeeded, so the next failure starts again from
    // Options.ReopenDelay.
    std::chrono::milliseconds ReopenDelay{0};
    std::unique_ptr<asio::steady_timer> ReopenTimer;
    TCounters Counters;
  };

  // One TCP client. The handlers of its reads and writes hold it by shared_ptr and so keep it and
  // its buffers alive; the timers and the maps hold it weakly, so that they do not prolong its
  // life.
  struct TSession : std::enable_shared_from_this<TSession> {
    TSession(TPrivate& G, asio::ip::tcp::socket S, uint64_t Id)
        : Gateway(G), Socket(std::move(S)), IdleTimer(G.Io), RequestTimer(G.Io), Id(Id) {}
    TPrivate& Gateway;
    asio::ip::tcp::socket Socket;
    asio::steady_timer IdleTimer, RequestTimer;
    uint64_t Id;
    bool Rtu = false;  // raw RTU frames instead of MBAP
    std::string Peer;
    std::string PeerAddress;
    std::vector<uint8_t> In;
    std::array<uint8_t, 512> Chunk{};
    std::deque<std::vector<uint8_t>> Out;
    // Bytes in Out, the frame being written included. Read pauses while this is above
    // MaxOutputBytes.
    size_t OutBytes = 0;
    bool Writing = false;
    bool Reading = false;
    bool RequestTimerArmed = false;
    bool Closed = false;
    // Requests taken from this client and not yet answered or forgotten. It limits outstanding
    // requests, holds back the next RTU request and puts off the idle close.
    uint32_t Pending = 0;
    Clock::time_point LastActivity = Clock::now();
  };

  explicit TPrivate(TGatewayOptions O) : Options(std::move(O)), Acceptor(Io), RtuAcceptor(Io), QueueWatch(Io) {
    for (const std::string& n : Options.AllowedNetworks) Allowed.push_back(ParseNetwork(n));
    std::error_code ec;
    ListenAt = asio::ip::make_address(Options.ListenAddress, ec);
    if (ec) throw std::invalid_argument("not an address: '" + Options.ListenAddress + "' (" + ec.message() + ")");
  }

  TGatewayOptions Options;
  // Must stay declared before the acceptors, the descriptors and the lines: they are built on it
  // and have to be destroyed before it.
  asio::io_context Io;
  asio::ip::tcp::acceptor Acceptor;
  asio::ip::tcp::acceptor RtuAcceptor;
  asio::posix::stream_descriptor QueueWatch;
  std::vector<std::unique_ptr<asio::posix::stream_descriptor>> Watched;  // the application's descriptors
  std::vector<std::shared_ptr<std::function<void()>>> WatchArms;  // each re-arms its wait
  asio::ip::address ListenAt;
  std::vector<TNetwork> Allowed;
  // Held by pointer, so that a TLine keeps its address when the vector grows: handlers and
  // requests refer to lines directly.
  std::vector<std::unique_ptr<TLine>> Lines;
  std::map<uint64_t, std::weak_ptr<TSession>> Sessions;
  std::unordered_map<uint64_t, TRequest> Requests;
  std::map<std::string, TCounters> ClientCounters;  // by client address, bounded
  // Starts at 1 because BroadcastRequest queues its copies under session id 0.
  uint64_t NextSessionId = 1;
  uint64_t NextRequestId = 1;
  bool Stopping = false;
  std::function<void(const std::string&)>* Log = nullptr;

  void Say(const std::string& Line) {
    if (Log && *Log) (*Log)(Line);
  }

  TLine* Route(uint8_t Unit) {
    // AddLine refuses overlapping ranges, so the first line that matches is the one that can.
    for (auto& l : Lines)
      if (Unit >= l->FirstUnit && Unit <= l->LastUnit) return l.get();
    return nullptr;
  }

  TCounters& ClientStats(const TSession& S) {
    // An address already known keeps its own counters; once the map holds MaxClientStatistics
    // entries, new addresses share the entry "(others)". Ports are not part of the key, so
    // reconnecting adds no entry.
    auto it = ClientCounters.find(S.PeerAddress);
    if (it != ClientCounters.end()) return it->second;
    if (ClientCounters.size() >= MaxClientStatistics) return ClientCounters["(others)"];
    return ClientCounters[S.PeerAddress];
  }

  // --- the main-thread queue, served from the same loop -----------------------------------

  void WatchQueue() {
    // A wait reports once, so it is set again after each run of the queue. An error, such as the
    // cancel in StopAll, ends the chain.
    QueueWatch.async_wait(asio::posix::descriptor::wait_read, [this](const std::error_code& ec) {
      if (ec) return;
      TMainThreadQueue::Instance().ProcessPending();
      WatchQueue();
    });
  }

  // --- lines ---------------------------------------------------------------------------------

  TModbusClient& ClientFor(TLine& L, uint8_t Unit) {
    auto& c = L.Clients[Unit];
    if (!c) {
      c = std::make_unique<TModbusClient>(nullptr);
      c->SetServerAddress(Unit);
      c->SetConnection(L.Connection);
      // Abandoned transactions have to be reported: Abandoned is what frees their slot in InFlight
      // and answers their client.
      c->SetReportAbandonedTransactions(true);
      c->SetMaxConsecutiveTimeouts(-1);
      c->OnCustomTransactionComplete = [this](TObject&, TModbusTransaction& T, uint8_t) { Completed(T); };
      c->OnTransactionAbandoned = [this](TObject&, const TTransactionInfo& Info, uint8_t, TAbandonReason Reason) {
        Abandoned(Info, Reason);
      };
    }
    return *c;
  }

  // Opens L; one behind a device server is connected to first (see ConnectThenOpen).
  void StartLine(TLine& L) {
    // A port name that gives a host and port is connected to without blocking; other ports are
    // opened right here.
    if (const auto server = ParseTcpPortName(L.Connection->GetPort()))
      ConnectThenOpen(L, *server);
    else
      OpenLine(L);
  }

  // On Socket, when the device server's connection was made here.
  void OpenLine(TLine& L, std::optional<int> Socket = std::nullopt) {
    try {
      if (Socket)
        L.Connection->OpenConnected(*Socket);
      else
        L.Connection->Open();
      if (L.Failed) Say("line " + L.Name + ": reopened");
      L.Down = false;
      L.Failed = false;
      L.ReopenDelay = std::chrono::milliseconds(0);
    } catch (const std::exception& e) {
      // Told once per outage: LineDown sets Failed, and it stays set until an opening succeeds.
      if (!L.Failed) Say("line " + L.Name + ": cannot open: " + e.what());
      LineDown(L);
    }
  }

  // Opening a line behind a device server would connect to it and wait for that on this
  // thread: a server that drops connection attempts without a word would hold every other line
  // and TCP client for the whole connect limit, at every reopening. So the connection is made
  // here without waiting, and the line opened on it. Meanwhile the requests of a line that is
  // being opened for the first time wait for it, within the connect limit; those of a line
  // that failed are answered with 0x0B until it is back.
  void ConnectThenOpen(TLine& L, const TTcpPortName& Server) {
    if (L.Failed) L.Down = true;
    // Shared by the handlers below, so the resolver, socket and timer live until the last of them
    // has run, even after L.Connecting is reset.
    auto connecting = std::make_shared<TConnecting>(Io);
    L.Connecting = connecting;
    // One limit for the name lookup and the connection attempts together, not for each address
    // tried.
    connecting->Limit.expires_after(std::chrono::milliseconds(TcpPortConnectLimitMs));
    connecting->Limit.async_wait([connecting](const std::error_code& ec) {
      if (ec) return;
      connecting->TimedOut = true;
      connecting->Cancel();
    });
    connecting->Resolver.async_resolve(
        Server.Host, std::to_string(Server.Port), asio::ip::resolver_base::numeric_service,
        [this, &L, connecting](const std::error_code& ec, const asio::ip::tcp::resolver::results_type& Found) {
          // The limit may have passed between the lookup's end and this.
          if (ec || connecting->TimedOut) return Connected(L, connecting, ec ? ec : asio::error::timed_out);
          asio::async_connect(connecting->Socket, Found,
                              [this, &L, connecting](const std::error_code& ec, const asio::ip::tcp::endpoint&) {
                                Connected(L, connecting, ec);
                              });
        });
  }

  void Connected(TLine& L, const std::shared_ptr<TConnecting>& C, std::error_code Ec) {
    std::optional<int> socket;
    // Takes the descriptor out of the asio socket, so that the Cancel below, which closes the
    // socket, leaves the connection open for the line.
    if (!Ec && !Stopping) socket = C->Socket.release(Ec);
    C->Cancel();
    // Must come before Pump, which does nothing while Connecting is set. If OpenLine fails,
    // LineDown has already emptied the queue and Pump finds nothing to send.
    if (L.Connecting == C) L.Connecting.reset();
    if (Stopping) return;
    if (socket && !Ec) {
      OpenLine(L, *socket);
      return Pump(L);
    }
    if (!L.Failed)
      Say("line " + L.Name + ": cannot open: " + L.Connection->GetPort() + ": " +
          (C->TimedOut ? "no connection within " + std::to_string(TcpPortConnectLimitMs) + " ms" : Ec.message()));
    LineDown(L);
  }

  void LineDown(TLine& L) {
    if (Stopping) return;
    L.Down = true;
    L.Failed = true;
    // Nothing waits for a line that is not there: its queue is answered now.
    FailQueued(L);
    // Doubles the wait after each failure up to the maximum: with a delay of 1000 ms and a maximum
    // of 5000 ms the waits are 1000, 2000, 4000, 5000, 5000 ms. OpenLine sets it back to zero.
    L.ReopenDelay = L.ReopenDelay.count() == 0 ? Options.ReopenDelay
                                               : std::min(L.ReopenDelay * 2, Options.ReopenMaxDelay);
    if (!L.ReopenTimer) L.ReopenTimer = std::make_unique<asio::steady_timer>(Io);
    // Setting the expiry cancels a wait still pending, so a line has one reopening scheduled at
    // most.
    L.ReopenTimer->expires_after(L.ReopenDelay);
    L.ReopenTimer->async_wait([this, &L](const std::error_code& ec) {
      if (!ec && !Stopping && !L.Connection->GetActive()) StartLine(L);
    });
  }

  // Answers what is still queued. Requests in flight are not touched: they end through Completed
  // or Abandoned. Answer does not change Waiting, which is what allows the loop over it.
  void FailQueued(TLine& L) {
    for (auto& [session, ids] : L.Waiting)
      for (const uint64_t id : ids) Answer(id, nullptr, 0, ExTargetFailed);
    L.Waiting.clear();
    L.Turn.clear();
    L.Queued = 0;
  }

  void Enqueue(TLine& L, uint64_t RequestId, uint64_t SessionId) {
    auto& q = L.Waiting[SessionId];
    // A client joins the turn when its first request arrives; adding it again for later ones would
    // give it more than its share.
    if (q.empty()) L.Turn.push_back(SessionId);
    q.push_back(RequestId);
    ++L.Queued;
    Pump(L);
  }

  // Hands the next requests to the line, one TCP client after another.
  void Pump(TLine& L) {
    // A first connection under way: its requests wait for it (see ConnectThenOpen).
    if (L.Connecting) return;
    // If client A has a1, a2, a3 waiting and then B has b1, they go out as a1, b1, a2, a3: A goes
    // to the back of Turn after each request, and B drops out when its queue is empty. A request
    // that Submit ends without sending takes no slot, so the loop goes on to the next.
    while (L.InFlight < LineInFlight && !L.Turn.empty()) {
      const uint64_t session = L.Turn.front();
      L.Turn.pop_front();
      auto& q = L.Waiting[session];
      const uint64_t id = q.front();
      q.pop_front();
      // The queues are brought up to date before Submit, because Submit may find the line lost and
      // have FailQueued clear them.
      --L.Queued;
      if (q.empty())
        L.Waiting.erase(session);
      else
        L.Turn.push_back(session);
      Submit(L, id);
    }
  }

  void Submit(TLine& L, uint64_t Id) {
    auto it = Requests.find(Id);
    if (it == Requests.end()) return;
    TRequest& r = it->second;
    // Copies of a broadcast have no session, so for them a failed lock is normal and they are sent
    // all the same.
    auto session = r.Session.lock();
    // A client gone takes no line time.
    if (!r.Broadcast && (!session || session->Closed)) return Forget(it);
    if (!L.Down && !L.Connection->GetActive()) {
      // Lost while nothing was in flight, so no abandoned request told of it.
      Say("line " + L.Name + ": lost");
      LineDown(L);
    }
    // Checked after the test above, which may just have taken the line down.
    if (L.Down) return Answer(Id, nullptr, 0, ExTargetFailed);
    try {
      const std::vector<uint8_t> data(r.Pdu.begin() + 1, r.Pdu.end());
      // The function code is passed apart from the data, so the PDU must not be empty. The id
      // travels as user data and comes back in Completed or Abandoned.
      ClientFor(L, r.Unit).InitCustomTransaction(r.Pdu[0], data, false, reinterpret_cast<void*>(Id));
      // Counted after the call, so that a request that throws takes no slot.
      ++L.InFlight;
    } catch (const std::exception& e) {
      Say("line " + L.Name + ": request not sent: " + e.what());
      Answer(Id, nullptr, 0, ExTargetFailed);
    }
  }

  void Completed(TModbusTransaction& T) {
    const auto id = reinterpret_cast<uint64_t>(T.Info.UserData);
    auto it = Requests.find(id);
    if (it == Requests.end()) return;
    // Taken before Answer, which erases the request; the line itself lives on.
    TLine& line = *it->second.Line;
    if (line.InFlight > 0) --line.InFlight;
    if (T.Info.Reply == srNormalReply || T.Info.Reply == srExceptionReply) {
      const TModbusBuffer& reply = T.GetReplyBuffer();
      // The reply starts with the unit address and ends with the codec's check, neither of which
      // belongs to the PDU. A 7-byte reply with a 2-byte check (unit, 03, 02, two data bytes, CRC)
      // gives size 5 and a PDU of 4 bytes from the second byte on.
      const int32_t size = reply.GetSize() - line.Connection->GetCodec().GetErrorCheckSize();
      if (size >= 2) {
        Answer(id, reply.GetStartPtr() + 1, static_cast<size_t>(size - 1), 0);
      } else {
        Answer(id, nullptr, 0, ExTargetFailed);
      }
    } else {
      Answer(id, nullptr, 0, ExTargetFailed);
    }
    // The slot was given back above, so the next waiting request can go out now.
    Pump(line);
  }

  void Abandoned(const TTransactionInfo& Info, TAbandonReason Reason) {
    const auto id = reinterpret_cast<uint64_t>(Info.UserData);
    auto it = Requests.find(id);
    if (it == Requests.end()) return;
    TLine& line = *it->second.Line;
    if (line.InFlight > 0) --line.InFlight;
    Answer(id, nullptr, 0, ExTargetFailed);
    // When a line is lost, several requests may be abandoned one after another. The first marks it
    // down; the test for Down keeps the others from reporting it again and doubling the reopen
    // delay.
    if (Reason == arLineLost && !line.Down) {
      Say("line " + line.Name + ": lost");
      LineDown(line);
    }
    Pump(line);
  }

  // Drops a request without an answer or statistics, but still lowers the session's Pending.
  void Forget(std::unordered_map<uint64_t, TRequest>::iterator It) {
    if (auto s = It->second.Session.lock()) --s->Pending;
    Requests.erase(It);
  }

  // The one answer of request Id: a reply PDU, or an exception when Exception is not 0.
  void Answer(uint64_t Id, const uint8_t* Pdu, size_t Size, uint8_t Exception) {
    auto it = Requests.find(Id);
    if (it == Requests.end()) return;
    // Moved out and erased first, so that a second answer to the same id finds nothing and Pending
    // is lowered once.
    TRequest r = std::move(it->second);
    Requests.erase(it);
    auto session = r.Session.lock();
    if (session) {
      --session->Pending;
      // The next RTU request a client sent meanwhile is taken once this one is answered.
      if (session->Rtu && session->Pending == 0 && !session->In.empty())
        asio::post(Io, [this, w = std::weak_ptr<TSession>(session)] {
          auto s = w.lock();
          if (s && !s->Closed && Parse(s)) Read(s);
        });
    }
    // Must come before Pdu is used: broadcasts get no reply, and BroadcastRequest passes a null
    // Pdu with no exception.
    if (r.Broadcast) return;
    // An exception PDU is the function code with its top bit set, then the code: a failed 0x03 is
    // answered with 83 0B.
    uint8_t exception[2] = {static_cast<uint8_t>(r.Pdu[0] | 0x80), Exception};
    if (Exception) {
      Pdu = exception;
      Size = 2;
    }
    const bool isException = Size >= 2 && (Pdu[0] & 0x80);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - r.Received).count();
    auto account = [&](TCounters& C) {
      ++C.Replies;
      if (isException) ++C.Exceptions[Pdu[1]];
      // Tests the gateway's own verdict, so a 0x0B that came from a device counts as an exception
      // but not as a timeout.
      if (Exception == ExTargetFailed) ++C.Timeouts;
      C.AddLatency(ms);
    };
    // The line is charged even when the client has left meanwhile; the client's counters then stay
    // as they are.
    if (r.Line) account(r.Line->Counters);
    if (!session || session->Closed) return;
    account(ClientStats(*session));
    Send(*session, session->Rtu ? BuildRtu(r.Unit, Pdu, Size) : BuildMbap(r.TransactionId, r.Unit, Pdu, Size));
  }

  // --- TCP -----------------------------------------------------------------------------------

  void Accept(asio::ip::tcp::acceptor& From, bool Rtu) {
    From.async_accept([this, &From, Rtu](const std::error_code& ec, asio::ip::tcp::socket socket) {
      if (ec) {
        // Closing the acceptor ends the chain with operation_aborted; after other errors accepting
        // goes on.
        if (ec != asio::error::operation_aborted) {
          Say(std::string("accept: ") + ec.message());
          Accept(From, Rtu);
        }
        return;
      }
      Admit(std::move(socket), Rtu);
      Accept(From, Rtu);
    });
  }

  void Listen(asio::ip::tcp::acceptor& A, uint16_t Port, bool Rtu) {
    const asio::ip::tcp::endpoint at(ListenAt, Port);
    A.open(at.protocol());
    // Lets a restarted gateway bind the port while connections of the previous run are still in
    // TIME_WAIT. The calls here take no error code, so a port that cannot be bound makes Start
    // throw.
    A.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    A.bind(at);
    A.listen();
    Accept(A, Rtu);
  }

  void Admit(asio::ip::tcp::socket Socket, bool Rtu) {
    std::error_code ec;
    const auto remote = Socket.remote_endpoint(ec);
    // The client may be gone already; the socket closes as it goes out of scope, as it does in the
    // refusals below.
    if (ec) return;
    const std::string peer =
        (remote.address().is_v6() ? "[" + remote.address().to_string() + "]" : remote.address().to_string()) + ":" +
        std::to_string(remote.port());
    // An empty list admits clients from anywhere.
    if (!Allowed.empty() &&
        std::none_of(Allowed.begin(), Allowed.end(), [&](const TNetwork& n) { return InNetwork(n, remote.address()); })) {
      Say("connection from " + peer + " refused: not in an allowed network");
      return;
    }
    // Close removes a session from the map, so its size is the number of open connections of both
    // kinds.
    if (Sessions.size() >= Options.MaxConnections) {
      Say("connection from " + peer + " refused: " + std::to_string(Options.MaxConnections) + " connections already");
      return;
    }
    // Replies are small; without this TCP may hold one back until the previous one is
    // acknowledged.
    Socket.set_option(asio::ip::tcp::no_delay(true), ec);
    auto s = std::make_shared<TSession>(*this, std::move(Socket), NextSessionId++);
    s->Rtu = Rtu;
    s->Peer = peer;
    s->PeerAddress = remote.address().to_string();
    Sessions[s->Id] = s;
    Say(std::string(Rtu ? "RTU connection from " : "connection from ") + peer);
    ArmIdle(s);
    Read(s);
  }

  void Close(const std::shared_ptr<TSession>& S, const std::string& Why) {
    // Can be called more than once: the first reason is the one told. Requests of the session stay
    // in the map; Submit drops those still queued, and Answer sends nothing for the others.
    if (S->Closed) return;
    S->Closed = true;
    Say("connection from " + S->Peer + " closed: " + Why);
    std::error_code ec;
    S->Socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    S->Socket.close(ec);
    S->IdleTimer.cancel();
    S->RequestTimer.cancel();
    Sessions.erase(S->Id);
  }

  void ArmIdle(const std::shared_ptr<TSession>& S) {
    if (Options.IdleTimeout.count() <= 0) return;
    // Activity does not move the timer; the handler sets it again from LastActivity. With a
    // timeout of 60 s and the last input at 40 s, it fires at 60 s and is set for 100 s.
    S->IdleTimer.expires_at(S->LastActivity + Options.IdleTimeout);
    S->IdleTimer.async_wait([this, w = std::weak_ptr<TSession>(S)](const std::error_code& ec) {
      auto s = w.lock();
      if (ec || !s || s->Closed) return;
      if (s->Pending == 0 && Clock::now() >= s->LastActivity + Options.IdleTimeout) return Close(s, "idle");
      // Waiting for a slow line is not idleness: the full timeout starts anew while requests are
      // pending.
      if (s->Pending > 0) s->LastActivity = Clock::now();
      ArmIdle(s);
    });
  }

  void Read(const std::shared_ptr<TSession>& S) {
    // One read at a time, since reads share Chunk. A client with too many unsent replies is not
    // read until WriteNext has brought OutBytes down and calls this again.
    if (S->Closed || S->Reading || S->OutBytes > MaxOutputBytes) return;
    S->Reading = true;
    S->Socket.async_read_some(asio::buffer(S->Chunk), [this, S](const std::error_code& ec, size_t n) {
      S->Reading = false;
      if (S->Closed) return;
      if (ec) return Close(S, ec == asio::error::eof ? "by the client" : ec.message());
      S->LastActivity = Clock::now();
      S->In.insert(S->In.end(), S->Chunk.begin(), S->Chunk.begin() + static_cast<std::ptrdiff_t>(n));
      if (!Parse(S)) return;
      Read(S);
    });
  }

  // Takes the whole frames in the input; false when the connection was closed for bad input.
  bool Parse(const std::shared_ptr<TSession>& S) {
    // Request takes an id for each request, so a changed NextRequestId after parsing shows that at
    // least one was completed.
    const uint64_t before = NextRequestId;
    if (S->Rtu ? !ParseRtu(S) : !ParseMbapInput(S)) return false;
    // A request begun must be finished in time: a half header holds nothing for long. The
    // time runs from the start of the request under way, not of one taken meanwhile.
    const bool partial = !S->In.empty() && !(S->Rtu && S->Pending > 0);
    if (!partial || NextRequestId != before) {
      S->RequestTimer.cancel();
      S->RequestTimerArmed = false;
    }
    // An armed timer is left alone, so sending a request byte by byte does not extend its time.
    if (partial && !S->RequestTimerArmed) {
      S->RequestTimerArmed = true;
      S->RequestTimer.expires_after(Options.RequestTimeout);
      S->RequestTimer.async_wait([this, w = std::weak_ptr<TSession>(S)](const std::error_code& ec) {
        auto s = w.lock();
        // One that expired just before it was set again is not this request's.
        if (ec || !s || s->Closed || s->RequestTimer.expiry() > Clock::now()) return;
        s->RequestTimerArmed = false;
        Close(s, "request incomplete");
      });
    }
    return true;
  }

  // One request at a time: the next is taken once this one is answered.
  bool ParseRtu(const std::shared_ptr<TSession>& S) {
    // A request refused on the spot is answered inside Request, which brings Pending back to 0,
    // and the loop takes the next frame at once.
    while (S->Pending == 0 && !S->In.empty()) {
      TRtuFrame frame;
      size_t used = 0;
      const TRtuVerdict v = ParseRtuOverTcp(S->In.data(), S->In.size(), frame, used);
      if (v == TRtuVerdict::Incomplete) break;
      if (v == TRtuVerdict::NoFrame) {
        Close(S, "no RTU frame in " + std::to_string(RtuFrameCapacity) + " bytes");
        return false;
      }
      S->In.erase(S->In.begin(), S->In.begin() + static_cast<std::ptrdiff_t>(used));
      // The bytes are dropped without a reply: with a wrong CRC neither the unit nor the function
      // can be relied on.
      if (v == TRtuVerdict::BadCheck) {
        Say("RTU request from " + S->Peer + " dropped: bad CRC");
        continue;
      }
      // Put into the form of an MBAP frame so that both kinds share Request. Pdu points into the
      // local frame, which is enough because Request copies it.
      TMbapFrame f;
      f.Unit = frame.Unit;
      f.Pdu = frame.Pdu.data();
      f.PduSize = frame.Pdu.size();
      Request(S, f);
      if (S->Closed) return false;
    }
    // Reached with a request pending or an incomplete frame left over; what a client sends ahead
    // is bounded here.
    if (S->In.size() > MaxRtuInput) {
      Close(S, "sends without waiting for its answers");
      return false;
    }
    return true;
  }

  bool ParseMbapInput(const std::shared_ptr<TSession>& S) {
    size_t offset = 0;
    for (;;) {
      TMbapFrame frame;
      size_t used = 0;
      const TMbapVerdict v = ParseMbap(S->In.data() + offset, S->In.size() - offset, frame, used);
      // After a bad header the start of the next frame cannot be found, so the connection is
      // closed instead of skipping ahead.
      if (v == TMbapVerdict::BadProtocol) {
        Close(S, "protocol id is not 0");
        return false;
      }
      if (v == TMbapVerdict::BadLength) {
        Close(S, "length out of range");
        return false;
      }
      if (v == TMbapVerdict::Incomplete) break;
      Request(S, frame);
      offset += used;
      if (S->Closed) return false;
    }
    // Whole frames are removed together after the loop: the offset has passed them, and the
    // unfinished rest moves to the front.
    S->In.erase(S->In.begin(), S->In.begin() + static_cast<std::ptrdiff_t>(offset));
    return true;
  }

  void Request(const std::shared_ptr<TSession>& S, const TMbapFrame& F) {
    const uint64_t id = NextRequestId++;
    TRequest r;
    r.Session = S;
    r.SessionId = S->Id;
    r.TransactionId = F.TransactionId;
    r.Unit = F.Unit;
    r.Pdu.assign(F.Pdu, F.Pdu + F.PduSize);
    r.Received = Clock::now();
    r.Broadcast = F.Unit == 0;
    ++ClientStats(*S).Requests;
    const uint8_t command = r.Pdu[0];
    TLine* line = r.Broadcast ? nullptr : Route(F.Unit);
    r.Line = line;
    if (line) ++line->Counters.Requests;
    // Registered before the checks below, so that refusals also go through Answer, which counts
    // them and lowers Pending again.
    Requests.emplace(id, std::move(r));
    ++S->Pending;
    auto refuse = [&](uint8_t Code, const std::string& Why) {
      Say("request from " + S->Peer + " unit " + std::to_string(F.Unit) + " refused: " + Why);
      Answer(id, nullptr, 0, Code);
    };
    // Function codes run from 1 to 127; the top bit is kept for exception replies.
    if (command == 0 || command >= 0x80) return refuse(ExIllegalFunction, "no such function code");
    if (Options.ReadOnly && IsWriteCommand(command)) return refuse(ExIllegalFunction, "read-only");
    // Pending already includes this request: with a limit of 16, sixteen may be outstanding and
    // the seventeenth is refused.
    if (S->Pending > Options.MaxPendingPerConnection) return refuse(ExServerBusy, "too many outstanding");
    if (F.Unit == 0) return BroadcastRequest(id);
    if (!line) return refuse(ExPathUnavailable, "no line serves this unit");
    if (line->Down) return Answer(id, nullptr, 0, ExTargetFailed);
    if (line->Queued >= Options.MaxPendingPerLine) return refuse(ExServerBusy, "line " + line->Name + " queue full");
    Enqueue(*line, id, S->Id);
  }

  // Unit 0: sent on every line that is up, answered by none.
  void BroadcastRequest(uint64_t Id) {
    // Copied, because the Answer that follows erases the entry. That call ends the client's own
    // request; no reply is sent.
    const TRequest original = Requests.at(Id);
    Answer(Id, nullptr, 0, 0);
    for (auto& l : Lines) {
      if (l->Down || l->Queued >= Options.MaxPendingPerLine) continue;
      const uint64_t id = NextRequestId++;
      TRequest copy = original;
      copy.Line = l.get();
      // Without a session the copies do not lower the client's Pending, which was settled above,
      // and they are sent even if the client leaves.
      copy.Session.reset();
      Requests.emplace(id, std::move(copy));
      ++l->Counters.Requests;
      // Session id 0 gives the broadcasts of all clients one shared turn on each line.
      Enqueue(*l, id, 0);
    }
  }

  void Send(TSession& S, std::vector<uint8_t> Frame) {
    // Queued behind the frames before it: two writes on one socket at once could mix their bytes.
    // Adding to the back of a deque leaves the front, which may be being written, in place.
    S.OutBytes += Frame.size();
    S.Out.push_back(std::move(Frame));
    if (!S.Writing) WriteNext(S.shared_from_this());
  }

  void WriteNext(const std::shared_ptr<TSession>& S) {
    if (S->Closed || S->Out.empty()) {
      S->Writing = false;
      return;
    }
    S->Writing = true;
    asio::async_write(S->Socket, asio::buffer(S->Out.front()), [this, S](const std::error_code& ec, size_t) {
      if (S->Closed) return;
      if (ec) return Close(S, ec.message());
      S->OutBytes -= S->Out.front().size();
      S->Out.pop_front();
      WriteNext(S);
      Read(S);  // resumes a client paused for not reading its replies
    });
  }

  void StopAll() {
    // Set first, so that the handlers run by the cancels below neither reopen a line nor start a
    // connection.
    Stopping = true;
    std::error_code ec;
    Acceptor.close(ec);
    RtuAcceptor.close(ec);
    QueueWatch.cancel(ec);
    for (auto& w : Watched) w->cancel(ec);
    // Looped over in a copy, because Close erases from Sessions.
    auto sessions = Sessions;
    for (auto& [id, w] : sessions)
      if (auto s = w.lock()) Close(s, "gateway stopping");
    for (auto& l : Lines) {
      if (l->ReopenTimer) l->ReopenTimer->cancel();
      if (l->Connecting) l->Connecting->Cancel();
    }
  }
};

TModbusGateway::TModbusGateway(TGatewayOptions Options) : P(std::make_unique<TPrivate>(std::move(Options))) {
  // Points to the public member, so a handler set after construction is used as well.
  P->Log = &OnLog;
}

TModbusGateway::~TModbusGateway() {
  // No events from a destructor: what the handler uses may already be gone.
  P->Log = nullptr;
  P->StopAll();
  // The clients go first, so that nothing of the connections' reaches a gateway being destroyed.
  for (auto& l : P->Lines) l->Clients.clear();
  // These descriptors belong to the application; releasing them keeps asio from closing them.
  for (auto& w : P->Watched) w->release();
}

void TModbusGateway::AddLine(const std::string& Name, TModbusConnection& Connection, uint8_t FirstUnit,
                             uint8_t LastUnit) {
  // Units 1 to 247 are the addresses a Modbus serial device can have; 0 is broadcast, which goes
  // to all lines.
  if (FirstUnit < 1 || LastUnit > 247 || FirstUnit > LastUnit)
    throw std::invalid_argument("line " + Name + ": units " + std::to_string(FirstUnit) + "-" +
                                std::to_string(LastUnit) + " are not a range within 1-247");
  // Two ranges overlap when each starts no later than the other ends: 1-10 and 10-20 share unit
  // 10, 1-9 and 10-20 share none.
  for (const auto& l : P->Lines)
    if (FirstUnit <= l->LastUnit && l->FirstUnit <= LastUnit)
      throw std::invalid_argument("line " + Name + ": units " + std::to_string(FirstUnit) + "-" +
                                  std::to_string(LastUnit) + " overlap line " + l->Name);
  auto line = std::make_unique<TPrivate::TLine>();
  line->Name = Name;
  line->Connection = &Connection;
  line->FirstUnit = FirstUnit;
  line->LastUnit = LastUnit;
  P->Lines.push_back(std::move(line));
}

void TModbusGateway::Start() {
  // QueueWatch closes the descriptor it is given, so it gets a duplicate and the queue keeps its
  // own handle.
  const int fd = ::dup(TMainThreadQueue::Instance().GetHandle());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "main-thread queue handle");
  P->QueueWatch.assign(fd);
  P->WatchQueue();
  // Lines come before the listeners, so those opened directly are up or marked down before the
  // first client is accepted.
  for (auto& l : P->Lines) P->StartLine(*l);
  P->Listen(P->Acceptor, P->Options.ListenPort, false);
  if (P->Options.RtuListenPort) P->Listen(P->RtuAcceptor, *P->Options.RtuListenPort, true);
}

uint16_t TModbusGateway::GetLocalPort() const {
  std::error_code ec;
  // Tells the port the system chose when ListenPort is 0. With no open acceptor the endpoint is
  // empty and the result is 0.
  return P->Acceptor.local_endpoint(ec).port();
}

uint16_t TModbusGateway::GetRtuLocalPort() const {
  std::error_code ec;
  if (!P->RtuAcceptor.is_open()) return 0;
  return P->RtuAcceptor.local_endpoint(ec).port();
}

void TModbusGateway::Run() {
  // After a stop, or once it has run out of work, the context returns from run at once until it is
  // restarted.
  P->Io.restart();
  P->Io.run();
}

void TModbusGateway::RunFor(std::chrono::milliseconds Duration) {
  P->Io.restart();
  P->Io.run_for(Duration);
}

// Ends Run or RunFor and nothing else: connections, queues and timers stay, and a later Run
// carries on. They are closed in the destructor.
void TModbusGateway::Stop() { P->Io.stop(); }

void TModbusGateway::WatchReadable(int Fd, std::function<void()> OnReadable) {
  auto d = std::make_unique<asio::posix::stream_descriptor>(P->Io, Fd);
  auto* raw = d.get();
  P->Watched.push_back(std::move(d));
  // The function refers to itself weakly, since a strong reference would be a cycle that is never
  // freed; WatchArms holds the strong one. The raw pointer stays valid because Watched owns the
  // descriptor.
  auto arm = std::make_shared<std::function<void()>>();
  *arm = [raw, OnReadable = std::move(OnReadable), weak = std::weak_ptr<std::function<void()>>(arm)] {
    raw->async_wait(asio::posix::descriptor::wait_read, [raw, OnReadable, weak](const std::error_code& ec) {
      if (ec) return;
      OnReadable();
      if (auto again = weak.lock()) (*again)();
    });
  };
  (*arm)();
  P->WatchArms.push_back(arm);
}

std::vector<std::string> TModbusGateway::StatisticsText() const {
  std::vector<std::string> out;
  for (const auto& l : P->Lines)
    out.push_back("line " + l->Name + (l->Down ? " (down)" : "") + ": " + CountersText(l->Counters, l->Queued, true));
  for (const auto& [client, c] : P->ClientCounters) out.push_back("client " + client + ": " + CountersText(c, 0, false));
  return out;
}

// Gives one JSON object per entry, lines first and then clients, not one array. A line still
// connecting for the first time is shown as up, because Down is set only once an opening has
// failed or the line was lost.
std::vector<std::string> TModbusGateway::StatisticsJson() const {
  std::vector<std::string> out;
  for (const auto& l : P->Lines)
    out.push_back("{\"line\":" + JsonString(l->Name) + ",\"up\":" + (l->Down ? "false" : "true") +
                  ",\"queue\":" + std::to_string(l->Queued) + "," + CountersJson(l->Counters) + "}");
  for (const auto& [client, c] : P->ClientCounters)
    out.push_back("{\"client\":" + JsonString(client) + "," + CountersJson(c) + "}");
  return out;
}

}  // namespace quillon
