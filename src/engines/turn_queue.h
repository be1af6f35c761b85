#pragma once
// Fair turns at a model shared by all requests: whoever asks first is served
// first. A long request takes one turn per piece of work (a chunk, a slice)
// and queues again behind everyone who arrived meanwhile, so a short request
// waits for at most the piece in progress instead of the whole recording.
// Live transcription, whose listener waits while speaking, asks for its turns
// as Urgent: they go before every Normal caller still waiting (after the
// Urgent ones before them), so a live utterance waits for the piece in
// progress only. Its optional work (partial text) takes a turn only when
// nobody holds one or waits (try_take).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace orvella {

class TurnQueue {
 public:
  // The exclusive right to use the model until it is destroyed.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : queue_(other.queue_) { other.queue_ = nullptr; }
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        if (queue_) queue_->release();
        queue_ = other.queue_;
        other.queue_ = nullptr;
      }
      return *this;
    }
    Turn(const Turn&) = delete;
    ~Turn() {
      if (queue_) queue_->release();
    }

   private:
    friend class TurnQueue;
    explicit Turn(TurnQueue* queue) : queue_(queue) {}
    TurnQueue* queue_;
  };

  // Counts a request as a user of the model for as long as it lives, from
  // before its first turn until after its last.
  class Use {
   public:
    explicit Use(TurnQueue& queue) : queue_(queue) { queue_.add_user(+1); }
    ~Use() { queue_.add_user(-1); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    TurnQueue& queue_;
  };

  enum class Priority { Normal, Urgent };

  TurnQueue() = default;
  TurnQueue(const TurnQueue&) = delete;
  TurnQueue& operator=(const TurnQueue&) = delete;

  // Waits until every earlier caller had its turn and the current one ended.
  // Nothing when `stop` is requested first (the place in the queue is given up).
  std::optional<Turn> take(std::stop_token stop = {}, Priority priority = Priority::Normal);

  // A turn now when the model is free and nobody waits; nothing otherwise.
  std::optional<Turn> try_take();

  // Callers waiting for a turn right now (the holder not counted).
  std::size_t waiting() const;

  // Nobody but one user (the caller, holding a turn) uses the model or waits
  // for it: the moment a request that does not keep the model may drop it.
  // Anyone else would only load it again.
  bool sole_user() const;

 private:
  void release();
  void add_user(int change);

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::uint64_t> queue_;  // tickets of the waiting callers, in turn order
  std::size_t urgent_ = 0;           // the first urgent_ tickets of queue_ are Urgent ones
  std::uint64_t next_ticket_ = 0;
  bool held_ = false;
  std::size_t users_ = 0;
};

}  // namespace orvella
