// vantorel: one executable, many roles. The first argument picks the role:
// an operator command (short-lived, prints for a human) or an engine command
// (a long-running process or an offline job sharing nine flags). The command
// table and every command live in src/ops.
#include "ops/dispatch.h"

int main(int argc, char** argv) { return vtl::ops::Main(argc, argv); }
