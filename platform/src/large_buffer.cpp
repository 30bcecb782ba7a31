#include "lode/large_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace lode {

void AdviseLargeBuffer(void* data, size_t bytes) {
  if (!data || bytes < kLargeBufferBytes) return;
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
  // Only a hint: a kernel without huge pages refuses it and the buffer stays as it was.
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace lode
