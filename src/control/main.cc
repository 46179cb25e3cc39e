#include "control/driver.h"

// The errorlevel is DOS's low 8 bits (-1 is 255) on every host: Windows
// would hand all 32 bits of the exit code to the caller.
int main(int argc, char** argv) { return tranship::run_program(argc, argv) & 0xff; }
