// The process's run flags (see run_flags.h).
#include "config/run_flags.h"

TJEXFlags JEXFlags;
