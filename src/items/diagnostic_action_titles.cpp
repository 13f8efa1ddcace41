/*
 * Finds an action's entry by using the action's number as the table index, and builds from that
 * entry the sentence that reports the result.
 */
#include "diagnostic_action_titles.h"

namespace quillon::items {

const TDiagnosticActionTitle& DiagnosticActionTitle(TDiagnosticAction Action) {
  const auto Index = static_cast<size_t>(Action);
  return Index < DiagnosticActionTitles.size() ? DiagnosticActionTitles[Index] : DiagnosticActionTitles[0];
}

std::string DiagnosticResultText(TDiagnosticAction Action, uint16_t Result) {
  const TDiagnosticActionTitle& A = DiagnosticActionTitle(Action);
  std::string Line = std::string("\"") + A.Title + "\" action ";
  // Result is used only here; the other sentence ignores it.
  if (A.Returns) return Line + "returned the value " + std::to_string(Result) + ".";
  return Line + "was performed by the server." + A.Remark;
}

}  // namespace quillon::items
