// The connection's use of its serial device: opening, configuring, reading and writing frames.
#include <typeinfo>
#include <utility>

#include "connection_private.h"
#include "connection_sink.h"
#include "quillon/connection.h"
#include "quillon/messages.h"

namespace quillon {

namespace {

// The driver switches RTS in RS-485 mode: toggling it from here as well would cut frames.
TFlowControl LineFlowControl(const detail::TConnectionPrivate& P) {
  return P.FRS485Mode != rmOff && P.FFlowControl == fcRtsToggle ? fcNone : P.FFlowControl;
}

}  // namespace

void TModbusConnection::OpenPort() {
  detail::TSerialDevice& device = *P->Device;
  if (P->FRS485Mode != rmOff && P->FFlowControl == fcRtsCts)
    throw EQuillonError(std::string(QuillonMessage(SCouldNotOpenSerialPort)) + ": " + P->FPort +
                        ": RS-485 mode and RTS/CTS flow control both need RTS");
  if (P->FConnectedSocket)
    device.AdoptSocket(P->FPort, *std::exchange(P->FConnectedSocket, std::nullopt));
  else if (P->FHookExistingPort)
    device.Hook(DoGetHookedPortHandle());
  else
    device.Open(P->FPort);
  try {
    device.SetQueueSizes(P->FInputBufferSize, P->FOutputBufferSize);
    P->FRS485Accepted = device.SetRS485({P->FRS485Mode, P->FRS485DelayBeforeSend, GetRTSHoldDelay()});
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
    settings.ConnectionMode = P->FConnectionMode;
    settings.TransmissionMode = P->FTransmissionMode;
    settings.FlowControl = LineFlowControl(*P);
    settings.Owner = this;
    // The virtual dispatchers, so that a derived connection's own handling is kept. A plain
    // connection without a handler has nothing to run, and the worker then skips what an event
    // would cost on every frame: the wait for the last byte to leave before the after-send event
    // (a timer wake-up per frame), the second gap check before a reply.
    const bool derived = typeid(*this) != typeid(TModbusConnection);
    detail::TSessionHooks hooks;
    if (derived || P->BeforeFrameSend) hooks.BeforeFrameSend = [this] { DoBeforeFrameSendAsync(); };
    if (derived || P->AfterFrameSend) hooks.AfterFrameSend = [this] { DoAfterFrameSendAsync(); };
    if (derived || P->PreprocessIncomingFrame)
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
  detail::TTransactionThread::TTransactions left;
  if (P->Thread && TMainThreadJoin::IsServingCallOf(TMainThreadQueue::Instance(), this)) {
    left = P->Thread->DiscardPending();
    detail::TTransactionThread::Abandon(std::move(P->Thread));
  } else if (P->Thread) {
    left = P->Thread->Stop();
    P->Thread.reset();
    // The worker returned from its last write before the bytes had left: let them (bounded).
    try {
      P->Device->AwaitSent();
    } catch (const std::exception&) {
      // The line may already be gone; closing goes on regardless.
    }
  }
  P->ClosedSession = P->Session;
  P->ClosedReason = P->ClosingReason;
  for (const auto& t : left) ReportAbandoned(*t, P->ClosedReason);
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
  settings.BaudRate = EffectiveBaudRate(P->FBaudRate, P->FCustomBaudRate);
  settings.DataBits = P->FDataBits;
  settings.Parity = P->FParity;
  settings.StopBits = P->FStopBits;
  settings.FlowControl = LineFlowControl(*P);
  settings.RTSEnabled = P->FRTSEnabled;
  settings.DTREnabled = P->FDTREnabled;
  P->Device->Configure(settings);
}

void TModbusConnection::ChangeDTR(bool AValue) {
  CheckActive();
  if (P->FFlowControl == fcDtrDsr) throw EQuillonError(SFlowControlNotValid);
  try {
    P->Device->SetDTR(AValue);
  } catch (const std::exception&) {
    // A device without modem lines: nothing to change.
  }
}

void TModbusConnection::ChangeRTS(bool AValue) {
  CheckActive();
  if ((P->FFlowControl != fcNone && P->FFlowControl != fcDtrDsr) || P->FRS485Mode != rmOff)
    throw EQuillonError(SFlowControlNotValid);
  try {
    P->Device->SetRTS(AValue);
  } catch (const std::exception&) {
  }
}

}  // namespace quillon
