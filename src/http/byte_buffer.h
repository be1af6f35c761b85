#pragma once
// A growable byte buffer for whole uploads.
//
// It grows geometrically with realloc rather than allocate-copy-free: once a
// block is large enough to be memory-mapped, the C library grows it by
// remapping its pages instead of copying them, so holding an upload of N
// bytes costs about N bytes of resident memory even at the moment of growth
// (a std::vector would briefly hold the old and the new copy).

#include <cstddef>
#include <string_view>

namespace orvella::handlers {

class ByteBuffer {
 public:
  ByteBuffer() noexcept = default;
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  // Appends a copy of bytes; throws std::bad_alloc when memory runs out.
  void append(std::string_view bytes);
  // Empties the buffer and gives its memory back.
  void clear() noexcept;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const char* data() const noexcept { return data_; }
  std::string_view view() const noexcept { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace orvella::handlers
