// Whole reads and writes at an offset of a file: pread and pwrite again until every byte
// has moved, through interruptions and short transfers. False with errno set (EIO for a
// file that ends first).
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace hsvadjust {

bool ReadAllAt(int fd, char* data, std::size_t count, off_t offset);
bool WriteAllAt(int fd, const char* data, std::size_t count, off_t offset);

}  // namespace hsvadjust
