#include "websocket/batch_writer.h"

namespace websocket {

// Where the kernel has no batched submission: one call per socket.
struct BatchWriter::Impl {};

BatchWriter::BatchWriter() = default;
BatchWriter::~BatchWriter() = default;

bool BatchWriter::batched() const { return false; }

void BatchWriter::Write(std::span<const int> fds, std::string_view bytes, std::span<long> results) {
  for (std::size_t i = 0; i < fds.size(); ++i) results[i] = WriteOnce(fds[i], bytes);
}

}  // namespace websocket
