// Buffers of several MiB written once from end to end (a long text and its copies): the C
// library takes each from the kernel afresh and gives it back when freed, so every 4 KiB
// page costs a fault at its first touch. Backed by huge pages where the kernel allows it
// (transparent huge pages "always" or "madvise"), the same buffer costs one fault per 2 MiB.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace lode {

// Buffers from this size on get the hint. The C library maps a block this large afresh
// whatever its threshold (which never exceeds 32 MiB); a smaller block may come from its
// reused heap, where a hint would split the heap's mappings and leave them marked for good.
inline constexpr size_t kLargeBufferBytes = size_t(32) << 20;
// Room reserved from this size on is taken as a whole large buffer: the part never written
// costs address space only.
inline constexpr size_t kRoundedUpBytes = size_t(4) << 20;

// Hints that [data, data + bytes) is written through soon; nothing for smaller buffers or
// where the kernel has no huge pages.
void AdviseLargeBuffer(void* data, size_t bytes);

// The room to take for n elements of size bytes each.
inline size_t LargeRoom(size_t n, size_t size) {
  return n * size >= kRoundedUpBytes ? std::max(n, kLargeBufferBytes / size) : n;
}

// Reserves room for n characters in text, as a large buffer with the hint from
// kRoundedUpBytes on.
template <class Char>
void ReserveLarge(std::basic_string<Char>& text, size_t n) {
  text.reserve(LargeRoom(n, sizeof(Char)));
  AdviseLargeBuffer(text.data(), text.capacity() * sizeof(Char));
}

template <class T>
void ReserveLarge(std::vector<T>& items, size_t n) {
  items.reserve(LargeRoom(n, sizeof(T)));
  AdviseLargeBuffer(items.data(), items.capacity() * sizeof(T));
}

}  // namespace lode
