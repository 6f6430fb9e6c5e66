#pragma once

namespace base {

// Multi-megabyte buffers come and go with every question: a screenshot's encodings and their
// Base64 text, the request body that carries it, a recording's upload. By default glibc hands
// every block over 128 KiB back to the kernel when it is freed, so the next question touches
// fresh pages again, a page fault per 4 KiB: about 10 µs each on a virtual machine, 2 ms of a
// 4K screenshot's 18. Blocks up to 8 MB are instead kept in the process for reuse, with up to
// 32 MB of freed memory held before any is returned. Called once at start, before threads.
void KeepFreedMemoryForReuse();

}  // namespace base
