// Ctrl-C handling. The first SIGINT (or SIGTERM) raises the kill flag that the host tree
// carries, so a running filter stops after its current rows; the host then writes
// nothing and exits 130. A second one ends the process at once, after removing the
// temporary output file if one is being written. The handler only touches lock-free
// atomics and calls unlink and _exit.
#pragma once

#include <cstdint>

namespace hsvadjust {

void InstallInterruptHandler();
bool Interrupted();
// The host's kill flag, whose address goes into every tree.
std::int32_t* KillFlag();
// The temporary file the second interrupt must remove; null when there is none.
void SetPendingTemporaryFile(const char* path);

}  // namespace hsvadjust
