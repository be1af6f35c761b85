#pragma once
// A server-wide bound on the temporary disk that converted audio takes.
//
// One object is made at start-up and shared by every request. Before a
// conversion a request reserves what its audio should need; while the child
// writes, the reservation grows with the file, and the child is stopped when
// the bound leaves no room. The reservation is given back when the file is
// removed. Requests never wait for room: they are refused, and the client
// told to come back later (the refusal says whether waiting can help).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvella::audio {

class TempSpace {
 public:
  // Why a reservation was refused.
  enum class Refusal {
    InUse,    // other requests hold the room; it comes back when they end
    TooLarge, // more than the whole bound: waiting does not help
  };

  // Bytes held by one request; given back when destroyed.
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    Reservation& operator=(Reservation&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { release(); }

    std::uint64_t bytes() const noexcept { return bytes_; }
    // Holds `bytes` from now on (more or fewer); nothing changes when the
    // bound has no room for the growth.
    std::optional<Refusal> resize(std::uint64_t bytes);

   private:
    friend class TempSpace;
    Reservation(TempSpace* owner, std::uint64_t bytes) : owner_(owner), bytes_(bytes) {}
    void release() noexcept;

    TempSpace* owner_;
    std::uint64_t bytes_;
  };

  // `limit` bytes in all; 0 means no bound (every reservation succeeds).
  explicit TempSpace(std::uint64_t limit) : limit_(limit) {}
  TempSpace(const TempSpace&) = delete;
  TempSpace& operator=(const TempSpace&) = delete;

  struct Reserved;
  // `bytes` more, or why not.
  Reserved reserve(std::uint64_t bytes);

  std::uint64_t limit() const noexcept { return limit_; }
  std::uint64_t in_use() const;

 private:
  std::optional<Refusal> take(std::uint64_t bytes);
  void give_back(std::uint64_t bytes) noexcept;

  const std::uint64_t limit_;
  mutable std::mutex mutex_;
  std::uint64_t in_use_ = 0;  // guarded by mutex_
};

struct TempSpace::Reserved {
  std::optional<Reservation> reservation;
  Refusal refusal = Refusal::InUse;  // when there is no reservation
};

// Half the space that unprivileged users may still fill on the file system
// of `directory`; nothing when it cannot be read.
std::optional<std::uint64_t> default_temp_limit(const std::filesystem::path& directory);

}  // namespace orvella::audio
