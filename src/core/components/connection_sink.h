// The worker's way back to its connection: posts onto the main-thread queue, tagged with the
// opening they belong to, and blocking calls for the servers.
#pragma once

#include "quillon/connection.h"
#include "session.h"

namespace quillon {

class TModbusConnection::TSink final : public detail::TSessionSink {
 public:
  TSink(TModbusConnection& Connection, uint64_t Session) : C(Connection), FSession(Session) {}

  void PostFrame(const uint8_t* Data, int32_t Count, bool Sent) override;
  void PostResult(std::unique_ptr<TModbusTransaction> Transaction) override;
  void PostCapturedFrame(uint8_t ServerAddress, uint8_t CommandCode, const uint8_t* Data, int32_t Count) override;
  void PostFatalError(std::exception_ptr Error) override;
  void ServeRequest(TModbusTransaction& Transaction) override;
  bool ServeOnWorker(TModbusTransaction& Transaction, const TFrameCodec& Codec) override;
  void ReportInvalidFrame(bool Counted) override;
  void PostPortSettingsRestored() override;
  void ReportStaleReply() override;

 private:
  // A frame notification, unless MaxPendingFrames wait already.
  void PostCounted(std::function<void()> Work);

  TModbusConnection& C;
  const uint64_t FSession;
};

}  // namespace quillon
