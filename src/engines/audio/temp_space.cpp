/*
 * Keeps one byte count for temporary audio under a mutex: reserve() and growing
 * Reservation::resize() add to it through take(), which checks the limit, while release() and
 * shrinking resize() subtract through give_back(). A Reservation holds its owner and size, so what
 * it holds returns to the count when it is released or destroyed.
 */
#include "src/engines/audio/temp_space.h"

#include <sys/statvfs.h>

namespace orvella::audio {

std::optional<TempSpace::Refusal> TempSpace::Reservation::resize(std::uint64_t bytes) {
  if (!owner_) return std::nullopt;
  if (owner_->limit_ != 0 && bytes > owner_->limit_) return Refusal::TooLarge;
  if (bytes > bytes_) {
    // Only the growth is taken, so going from 40 to 100 bytes takes 60; on refusal bytes_ keeps
    // its old value.
    if (auto refused = owner_->take(bytes - bytes_)) return refused;
  } else {
    owner_->give_back(bytes_ - bytes);
  }
  bytes_ = bytes;
  return std::nullopt;
}

void TempSpace::Reservation::release() noexcept {
  if (owner_) owner_->give_back(bytes_);
  owner_ = nullptr;
  bytes_ = 0;
}

TempSpace::Reserved TempSpace::reserve(std::uint64_t bytes) {
  if (auto refused = take(bytes)) return Reserved{std::nullopt, *refused};
  return Reserved{Reservation(this, bytes), Refusal::InUse};
}

std::uint64_t TempSpace::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

std::optional<TempSpace::Refusal> TempSpace::take(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (limit_ == 0) {
    in_use_ += bytes;
    return std::nullopt;
  }
  if (bytes > limit_) return Refusal::TooLarge;
  // When the count is already zero, waiting cannot free anything, so the refusal is TooLarge
  // rather than InUse.
  if (in_use_ + bytes > limit_) return in_use_ == 0 ? Refusal::TooLarge : Refusal::InUse;
  in_use_ += bytes;
  return std::nullopt;
}

void TempSpace::give_back(std::uint64_t bytes) noexcept {
  std::lock_guard lock(mutex_);
  in_use_ -= bytes;
}

std::optional<std::uint64_t> default_temp_limit(const std::filesystem::path& directory) {
  struct statvfs stats {};
  if (::statvfs(directory.c_str(), &stats) != 0) return std::nullopt;
  // For example, 1,000,000 free blocks of 4096 bytes give 2,048,000,000 bytes.
  return static_cast<std::uint64_t>(stats.f_bavail) * stats.f_frsize / 2;
}

}  // namespace orvella::audio
