// The titles of the Diagnostics (08) actions and the line a completed action is reported with,
// as the demonstration program and `quillon diag` show them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "quillon/client.h"

namespace quillon::items {

struct TDiagnosticActionTitle {
  TDiagnosticAction Action;
  const char* Title;  // "Return Query Data"
  bool Returns;  // the reply carries a value rather than an echo
  const char* Remark;  // appended to the "was performed" line ("" for none)
};

// In the order of TDiagnosticAction: element i is action i.
inline constexpr std::array<TDiagnosticActionTitle, 15> DiagnosticActionTitles = {{
    {daReturnQueryData, "Return Query Data", false, " It appears to be responding."},
    {daRestartCommsOption, "Restart Comms Option", false, ""},
    {daRestartCommsOptionAndClearEventLog, "Restart Comms Option And Clear Event Log", false, ""},
    {daReturnDiagnosticRegister, "Return Diagnostic Register", true, ""},
    {daForceListenOnlyMode, "Force Listen Only Mode", false, " It should never go here."},
    {daClearCountersAndDiagnosticRegister, "Clear Counters And Diagnostic Register", false, ""},
    {daReturnBusMessageCount, "Return Bus Message Count", true, ""},
    {daReturnBusCommErrorCount, "Return Bus Comm Error Count", true, ""},
    {daReturnBusExceptionErrorCount, "Return Bus Exception Error Count", true, ""},
    {daReturnServerMessageCount, "Return Server Message Count", true, ""},
    {daReturnServerNoReplyCount, "Return Server No Reply Count", true, ""},
    {daReturnServerNegativeAcknowledgeCount, "Return Server Negative Acknowledge Count", true, ""},
    {daReturnServerBusyCount, "Return Server Busy Count", true, ""},
    {daReturnBusCharacterOverrunCount, "Return Bus Character Overrun Count", true, ""},
    {daClearOverrunCounterAndFlag, "Clear Overrun Counter And Flag", false, ""},
}};
// Looked up by index: the build stops when the order slips.
static_assert([] {
  for (size_t I = 0; I < DiagnosticActionTitles.size(); ++I)
    if (DiagnosticActionTitles[I].Action != static_cast<TDiagnosticAction>(I)) return false;
  return true;
}());

// The entry of Action; the first one for a value outside the enumeration.
const TDiagnosticActionTitle& DiagnosticActionTitle(TDiagnosticAction Action);

// "\"Return Bus Message Count\" action returned the value 12." or "\"Return Query Data\" action
// was performed by the server. It appears to be responding."
std::string DiagnosticResultText(TDiagnosticAction Action, uint16_t Result);

}  // namespace quillon::items
