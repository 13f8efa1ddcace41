// Port names in the order a person expects, on every system.
#include "quillon/serial_ports.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <system_error>

#include "serial_device.h"

namespace quillon::detail {

bool NaturalLess(const std::string& A, const std::string& B) {
  size_t i = 0, j = 0;
  const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  while (i < A.size() && j < B.size()) {
    if (digit(A[i]) && digit(B[j])) {
      size_t ei = i, ej = j;
      while (ei < A.size() && digit(A[ei])) ++ei;
      while (ej < B.size() && digit(B[ej])) ++ej;
      size_t si = i, sj = j;  // leading zeros do not change the number
      while (si + 1 < ei && A[si] == '0') ++si;
      while (sj + 1 < ej && B[sj] == '0') ++sj;
      const std::string_view na(A.data() + si, ei - si), nb(B.data() + sj, ej - sj);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
    } else {
      if (A[i] != B[j]) return A[i] < B[j];
      ++i;
      ++j;
    }
  }
  if ((A.size() - i) != (B.size() - j)) return (A.size() - i) < (B.size() - j);
  return A < B;  // same up to leading zeros: any fixed order
}

}  // namespace quillon::detail
