// The process's run flags (see flags.h).
#include "server/flags.h"

TJEXFlags JEXFlags;
