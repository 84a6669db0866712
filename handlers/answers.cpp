// The reply shared by the handler families (see answers.h).
#include "handlers/answers.h"

void Answer(JEXReply& reply, const char* code, const char* text) {
  reply.SetResult(code);
  reply += text;
}
