// The connection's stored description: the published properties that differ from their defaults.
#include <stdexcept>
#include <string>

#include "connection_private.h"
#include "quillon/connection.h"
#include "stored_values.h"

namespace quillon {

using namespace detail;

namespace {

const std::vector<const char*> BaudRateNames = {"br110",   "br300",    "br600",    "br1200",   "br2400",  "br4800",
                                                "br9600",  "br14400",  "br19200",  "br38400",  "br56000", "br57600",
                                                "br115200", "br128000", "br256000", "brCustom"};
const std::vector<const char*> ConnectionModeNames = {"cmClient", "cmServer", "cmMonitor"};
const std::vector<const char*> DataBitsNames = {"db7", "db8"};
const std::vector<const char*> FlowControlNames = {"fcNone", "fcRtsToggle", "fcRtsCts", "fcDtrDsr"};
const std::vector<const char*> ParityNames = {"psNone", "psOdd", "psEven"};
const std::vector<const char*> RS485ModeNames = {"rmOff", "rmRtsOnSend", "rmRtsAfterSend"};
const std::vector<const char*> StopBitsNames = {"sb1", "sb2"};
const std::vector<const char*> PriorityNames = {"tpIdle",   "tpLowest",  "tpLower",       "tpNormal",
                                                "tpHigher", "tpHighest", "tpTimeCritical"};
const std::vector<const char*> TransmissionModeNames = {"tmRTU", "tmASCII"};

// The bounds are long long so that the full unsigned and signed 32-bit ranges can be compared
// without wrapping. MaxU32 also serves as the default of InterFrameGapLimit in WriteProperties.
constexpr long long MaxU32 = 0xFFFFFFFFll;
constexpr long long MinI32 = -2147483648ll;
constexpr long long MaxI32 = 2147483647ll;

}  // namespace

// Resolves a stored name among the components of the referrer's owner. An empty name stands for no
// connection and gives null, while a name that cannot be resolved raises. The connection therefore
// has to exist under that owner before a property that refers to it is read.
TModbusConnection* detail::StoredConnection(const TComponent& Referrer, const std::string& Name) {
  if (Name.empty()) return nullptr;
  TComponent* found = Referrer.GetOwner() ? Referrer.GetOwner()->FindComponent(Name) : nullptr;
  // The cast gives null both for a missing component and for one of another type, so the two cases
  // end in the same error, as does a referrer without an owner.
  auto* connection = dynamic_cast<TModbusConnection*>(found);
  if (!connection) throw std::invalid_argument("Connection not found: " + Name);
  return connection;
}

void TModbusConnection::WriteProperties(TStoredProperties& Properties) const {
  TComponent::WriteProperties(Properties);
  auto add = [&](const char* name, bool differs, const std::string& value) {
    if (differs) Properties.emplace_back(name, value);
  };
  add("Active", P->FActive, BoolText(P->FActive));
  // The custom rate goes first: reading it back selects brCustom, which a stored BaudRate then overrides.
  add("CustomBaudRate", P->FCustomBaudRate != 19200, std::to_string(P->FCustomBaudRate));
  add("BaudRate", P->FBaudRate != br19200, EnumName(P->FBaudRate, BaudRateNames));
  add("ConnectionMode", P->FConnectionMode != cmClient, EnumName(P->FConnectionMode, ConnectionModeNames));
  add("DataBits", P->FDataBits != db8, EnumName(P->FDataBits, DataBitsNames));
  add("DTREnabled", !P->FDTREnabled, BoolText(P->FDTREnabled));
  add("EarlyFrameCompletion", GetEarlyFrameCompletion(), BoolText(GetEarlyFrameCompletion()));
  add("EchoQueryBeforeReply", GetEchoQueryBeforeReply(), BoolText(GetEchoQueryBeforeReply()));
  add("FlowControl", P->FFlowControl != fcNone, EnumName(P->FFlowControl, FlowControlNames));
  add("HookExistingPort", P->FHookExistingPort, BoolText(P->FHookExistingPort));
  add("InputBufferSize", P->FInputBufferSize != 1024, std::to_string(P->FInputBufferSize));
  add("InterFrameGapLimit", P->FInterFrameGapLimit != MaxU32, std::to_string(P->FInterFrameGapLimit));
  add("MaxRetries", GetMaxRetries() != 1, std::to_string(GetMaxRetries()));
  add("OutputBufferSize", P->FOutputBufferSize != 1024, std::to_string(P->FOutputBufferSize));
  add("Parity", P->FParity != psEven, EnumName(P->FParity, ParityNames));
  add("Port", P->FPort != "COM1", P->FPort);
  add("ReceiveTimeout", GetReceiveTimeout() != 1000, std::to_string(GetReceiveTimeout()));
  add("RefetchDelay", GetRefetchDelay() != 0, std::to_string(GetRefetchDelay()));
  add("RS485DelayBeforeSend", P->FRS485DelayBeforeSend != 0, std::to_string(P->FRS485DelayBeforeSend));
  add("RS485Mode", P->FRS485Mode != rmOff, EnumName(P->FRS485Mode, RS485ModeNames));
  add("RTSEnabled", !P->FRTSEnabled, BoolText(P->FRTSEnabled));
  add("RTSHoldDelay", GetRTSHoldDelay() != 0, std::to_string(GetRTSHoldDelay()));
  add("SendTimeout", GetSendTimeout() != 1000, std::to_string(GetSendTimeout()));
  add("SilentInterval", P->FSilentInterval != 4, std::to_string(P->FSilentInterval));
  add("StopBits", P->FStopBits != sb1, EnumName(P->FStopBits, StopBitsNames));
  add("ThreadPriority", GetThreadPriority() != tpNormal, EnumName(GetThreadPriority(), PriorityNames));
  add("TransmissionMode", P->FTransmissionMode != tmRTU, EnumName(P->FTransmissionMode, TransmissionModeNames));
  add("TurnaroundDelay", GetTurnaroundDelay() != 100, std::to_string(GetTurnaroundDelay()));
}

bool TModbusConnection::ReadProperty(const std::string& Name, const std::string& Value) {
  auto u32 = [&] { return static_cast<uint32_t>(IntegerValue(Value, 0, MaxU32)); };
  auto i32 = [&] { return static_cast<int32_t>(IntegerValue(Value, MinI32, MaxI32)); };
  if (Name == "Active") SetActive(BoolValue(Value));
  else if (Name == "BaudRate") SetBaudRate(EnumValue<TBaudRate>(Value, BaudRateNames));
  else if (Name == "ConnectionMode") SetConnectionMode(EnumValue<TConnectionMode>(Value, ConnectionModeNames));
  else if (Name == "CustomBaudRate") SetCustomBaudRate(u32());
  else if (Name == "DataBits") SetDataBits(EnumValue<TDataBits>(Value, DataBitsNames));
  else if (Name == "DTREnabled") SetDTREnabled(BoolValue(Value));
  else if (Name == "EarlyFrameCompletion") SetEarlyFrameCompletion(BoolValue(Value));
  else if (Name == "EchoQueryBeforeReply") SetEchoQueryBeforeReply(BoolValue(Value));
  else if (Name == "FlowControl") SetFlowControl(EnumValue<TFlowControl>(Value, FlowControlNames));
  else if (Name == "HookExistingPort") SetHookExistingPort(BoolValue(Value));
  else if (Name == "InputBufferSize") SetInputBufferSize(i32());
  else if (Name == "InterFrameGapLimit") SetInterFrameGapLimit(u32());
  else if (Name == "MaxRetries") SetMaxRetries(u32());
  else if (Name == "OutputBufferSize") SetOutputBufferSize(i32());
  else if (Name == "Parity") SetParity(EnumValue<TParityScheme>(Value, ParityNames));
  else if (Name == "Port") SetPortProperty(Value);
  else if (Name == "ReceiveTimeout") SetReceiveTimeout(u32());
  else if (Name == "RefetchDelay") SetRefetchDelay(u32());
  else if (Name == "RS485DelayBeforeSend") SetRS485DelayBeforeSend(u32());
  else if (Name == "RS485Mode") SetRS485Mode(EnumValue<TRS485Mode>(Value, RS485ModeNames));
  else if (Name == "RTSEnabled") SetRTSEnabled(BoolValue(Value));
  else if (Name == "RTSHoldDelay") SetRTSHoldDelay(u32());
  else if (Name == "SendTimeout") SetSendTimeout(u32());
  else if (Name == "SilentInterval") SetSilentInterval(u32());
  else if (Name == "StopBits") SetStopBits(EnumValue<TStopBits>(Value, StopBitsNames));
  else if (Name == "ThreadPriority") SetThreadPriority(EnumValue<TThreadPriority>(Value, PriorityNames));
  else if (Name == "TransmissionMode") SetTransmissionMode(EnumValue<TTransmissionMode>(Value, TransmissionModeNames));
  else if (Name == "TurnaroundDelay") SetTurnaroundDelay(u32());
  else return TComponent::ReadProperty(Name, Value);
  return true;
}

}  // namespace quillon
