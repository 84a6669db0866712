// The reply every handler family gives alike: a result code with its reason.
#pragma once

#include "protocol/reply.h"

// The reply becomes the code line followed by the reason text.
void Answer(JEXReply& reply, const char* code, const char* text);
