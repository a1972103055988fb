// The fuzz targets' check: a broken property aborts, which both the fuzzer
// and the corpus replay report as a failure.
#pragma once

#include <cstdlib>

namespace quoll::testing {

inline void check(bool ok) {
    if (!ok) std::abort();
}

} // namespace quoll::testing
