/*
 * Forwards the call's context, input and stream flags to wire::StreamReplay.
 */
#include "wire/stream_replay.h"

#include "ops/words.h"

namespace vtl::ops {

Status RunStreamReplay(EngineCall& call) {
  return wire::StreamReplay(call.ctx, call.flags.input, call.flags.stream);
}

}  // namespace vtl::ops
