// Waiting for events on the main thread: the test is the program, so it pumps the process-wide
// main-thread queue itself.
#pragma once

#include <functional>

namespace quillon::test {

// Pumps the process-wide main-thread queue until Done() or the bound (ms); returns Done().
bool WaitFor(const std::function<bool()>& Done, int TimeoutMs = 5000);
// Runs what the main-thread queue holds now, and what arrives within Ms.
void Settle(int Ms = 50);

}  // namespace quillon::test
