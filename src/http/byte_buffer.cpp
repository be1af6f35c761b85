/*
 * Implements ByteBuffer over malloc-family storage that it owns alone: moves hand the block over
 * and leave the source empty, and append grows capacity by doubling from a 64 KiB floor.
 */
#include "src/http/byte_buffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace orvella::handlers {
namespace {
constexpr std::size_t MIN_CAPACITY = 64 * 1024;
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { std::free(data_); }

void ByteBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (bytes.size() > capacity_ - size_) {
    // Keeps the needed size at or below half the largest size_t, so the doubling loop below cannot
    // overflow.
    if (bytes.size() > std::numeric_limits<std::size_t>::max() / 2 - size_) throw std::bad_alloc();
    const std::size_t needed = size_ + bytes.size();
    // Example: a full 64 KiB buffer appending 100 KiB needs 164 KiB, so capacity goes 64, 128, 256
    // KiB.
    std::size_t capacity = capacity_ < MIN_CAPACITY ? MIN_CAPACITY : capacity_;
    while (capacity < needed) capacity *= 2;
    // On failure realloc leaves the old block, so the throw below loses no data.
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void ByteBuffer::clear() noexcept {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace orvella::handlers
