#include "src/app/handlers/openai_stream.h"

#include "src/app/openai/speaker_labels.h"

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>

#include "common/elapsed.h"
#include "common/log.h"
#include "src/app/engine_pair.h"
#include "src/app/handlers/openai_error_response.h"
#include "src/app/metrics/engine_usage.h"
#include "src/app/openai/stream_events.h"
#include "src/http/blocking_pool.h"

namespace orvella::handlers {
namespace {

namespace asio = boost::asio;


// Events made on the blocking pool, handed to the request's coroutine: the
// engines push, the coroutine waits for them with a time limit.
class EventChannel : public std::enable_shared_from_this<EventChannel> {
 public:
  EventChannel(asio::any_io_executor executor, int jobs) : timer_(std::move(executor)), running_(jobs) {}

  // From any thread.
  void push(std::vector<std::string> events) {
    if (events.empty()) return;
    {
      std::lock_guard lock(mutex_);
      for (auto& e : events) events_.push_back(std::move(e));
    }
    wake();
  }
  void job_ended() {
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    wake();
  }

  // On the coroutine's executor: what arrived, waiting up to `quiet` for
  // something; empty when nothing came in that time.
  asio::awaitable<std::vector<std::string>> next(std::chrono::steady_clock::duration quiet) {
    if (auto ready = take(); !ready.empty() || ended()) co_return ready;
    timer_.expires_after(quiet);
    boost::system::error_code ec;
    // A wake posted before this wait began runs only once it is pending: the
    // executor has one thread, and it is this coroutine's.
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return take();
  }

  // The prepared recording's length, once the transcription planned it.
  void set_audio_seconds(double seconds) {
    std::lock_guard lock(mutex_);
    audio_seconds_ = seconds;
  }
  double audio_seconds() const {
    std::lock_guard lock(mutex_);
    return audio_seconds_;
  }

  // Every job ended and every event was taken.
  bool ended() const {
    std::lock_guard lock(mutex_);
    return running_ == 0 && events_.empty();
  }

 private:
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
    events_.clear();
    return out;
  }
  void wake() {
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }

  asio::steady_timer timer_;
  mutable std::mutex mutex_;
  std::deque<std::string> events_;
  int running_;
  double audio_seconds_ = 0.0;
};

// Text deltas for each chunk as it is recognised.
class DeltaObserver final : public transcriber::ChunkObserver {
 public:
  explicit DeltaObserver(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}
  void planned(std::size_t /*total*/, double audio_seconds) override { channel_->set_audio_seconds(audio_seconds); }
  Result<void, std::string> finished(const transcriber::ChunkReport& report) override {
    channel_->push(openai::delta_events(report));
    return {};
  }

 private:
  std::shared_ptr<EventChannel> channel_;
};

// Runs job() on the pool; its outcome lands in *slot before the channel hears
// that it ended. The engine calls return their failures (an escaped exception
// included) as values.
template <class T, class Job>
void start_job(http::BlockingPool& pool, Engine engine, std::shared_ptr<EventChannel> channel,
               std::shared_ptr<std::optional<Result<T, EngineError>>> slot, Job job) {
  pool.submit([engine, channel = std::move(channel), slot = std::move(slot), job = std::move(job)]() mutable {
    try {
      slot->emplace(job());
    } catch (...) {
      slot->emplace(fail(task_failure(engine, std::current_exception())));
    }
    channel->job_ended();
  });
}

// Where the events go: the response stream once it started; without a stream
// (a caller outside the connection) everything is collected into one answer.
class EventSink {
 public:
  // `ignored`: what X-Orvella-Ignored lists (nothing when empty).
  EventSink(http::RequestContext& context, std::string ignored)
      : stream_(context.stream), ignored_(std::move(ignored)) {}

  bool started() const { return started_; }
  asio::awaitable<bool> send(std::string text) {
    if (!stream_) {
      started_ = true;
      collected_ += text;
      co_return true;
    }
    if (!started_) {
      started_ = true;
      http::Response head{boost::beast::http::status::ok, 11};
      head.set(boost::beast::http::field::content_type, "text/event-stream; charset=utf-8");
      // Proxies that buffer answers would hold every event back until the end.
      head.set("X-Accel-Buffering", "no");
      if (!ignored_.empty()) head.set(openai::IGNORED_HEADER, ignored_);
      if (!co_await stream_->start(std::move(head))) co_return false;
    }
    co_return co_await stream_->send(std::move(text));
  }
  // The answer to return: empty once streamed, the collected events otherwise.
  http::Response collected() {
    http::Response response{boost::beast::http::status::ok, 11};
    response.set(boost::beast::http::field::content_type, "text/event-stream; charset=utf-8");
    response.body() = std::move(collected_);
    return response;
  }
  bool streaming() const { return stream_ != nullptr; }

 private:
  http::ResponseStream* stream_;
  std::string ignored_;
  bool started_ = false;
  std::string collected_;
};

}  // namespace

asio::awaitable<http::Response> stream_transcription(const AppState& state, http::RequestContext& context,
                                                     const ReceivedUpload& upload,
                                                     const openai::TranscriptionRequest& request,
                                                     const diarizer::DiarizationOptions& hints) {
  const bool diarized = request.response_format == openai::ResponseFormat::DiarizedJson;
  // The work stops when the client leaves or can no longer be written to.
  std::stop_source abandon;
  std::stop_callback left(context.stop, [&abandon] { abandon.request_stop(); });

  auto channel = std::make_shared<EventChannel>(co_await asio::this_coro::executor, diarized ? 2 : 1);
  auto transcribed = std::make_shared<std::optional<TranscriptionOutcome>>();
  auto diarization = std::make_shared<std::optional<DiarizationOutcome>>();
  // Shared with the jobs: each may still run when this frame is gone.
  auto pair = std::make_shared<const EnginePair>(EnginePair{.transcriber = state.transcriber,
                                                            .diarizer = state.diarizer,
                                                            .input = upload.file.path(),
                                                            .word_timestamps = true,
                                                            .persist_model = true,
                                                            .stop = abandon.get_token(),
                                                            .span = context.span,
                                                            .hints = hints});
  const auto started = Clock::now();
  start_job<transcriber::TranscriptionResult>(context.blocking, Engine::Transcriber, channel, transcribed,
                                              [pair, channel] {
                                                DeltaObserver observer(channel);
                                                return pair->transcribe(&observer);
                                              });
  if (diarized)
    start_job<diarizer::DiarizationResult>(context.blocking, Engine::Diarizer, channel, diarization,
                                           [pair] { return pair->diarize(); });

  // Until every job ended: the upload they read must stay on disk till then.
  EventSink sink(context, openai::ignored_list(request));
  auto last_sent = Clock::now();
  while (!channel->ended()) {
    const auto due = last_sent + KEEP_ALIVE_INTERVAL;
    auto events = co_await channel->next(std::max(due - Clock::now(), Clock::duration::zero()));
    const bool quiet = events.empty() && Clock::now() >= due;
    if (abandon.stop_requested() || (quiet && !sink.streaming())) {
      // Nobody reads them (or nobody needs a keep-alive): wait for the jobs.
      last_sent = Clock::now();
      continue;
    }
    if (quiet) events.emplace_back(openai::KEEP_ALIVE_COMMENT);
    for (auto& event : events) {
      if (!co_await sink.send(std::move(event))) {
        abandon.request_stop();
        break;
      }
      last_sent = Clock::now();
    }
  }
  // The engines' work counts as it does without streaming, read or not.
  if (**transcribed) metrics::count_usage(*state.metrics, ***transcribed);
  if (*diarization && **diarization) metrics::count_usage(*state.metrics, ***diarization);
  if (abandon.stop_requested()) co_return http::Response{};

  // A transcription alone fails with its engine's text; with speakers, as
  // the combined run fails.
  std::optional<EngineError> failure;
  std::string failure_text;
  std::vector<std::string> closing;
  std::string text;
  if (diarized) {
    auto results = combine(std::move(**transcribed), std::move(*diarization));
    if (results) {
      const auto merged =
          openai::diarized_transcript(results->transcription, results->diarization, seconds_since(started));
      closing = openai::segment_events(merged);
      text = merged.full_text;
    } else {
      failure = results.error().cause;
      failure_text = results.error().to_string();
    }
  } else if (**transcribed) {
    text = (**transcribed)->full_text;
  } else {
    failure = (**transcribed).error();
    failure_text = failure->to_string();
  }
  if (failure) {
    metrics::count_failure(*state.metrics, *failure);
    log::write_in(context.span, log::Level::Error, OPENAI_TRANSCRIPTIONS_TARGET, "Transcription API request failed: {}", failure_text);
    auto error = api_error_from_engine(*failure, failure_text);
    // Nothing sent yet: the failure gets its own status, as without streaming.
    if (!sink.started()) co_return api_error_response(error);
    co_await sink.send(openai::error_event(error));
    co_return sink.collected();
  }

  closing.push_back(openai::done_event(text, channel->audio_seconds()));
  for (auto& event : closing)
    if (!co_await sink.send(std::move(event))) co_return http::Response{};
  co_return sink.collected();
}

}  // namespace orvella::handlers
