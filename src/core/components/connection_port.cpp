// The connection's use of its serial device: opening, configuring, reading and writing frames.
#include "connection_private.h"
#include "connection_sink.h"
#include "quillon/connection.h"
#include "quillon/messages.h"

namespace quillon {

void TModbusConnection::OpenPort() {
  detail::TSerialDevice& device = *P->Device;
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
    P->StaleReplies = 0;
    // The worker-thread events as they are now serve the whole opening.
    P->BeforeFrameSend = OnBeforeFrameSendAsync;
    P->AfterFrameSend = OnAfterFrameSendAsync;
    P->PreprocessIncomingFrame = OnPreprocessIncomingFrame;
    detail::TSessionSettings settings;
    settings.ConnectionMode = FConnectionMode;
    settings.TransmissionMode = FTransmissionMode;
    settings.FlowControl = FFlowControl;
    settings.Owner = this;
    // The virtual dispatchers, so that a derived connection's own handling is kept.
    detail::TSessionHooks hooks;
    hooks.BeforeFrameSend = [this] { DoBeforeFrameSendAsync(); };
    hooks.AfterFrameSend = [this] { DoAfterFrameSendAsync(); };
    hooks.PreprocessIncomingFrame = [this](uint8_t* Buffer, int32_t Capacity, int32_t& DataSize) {
      DoPreprocessIncomingFrame(Buffer, Capacity, DataSize);
    };
    P->Thread = std::make_unique<detail::TTransactionThread>(std::make_unique<detail::TSession>(
        settings, P->Device, P->Live, std::move(hooks), std::make_unique<TSink>(*this, ++P->Session)));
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
  detail::TSerialDevice& device = *P->Device;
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
  if (!P->Device->IsOpen()) return;
  detail::TPortTimeouts timeouts;
  timeouts.ReadIntervalMs = GetRealSilentInterval();
  timeouts.ReadTotalMs = GetReceiveTimeout();
  timeouts.WriteTotalMs = GetSendTimeout();
  timeouts.InterFrameGapUs = GetRealInterFrameGap();
  try {
    P->Device->SetTimeouts(timeouts);
  } catch (const std::exception&) {
    throw EQuillonError(SFailedToInitTimeouts);
  }
}

void TModbusConnection::UpdateDeviceControlBlock() {
  if (!P->Device->IsOpen()) return;
  detail::TLineSettings settings;
  settings.BaudRate = EffectiveBaudRate(FBaudRate, FCustomBaudRate);
  settings.DataBits = FDataBits;
  settings.Parity = FParity;
  settings.StopBits = FStopBits;
  settings.FlowControl = FFlowControl;
  settings.RTSEnabled = FRTSEnabled;
  settings.DTREnabled = FDTREnabled;
  P->Device->Configure(settings);
}

void TModbusConnection::ChangeDTR(bool AValue) {
  CheckActive();
  if (FFlowControl == fcDtrDsr) throw EQuillonError(SFlowControlNotValid);
  try {
    P->Device->SetDTR(AValue);
  } catch (const std::exception&) {
    // A device without modem lines: nothing to change.
  }
}

void TModbusConnection::ChangeRTS(bool AValue) {
  CheckActive();
  if (FFlowControl != fcNone && FFlowControl != fcDtrDsr) throw EQuillonError(SFlowControlNotValid);
  try {
    P->Device->SetRTS(AValue);
  } catch (const std::exception&) {
  }
}

}  // namespace quillon
