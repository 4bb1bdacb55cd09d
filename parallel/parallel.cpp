#include "parallel/parallel.h"

namespace velkori::parallel {

int64_t Procs() { return 1; }
std::vector<Range> Cut(int64_t, int64_t) { return {}; }
void Line(int64_t length, const std::function<void(int64_t, int64_t)>& fn) { fn(0, length); }

}  // namespace velkori::parallel
