// The status record (see status.h).
#include "config/status.h"

TAgentStatus AgentStatus;
