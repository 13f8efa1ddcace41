// Value lists for the client's and the server's events, reused instead of allocated anew.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace quillon::detail {

// Values handed to an event, taken from a few kept per thread (the main thread's) so that
// a steady flow of transactions allocates nothing; nested events each get their own.
template <typename TValues>
class TScratchValues {
 public:
  TScratchValues(size_t Count, typename TValues::value_type Value) {
    if (!Spare().empty()) {
      FValues = std::move(Spare().back());
      Spare().pop_back();
    }
    FValues.assign(Count, Value);
  }
  ~TScratchValues() {
    if (Spare().size() < 4) Spare().push_back(std::move(FValues));
  }
  TScratchValues(const TScratchValues&) = delete;
  TScratchValues& operator=(const TScratchValues&) = delete;
  TValues& operator*() { return FValues; }

 private:
  static std::vector<TValues>& Spare() {
    thread_local std::vector<TValues> Kept;
    return Kept;
  }
  TValues FValues;
};

}  // namespace quillon::detail
