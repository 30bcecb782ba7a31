// Buffers of several MiB written once from end to end (a long text and its copies): the C
// library takes each from the kernel afresh and gives it back when freed, so every 4 KiB
// page costs a fault at its first touch. Backed by huge pages where the kernel allows it
// (transparent huge pages "always" or "madvise"), the same buffer costs one fault per 2 MiB.
#pragma once

#include <cstddef>
#include <string>

namespace lode {

// Buffers from this size on (a few huge pages); smaller ones mostly come from the C
// library's reused heap, where a hint would only split its mappings.
inline constexpr size_t kLargeBufferBytes = size_t(4) << 20;

// Hints that [data, data + bytes) is written through soon; nothing for smaller buffers or
// where the kernel has no huge pages.
void AdviseLargeBuffer(void* data, size_t bytes);

// Reserves room for n characters in text, with the hint when the room is large.
template <class Char>
void ReserveLarge(std::basic_string<Char>& text, size_t n) {
  text.reserve(n);
  AdviseLargeBuffer(text.data(), text.capacity() * sizeof(Char));
}

}  // namespace lode
