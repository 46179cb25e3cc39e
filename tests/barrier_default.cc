// Whether the program's own barrier is a syncfs depends on how much the
// whole machine has waiting to be written, which no test controls: the
// test programs make batches durable by the files' flushes, and a test of
// the syncfs form or of the program's choice says so. Programs that the
// tests start (build/tranship) choose as they always do.
#include "platform/testing.h"

namespace {

const tranship::platform::BarrierKind program_default =
    tranship::platform::set_barrier_kind(tranship::platform::BarrierKind::file_flushes);

}  // namespace
