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
  if (Judge && FLive->EarlyFrameCompletion.load())
    count = FDevice->Read(Buffer, Capacity, Judge, std::min(EarlyCompletionGraceMs, FLive->ReceiveTimeout.load()));
  else
    count = FDevice->Read(Buffer, Capacity);
  // An idle line is the cheap moment to notice: nothing is lost by looking, and a port whose
  // settings changed (to cooked mode, say) would otherwise stay deaf and echo the line.
  if (count == 0 && !FDevice->IsCancelled() && FDevice->RestoreLineSettings()) FSink->PostPortSettingsRestored();
  if (FHooks.PreprocessIncomingFrame) FHooks.PreprocessIncomingFrame(Buffer, Capacity, count);
  // A handler is required to stay within the area; hold it to that rather than overrun.
  return std::clamp(count, 0, Capacity);
}

void TSession::WriteFrame(const uint8_t* Buffer, int32_t Count) {
  if (FHooks.BeforeFrameSend) FHooks.BeforeFrameSend();
  // Nothing goes on the line for an empty frame, so no silence is due before it.
  if (Count > 0) FDevice->WaitForGap();
  const bool toggle = FSettings.FlowControl == fcRtsToggle;
  if (toggle) FDevice->SetRTS(true);
  // Returns once the bytes have left the port, so RTS drops after the last one.
  const int32_t written = FDevice->Write(Buffer, Count);
  if (written < Count) throw EQuillonError(SFailedToSendFrame, {Count, written});
  if (toggle) {
    const uint32_t hold = FLive->RTSHoldDelay.load();
    if (hold > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(hold));
    else
      std::this_thread::yield();
    FDevice->SetRTS(false);
  }
  if (FHooks.AfterFrameSend) FHooks.AfterFrameSend();
}

void TSession::PurgeInput() { FDevice->Purge(true, false); }

bool TSession::AwaitSilence() { return FDevice->WaitForGap(); }

void TSession::Sleep(uint32_t Ms) {
  if (Ms > 0) FDevice->SleepCancellable(Ms);
}

}  // namespace quillon::detail
