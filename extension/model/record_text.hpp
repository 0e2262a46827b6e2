#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace ostrel {

// A text field of a vault record. Up to 38 bytes live in the object itself,
// longer texts on the heap: ids (UUIDs), the slugs and most names and folder
// paths fit, so decoding a listing of many records allocates next to nothing
// per field (a std::string keeps only 15 bytes in place, one short of
// "device-and-cloud"). A plain value, always NUL-terminated, read as a
// std::string_view and converted to std::string wherever one is wanted.
class RecordText {
 public:
  static constexpr std::size_t inlineCapacity = 38;

  RecordText() noexcept { setInline(0); }
  RecordText(std::string_view text) { assign(text); }  // NOLINT: implicit by design, like std::string
  RecordText(const std::string& text) : RecordText(std::string_view(text)) {}
  RecordText(const char* text) : RecordText(std::string_view(text)) {}
  RecordText(const RecordText& other) { assign(other.view()); }
  RecordText(RecordText&& other) noexcept { take(other); }
  RecordText& operator=(const RecordText& other) {
    if (this != &other) {
      RecordText copy(other);
      release();
      take(copy);
    }
    return *this;
  }
  RecordText& operator=(RecordText&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~RecordText() { release(); }

  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: implicit by design
  operator std::string() const { return std::string(view()); }   // NOLINT: implicit by design
  std::string str() const { return std::string(view()); }

  const char* data() const noexcept { return onHeap() ? heap().data : bytes_; }
  const char* c_str() const noexcept { return data(); }
  std::size_t size() const noexcept { return onHeap() ? heap().size : bytes_[tagAt]; }
  std::size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return size() == 0; }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }

  friend bool operator==(const RecordText& a, const RecordText& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const RecordText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const RecordText& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const RecordText& a, const char* b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const RecordText& a, const RecordText& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const RecordText& a, std::string_view b) noexcept { return a.view() <=> b; }
  friend std::string operator+(const RecordText& a, std::string_view b) { return a.str().append(b); }
  friend std::string operator+(std::string_view a, const RecordText& b) { return std::string(a).append(b.view()); }
  friend std::ostream& operator<<(std::ostream& out, const RecordText& text) { return out << text.view(); }

 private:
  static constexpr std::size_t tagAt = inlineCapacity + 1;  // after the terminating NUL
  static constexpr char heapTag = static_cast<char>(0xFF);
  struct Heap {
    char* data;
    std::size_t size;
  };
  static_assert(sizeof(Heap) <= tagAt);

  bool onHeap() const noexcept { return bytes_[tagAt] == heapTag; }
  Heap heap() const noexcept {
    Heap out;
    std::memcpy(&out, bytes_, sizeof out);
    return out;
  }
  void setInline(std::size_t size) noexcept {
    bytes_[size] = '\0';
    bytes_[tagAt] = static_cast<char>(size);
  }
  void assign(std::string_view text) {
    if (text.size() <= inlineCapacity) {
      if (!text.empty()) std::memcpy(bytes_, text.data(), text.size());
      setInline(text.size());
      return;
    }
    Heap owned{new char[text.size() + 1], text.size()};
    std::memcpy(owned.data, text.data(), text.size());
    owned.data[text.size()] = '\0';
    std::memcpy(bytes_, &owned, sizeof owned);
    bytes_[tagAt] = heapTag;
  }
  // Takes `other`'s text, heap block included, leaving it empty.
  void take(RecordText& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.setInline(0);
  }
  void release() noexcept {
    if (onHeap()) delete[] heap().data;
    setInline(0);
  }

  char bytes_[tagAt + 1];
};

}  // namespace ostrel

template <>
struct std::hash<ostrel::RecordText> {
  std::size_t operator()(const ostrel::RecordText& text) const noexcept {
    return std::hash<std::string_view>()(text.view());
  }
};
