// The global flags and server mutexes (see flags.h).
#include "server/flags.h"

TServerFlags JEXFlags;
std::mutex thread_mutex;
std::mutex upgrade_mutex;
