#include "session.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "frame_completion.h"
#include "quillon/messages.h"

namespace quillon::detail {

TSession::TSession(const TSessionSettings& Settings, std::shared_ptr<TSerialDevice> Device,
                   std::shared_ptr<const TLiveSettings> Live, TSessionHooks Hooks, std::unique_ptr<TSessionSink> Sink)
    : FSettings(Settings),
      FCodec(Settings.TransmissionMode, Settings.ConnectionMode),
      FDevice(std::move(Device)),
      FLive(std::move(Live)),
      FHooks(std::move(Hooks)),
      FSink(std::move(Sink)) {}

int32_t TSession::ReadFrame(uint8_t* Buffer, int32_t Capacity, const TFrameJudge* Judge) {
  int32_t count = 0;
  // On a line framed by length (TCP) the pauses between segments say nothing: frames complete
  // early whatever the setting, and a frame under way waits for its rest as a reply would.
  const bool byLength = FDevice->FramesByLength();
  const uint32_t timeout = FLive->ReceiveTimeout.load();
  if (Judge && (byLength || FLive->EarlyFrameCompletion.load()))
    count = FDevice->Read(Buffer, Capacity, Judge,
                          byLength ? std::max(timeout, EarlyCompletionGraceMs) : std::min(EarlyCompletionGraceMs, timeout));
  else
    count = FDevice->Read(Buffer, Capacity);
  // An idle line is the cheap moment to notice: nothing is lost by looking, and a port whose
  // settings changed (to cooked mode, say) would otherwise stay deaf and echo the line.
  if (count == 0 && !FDevice->IsCancelled() && FDevice->RestoreLineSettings()) FSink->PostPortSettingsRestored();
  if (FHooks.PreprocessIncomingFrame) FHooks.PreprocessIncomingFrame(Buffer, Capacity, count);
  // A handler is required to stay within the area; hold it to that rather than overrun.
  return std::clamp(count, 0, Capacity);
}

void TSession::WriteFrame(const uint8_t* Buffer, int32_t Count, bool SilenceAwaited) {
  if (FHooks.BeforeFrameSend) FHooks.BeforeFrameSend();
  // Nothing goes on the line for an empty frame, so no silence is due before it. The gap's wait
  // also discards what input was pending; a wait just done need not be repeated, unless the
  // send event ran since.
  if (Count > 0 && !(SilenceAwaited && !FHooks.BeforeFrameSend))
    FDevice->WaitForGap();
  else if (Count == 0)
    FDevice->Purge(true, false);
  const bool toggle = FSettings.FlowControl == fcRtsToggle;
  if (toggle) FDevice->SetRTS(true);
  // Returns once the driver holds none of the bytes; the moment the last one leaves is recorded.
  const int32_t written = FDevice->Write(Buffer, Count);
  if (written < Count) throw EQuillonError(SFailedToSendFrame, {Count, written});
  // What must follow the last byte waits for it; otherwise the reply is read the moment it
  // comes, the receive time-out counting from that moment. An echo arrives while the frame is
  // still going out, so its reader waits too, not to take a pause in it for the frame's end.
  if (toggle || FHooks.AfterFrameSend || FLive->EchoQueryBeforeReply.load()) FDevice->AwaitSent();
  if (toggle) {
    const uint32_t hold = FLive->RTSHoldDelay.load();
    if (hold > 0)
      FDevice->SleepUntilCancellable(FDevice->SentUntil() + std::chrono::milliseconds(hold), true);
    else
      std::this_thread::yield();
    FDevice->SetRTS(false);
  }
  if (FHooks.AfterFrameSend) FHooks.AfterFrameSend();
}

bool TSession::AwaitSilence() { return FDevice->WaitForGap(); }

void TSession::Sleep(uint32_t Ms) {
  if (Ms > 0) FDevice->SleepCancellable(Ms);
}

void TSession::SleepAfterSent(uint32_t Ms) {
  FDevice->SleepUntilCancellable(FDevice->SentUntil() + std::chrono::milliseconds(Ms));
}

}  // namespace quillon::detail
