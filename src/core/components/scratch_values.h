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
    if (std::vector<TValues>* spare = Spare(); spare && !spare->empty()) {
      FValues = std::move(spare->back());
      spare->pop_back();
    }
    FValues.assign(Count, Value);
  }
  ~TScratchValues() {
    if (std::vector<TValues>* spare = Spare(); spare && spare->size() < 4) spare->push_back(std::move(FValues));
  }
  TScratchValues(const TScratchValues&) = delete;
  TScratchValues& operator=(const TScratchValues&) = delete;
  TValues& operator*() { return FValues; }

 private:
  // None once the thread's own objects are destroyed: a connection held in a static still
  // serves requests while it closes at exit.
  static std::vector<TValues>* Spare() {
    thread_local bool Gone = false;  // never destroyed, so readable until the very end
    if (Gone) return nullptr;
    struct TKept {
      std::vector<TValues> Values;
      ~TKept() { Gone = true; }
    };
    thread_local TKept Kept;
    return &Kept.Values;
  }
  TValues FValues;
};

}  // namespace quillon::detail
