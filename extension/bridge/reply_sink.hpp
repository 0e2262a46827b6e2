#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel {

// Where the body of a successful reply goes, piece by piece, so that a large
// file never has to sit in memory. write() may throw to abort the request.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // The length the reply announced, before its first bytes; only a hint.
  virtual void expect(std::uint64_t /*bytes*/) {}
  virtual void write(std::string_view bytes) = 0;
};

// Collects the body in memory, up to a limit past which the reply is refused.
class MemorySink final : public ReplySink {
 public:
  explicit MemorySink(std::size_t maxBytes) : maxBytes_(maxBytes) {}
  // Room for the whole body at once: growing a buffer of megabytes step by
  // step copies it and faults in fresh pages again and again.
  void expect(std::uint64_t bytes) override;
  void write(std::string_view bytes) override;
  // With room past the end for a JSON parser's padding, so a listing can
  // be parsed where it lies.
  std::string take();

 private:
  std::size_t maxBytes_;
  std::string bytes_;
};

// Writes the body to an open file descriptor (not owned). A failed write
// throws std::system_error with the OS error: it is a local fault, not a
// bad reply.
class FileSink final : public ReplySink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  void write(std::string_view bytes) override;
  std::size_t written() const { return written_; }

 private:
  int fd_;
  std::size_t written_ = 0;
};

}  // namespace ostrel
