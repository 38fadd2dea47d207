// The run functions of the commands, one file each (the file is named after
// the word).
#pragma once

#include "ops/command.h"

namespace vtl::ops {

// Operator words take their call as const; RunVersion, for one, refuses arguments and prints the
// build information as JSON.
Status RunVersion(const OperatorCall& call);
Status RunSupport(const OperatorCall& call);
Status RunQueue(const OperatorCall& call);
Status RunPlugin(const OperatorCall& call);
Status RunEvents(const OperatorCall& call);
Status RunStatus(const OperatorCall& call);
Status RunDoctor(const OperatorCall& call);
Status RunDiagnose(const OperatorCall& call);
Status RunVerify(const OperatorCall& call);
Status RunOnboard(const OperatorCall& call);
Status RunRules(const OperatorCall& call);
Status RunStrategy(const OperatorCall& call);
Status RunConfigure(const OperatorCall& call);
Status RunExplain(const OperatorCall& call);
Status RunRecording(const OperatorCall& call);

// Engine words take a non-const call, which each may change, unlike the operator words above.
Status RunStreamReplay(EngineCall& call);
Status RunAnalyze(EngineCall& call);
Status RunCheck(EngineCall& call);
Status RunService(EngineCall& call);
Status RunReplay(EngineCall& call);

}  // namespace vtl::ops
