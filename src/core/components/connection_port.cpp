// The connection's use of its serial device: opening, configuring, reading and writing frames.
#include <algorithm>
#include <thread>

#include "connection_private.h"
#include "frame_completion.h"
#include "quillon/connection.h"
#include "quillon/messages.h"

namespace quillon {

void TModbusConnection::OpenPort() {
  detail::TSerialDevice& device = P->Device;
  if (FHookExistingPort)
    device.Hook(DoGetHookedPortHandle());
  else
    device.Open(FPort);
  try {
    device.SetQueueSizes(FInputBufferSize, FOutputBufferSize);
    UpdateTimeouts();
    UpdateDeviceControlBlock();
    device.ResetCancel();
    P->DroppedFrames = 0;
    P->Thread = std::make_unique<detail::TTransactionThread>(*this, ++P->Session);
  } catch (...) {
    device.Close();
    throw;
  }
}

void TModbusConnection::ClosePort() {
  // Stops the worker and waits for it; from inside one of its own blocking calls it cannot be
  // waited for (it waits for us), so it is left to end by itself as soon as that call returns.
  if (P->Thread && TMainThreadQueue::Instance().IsServingCallOf(this))
    detail::TTransactionThread::Abandon(std::move(P->Thread));
  else
    P->Thread.reset();
  detail::TSerialDevice& device = P->Device;
  if (device.IsOpen()) {
    try {
      device.Purge(true, true);
    } catch (const std::exception&) {
      // The line may already be gone; closing goes on regardless.
    }
  }
  device.Close();
}

void TModbusConnection::UpdateTimeouts() {
  if (!P->Device.IsOpen()) return;
  detail::TPortTimeouts timeouts;
  timeouts.ReadIntervalMs = GetRealSilentInterval();
  timeouts.ReadTotalMs = GetReceiveTimeout();
  timeouts.WriteTotalMs = GetSendTimeout();
  timeouts.InterFrameGapUs = GetRealInterFrameGap();
  try {
    P->Device.SetTimeouts(timeouts);
  } catch (const std::exception&) {
    throw EQuillonError(SFailedToInitTimeouts);
  }
}

void TModbusConnection::UpdateDeviceControlBlock() {
  if (!P->Device.IsOpen()) return;
  detail::TLineSettings settings;
  settings.BaudRate = FBaudRate == brCustom ? FCustomBaudRate : BaudRateValue(FBaudRate);
  settings.DataBits = FDataBits;
  settings.Parity = FParity;
  settings.StopBits = FStopBits;
  settings.FlowControl = FFlowControl;
  settings.RTSEnabled = FRTSEnabled;
  settings.DTREnabled = FDTREnabled;
  P->Device.Configure(settings);
}

int32_t TModbusConnection::ReadFrame(uint8_t* Buffer, int32_t Capacity, const detail::TFrameJudge* Judge) {
  int32_t count = 0;
  if (Judge && GetEarlyFrameCompletion())
    count = P->Device.Read(Buffer, Capacity, Judge, std::min(detail::EarlyCompletionGraceMs, GetReceiveTimeout()));
  else
    count = P->Device.Read(Buffer, Capacity);
  DoPreprocessIncomingFrame(Buffer, Capacity, count);
  // A handler is required to stay within the area; hold it to that rather than overrun.
  if (count < 0) count = 0;
  if (count > Capacity) count = Capacity;
  return count;
}

int32_t TModbusConnection::WriteFrame(const uint8_t* Buffer, int32_t Count) {
  detail::TSerialDevice& device = P->Device;
  DoBeforeFrameSendAsync();
  device.WaitForGap();
  const bool toggle = FFlowControl == fcRtsToggle;
  if (toggle) device.SetRTS(true);
  // Returns once the bytes have left the port, so RTS drops after the last one.
  const int32_t written = device.Write(Buffer, Count);
  if (written < Count) throw EQuillonError(SFailedToSendFrame, {Count, written});
  if (toggle) {
    const uint32_t hold = GetRTSHoldDelay();
    if (hold > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(hold));
    else
      std::this_thread::yield();
    device.SetRTS(false);
  }
  DoAfterFrameSendAsync();
  return written;
}

void TModbusConnection::PurgePort(bool Input, bool Output) {
  if (Input || Output) P->Device.Purge(Input, Output);
}

void TModbusConnection::SleepInterruptible(uint32_t Ms) {
  if (Ms > 0) P->Device.SleepCancellable(Ms);
}

void TModbusConnection::ChangeDTR(bool AValue) {
  CheckActive();
  if (FFlowControl == fcDtrDsr) throw EQuillonError(SFlowControlNotValid);
  try {
    P->Device.SetDTR(AValue);
  } catch (const std::exception&) {
    // A device without modem lines: nothing to change.
  }
}

void TModbusConnection::ChangeRTS(bool AValue) {
  CheckActive();
  if (FFlowControl != fcNone && FFlowControl != fcDtrDsr) throw EQuillonError(SFlowControlNotValid);
  try {
    P->Device.SetRTS(AValue);
  } catch (const std::exception&) {
  }
}

}  // namespace quillon
