#include "app/entry.h"

namespace velmaro {
int run_main(int, char**) { return 1; }
} // namespace velmaro
