// The diagnostic action titles and the result lines both programs show.
#include <gtest/gtest.h>

#include <string>

#include "diagnostic_action_titles.h"

using namespace quillon;
using namespace quillon::items;

TEST(DiagnosticActionTitles, ResultLines) {
  EXPECT_EQ(DiagnosticResultText(daReturnQueryData, 0),
            "\"Return Query Data\" action was performed by the server. It appears to be responding.");
  EXPECT_EQ(DiagnosticResultText(daForceListenOnlyMode, 0),
            "\"Force Listen Only Mode\" action was performed by the server. It should never go here.");
  EXPECT_EQ(DiagnosticResultText(daClearOverrunCounterAndFlag, 3),
            "\"Clear Overrun Counter And Flag\" action was performed by the server.");
  EXPECT_EQ(DiagnosticResultText(daReturnServerNegativeAcknowledgeCount, 65535),
            "\"Return Server Negative Acknowledge Count\" action returned the value 65535.");
  // A value outside the enumeration (from a cast) still names an action.
  EXPECT_STREQ(DiagnosticActionTitle(static_cast<TDiagnosticAction>(99)).Title, "Return Query Data");
}
