/*
 * MemorySink gathers a reply up to a byte limit. FileSink streams a reply to a descriptor and
 * counts what it wrote.
 */
#include "extension/bridge/reply_sink.hpp"

#include "extension/model/vault_records.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "extension/bridge/bridge_error.hpp"

namespace ostrel {

void MemorySink::write(std::string_view bytes) {
  // The check comes before the append, so the buffer never passes the limit. With a limit of 10
  // and 8 bytes held, a 3-byte write throws and appends nothing.
  if (bytes_.size() + bytes.size() > maxBytes_) {
    throw BridgeError::malformed("transport: the reply is larger than " + std::to_string(maxBytes_) +
                                 " bytes");
  }
  bytes_.append(bytes);
}

void MemorySink::expect(std::uint64_t bytes) {
  // A length past the limit is refused by write(); never reserve for it.
  if (bytes <= maxBytes_ && bytes_.empty()) bytes_.reserve(static_cast<std::size_t>(bytes) + replyPadding);
}

std::string MemorySink::take() {
  bytes_.reserve(bytes_.size() + replyPadding);
  // Leaves bytes_ moved-from, so take is meant to be called once, after the last write.
  return std::move(bytes_);
}

void FileSink::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // Loops because write may take only part of the buffer; EINTR is retried, and any other error
    // throws.
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "could not write the downloaded file");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    written_ += static_cast<std::size_t>(n);
  }
}

}  // namespace ostrel
