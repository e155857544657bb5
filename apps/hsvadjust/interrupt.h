// Ctrl-C handling. The first SIGINT (or SIGTERM) raises the host's interrupt flag: the
// strips still being made fail, a whole-image run stops after its current rows (the kill
// flag its tree carries), nothing is written and hsvadjust exits 130. A second one ends
// the process at once, after removing every temporary output file being written. The
// handler only touches lock-free atomics and calls unlink and _exit.
#pragma once

#include <cstdint>

namespace hsvadjust {

void InstallInterruptHandler();
bool Interrupted();
// The host's kill flag, whose address goes into the tree of a whole-image run.
std::int32_t* KillFlag();
// A temporary file the second interrupt must remove: a slot number to unregister it by,
// or -1 when every slot is taken (then it is only removed on the ordinary paths).
int RegisterTemporaryFile(const char* path);
void UnregisterTemporaryFile(int slot);

}  // namespace hsvadjust
