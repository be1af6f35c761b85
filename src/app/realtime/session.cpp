/*
 * Serves one realtime transcription WebSocket session: client JSON events are parsed, appended
 * audio goes into a live input buffer, and ended or committed utterances are queued as recognition
 * work that runs one job at a time on a blocking pool. One Session object holds all state, shared
 * by its coroutines spawned on the session's executor: run() reads and handles events, write_loop
 * sends outbox_ in order, and recognise tasks post deltas and completions. After each handled
 * event and each finished recognition, schedule() starts queued final work ahead of any partial
 * work. On shutdown run() sets stopping_, requests stops, wakes the writer and waits until tasks_
 * drops to zero.
 */
#include "src/app/realtime/session.h"

#include <deque>
#include <map>
#include <optional>
#include <random>
#include <stop_token>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/json_text.h"
#include "common/rounding.h"

namespace orvella::realtime {
namespace {

namespace asio = boost::asio;
using EventJson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using LiveWork = transcriber::TranscriberEngine::LiveWork;

// The shortest audio a commit takes, as OpenAI's.
constexpr double MIN_COMMIT_MS = 100.0;

// Random ids of the shape OpenAI's have ("sess_...", "item_...", "event_...").
class Ids {
 public:
  // Seeded once per Ids object, so every id a session makes comes from one generator.
  Ids() : engine_(std::random_device{}()) {}
  // Builds prefix, '_' and 20 characters from the 62-symbol alphabet; "sess" gives a 25-character
  // id.
  std::string next(std::string_view prefix) {
    static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string id(prefix);
    id += '_';
    // The distribution's bounds are inclusive, so size() - 1 still allows the last symbol.
    std::uniform_int_distribution<std::size_t> pick(0, ALPHABET.size() - 1);
    for (int i = 0; i < 20; ++i) id += ALPHABET[pick(engine_)];
    return id;
  }

 private:
  std::mt19937_64 engine_;
};

// What was said of an item so far: the deltas sent, joined.
struct ItemText {
  // finish_item compares the final transcript against this, so that only the part not yet sent
  // goes out as a delta.
  std::string sent;
};

// An utterance waiting for (or in) its final recognition.
struct FinalWork {
  std::string item_id;
  std::vector<float> samples;
  // Start point of the latency that finish_item records.
  Clock::time_point ended;  // when its audio was complete here
};

// The utterance being spoken (server_vad).
struct Speaking {
  std::string item_id;
  // The spoken length in ms at which the next partial may start; schedule() moves it to spoken_ms
  // + PARTIAL_INTERVAL_MS.
  std::uint64_t next_partial_ms = PARTIAL_INTERVAL_MS;
};

// Text up to its last word: the part of a partial result that is likely to stay.
std::string_view settled_words(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // With trailing spaces trimmed, the last word is dropped: "hello big wor" gives "hello big", and
  // a single word gives an empty view.
  const auto space = text.rfind(' ');
  if (space == std::string_view::npos) return {};
  text = text.substr(0, space);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// `text` begins with the words of `prefix` (a word boundary follows).
bool begins_with_words(std::string_view text, std::string_view prefix) {
  // "hello world" begins with "hello" but not with "hell", because 'o' follows; an empty prefix
  // always matches.
  return text.starts_with(prefix) && (text.size() == prefix.size() || prefix.empty() || text[prefix.size()] == ' ');
}

// Held by shared_ptr; each coroutine and completion handler keeps a copy of self, so the object
// outlives the read loop until every task has finished.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(http::WebSocket& socket, SessionOptions options, asio::any_io_executor executor,
          live::InputBuffer buffer)
      : socket_(socket),
        options_(std::move(options)),
        shape_(options_.shape),
        session_id_(ids_.next("sess")),
        buffer_(std::move(buffer)),
        wake_writer_(executor),
        tasks_done_(executor),
        executor_(std::move(executor)) {}

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    // Queued before the writer starts, so session.created is the first event the client gets.
    send(EventJson{{"type", created_event(shape_)}, {"session", session_json(settings_, shape_, session_id_)}});
    start_task(write_loop());
    // Ends when the writer fails or when a read fails, whether by idle timeout, an oversized
    // message or a closed socket.
    while (!writer_failed_) {
      auto message = co_await socket_.read(options_.idle_timeout);
      if (!message) {
        if (message.error().kind == http::WebSocketEnd::Kind::TimedOut) {
          log::write_in(options_.span, log::Level::Info, LOG_TARGET, "Live session closed: no event for {} seconds",
                        options_.idle_timeout.count());
        } else if (message.error().kind == http::WebSocketEnd::Kind::TooLarge) {
          log::write_in(options_.span, log::Level::Info, LOG_TARGET, "Live session closed: an event over {} bytes",
                        MAX_EVENT_BYTES);
        }
        break;
      }
      handle(*message);
    }
    // stopping_ is set first so that schedule() starts nothing new and write_loop returns once
    // outbox_ has been flushed.
    stopping_ = true;
    stop_all_.request_stop();
    partial_stop_.request_stop();
    wake_writer_.cancel();
    // Each finished task cancels tasks_done_, which wakes this wait; the loop then re-arms until
    // no task remains.
    while (tasks_ > 0) {
      // An expiry at max means only a cancel() ends the wait.
      tasks_done_.expires_at(Clock::time_point::max());
      boost::system::error_code ignored;
      co_await tasks_done_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    log::write_in(options_.span, log::Level::Info, LOG_TARGET,
                  "Live session ended: {:.1f}s of audio, {} utterances transcribed", received_ms_ / 1000.0,
                  completed_);
  }

  // Base64 turns 3 bytes into 4, plus 64 KiB for the JSON around it: 15728640 / 3 * 4 + 65536 =
  // 21037056 bytes.
  static constexpr std::size_t MAX_EVENT_BYTES = MAX_APPEND_BYTES / 3 * 4 + 64 * 1024;

 private:
  void handle(const http::WebSocket::Message& message) {
    if (!message.text) {
      // A binary message has no JSON, so there is no client event_id to echo.
      refuse({"invalid_json", "Events are JSON text messages; a binary message was sent.", std::nullopt}, {});
      return;
    }
    auto parsed = parse_client_event(message.data, settings_);
    if (!parsed.event) {
      refuse(parsed.event.error(), parsed.event_id);
      return;
    }
    // Overload resolution picks the apply() that matches the parsed event's alternative.
    std::visit([&](auto& event) { apply(event, parsed.event_id); }, *parsed.event);
    // Every accepted event may have queued work or advanced speech, so the scheduler runs after
    // each one.
    schedule();
  }

  void apply(SessionUpdate& update, const std::optional<std::string>& event_id) {
    // Reconfigured before settings_ changes, so a refused update leaves both the buffer and the
    // settings as they were.
    if (auto changed = buffer_.reconfigure(update.settings.format, update.settings.turn_detection); !changed) {
      refuse({"server_error", "Cannot set up the audio format: " + changed.error(), std::nullopt}, event_id);
      return;
    }
    // A new format or turn detection dropped the speech in progress.
    if (speaking_ && !buffer_.in_speech()) {
      // Erasing the item's text makes any partial result that arrives later for it be ignored.
      texts_.erase(speaking_->item_id);
      speaking_.reset();
    }
    settings_ = std::move(update.settings);
    shape_ = update.shape;
    send(EventJson{{"type", updated_event(shape_)}, {"session", session_json(settings_, shape_, session_id_)}});
  }

  void apply(AppendAudio& append, const std::optional<std::string>& event_id) {
    const auto& format = settings_.format;
    // For example, 24000 Hz Pcm16 gives 48 bytes per ms; any other encoding counts one byte per
    // sample.
    const double bytes_per_ms = format.rate / 1000.0 * (format.encoding == live::Encoding::Pcm16 ? 2.0 : 1.0);
    const double incoming_ms = append.audio.size() / bytes_per_ms;
    // Counts audio still in the buffer, utterances awaiting final recognition and this append.
    // With a 30 s cap, 10000 + 15000 + 6000 = 31000 ms is refused whole.
    const double pending_ms = buffer_.buffered_ms() + queued_ms_ + incoming_ms;
    if (pending_ms > options_.max_buffered_seconds * 1000.0) {
      refuse({"input_audio_buffer_full",
              fmt::format("Too much audio buffered: this append would make {:.1f} s not yet transcribed, over the "
                          "session's {:.0f} s. Send audio no faster than real time; this append was dropped.",
                          pending_ms / 1000.0, options_.max_buffered_seconds),
              "audio"},
             event_id);
      return;
    }
    // Only accepted audio counts toward the session's total and the metrics.
    received_ms_ += incoming_ms;
    if (options_.metrics) options_.metrics->record_audio(incoming_ms / 1000.0);
    const auto* data = reinterpret_cast<const std::uint8_t*>(append.audio.data());
    // Buffer events are handled in the order the buffer reports them, so one append can both end
    // one utterance and start another.
    for (auto& event : buffer_.append({data, append.audio.size()})) {
      if (auto* started = std::get_if<live::SpeechStarted>(&event)) {
        speaking_ = Speaking{ids_.next("item")};
        // An empty entry lets partial results for this item start collecting deltas.
        texts_[speaking_->item_id] = {};
        send(EventJson{{"type", "input_audio_buffer.speech_started"},
                  {"audio_start_ms", started->audio_start_ms},
                  {"item_id", speaking_->item_id}});
      } else if (auto* stopped = std::get_if<live::SpeechStopped>(&event)) {
        // A stop with no tracked speaking item still gets a fresh id so the committed and final
        // events have one.
        const std::string item_id = speaking_ ? speaking_->item_id : ids_.next("item");
        speaking_.reset();
        send(EventJson{{"type", "input_audio_buffer.speech_stopped"},
                  {"audio_end_ms", stopped->utterance.audio_end_ms},
                  {"item_id", item_id}});
        commit_item(item_id, std::move(stopped->utterance));
      }
    }
  }

  void apply(CommitAudio&, const std::optional<std::string>& event_id) {
    // Read before commit() so the refusal reports the audio that was buffered.
    const double buffered = buffer_.buffered_ms();
    auto utterance = buffer_.commit();
    // The samples are taken as 16 per ms, so 100 ms is 1600 samples; anything shorter, or no
    // utterance at all, is refused.
    if (!utterance || utterance->samples.size() < MIN_COMMIT_MS * 16) {
      // A refused commit also drops the item being spoken, along with its partial text.
      if (speaking_) texts_.erase(speaking_->item_id);
      speaking_.reset();
      refuse({"input_audio_buffer_commit_empty",
              fmt::format("Error committing input audio buffer: buffer too small. Expected at least {:.0f}ms of "
                          "audio, but buffer only has {:.2f}ms of audio.",
                          MIN_COMMIT_MS, buffered),
              std::nullopt},
             event_id);
      return;
    }
    std::string item_id = speaking_ ? speaking_->item_id : ids_.next("item");
    speaking_.reset();
    // try_emplace keeps the text already sent for a speaking item, or creates an empty one for a
    // new id.
    texts_.try_emplace(item_id);
    commit_item(item_id, std::move(*utterance));
  }

  void apply(ClearAudio&, const std::optional<std::string>&) {
    buffer_.clear();
    if (speaking_) texts_.erase(speaking_->item_id);
    speaking_.reset();
    send(EventJson{{"type", "input_audio_buffer.cleared"}});
  }

  // Announces the item, chains it to the one before it, and queues it for final recognition.
  void commit_item(const std::string& item_id, live::Utterance utterance) {
    send(EventJson{{"type", "input_audio_buffer.committed"},
              {"previous_item_id", previous_item_id_ ? EventJson(*previous_item_id_) : EventJson(nullptr)},
              {"item_id", item_id}});
    previous_item_id_ = item_id;
    // Kept in step with the subtraction in recognise(), so the buffer-full check sees audio
    // waiting in finals_.
    queued_ms_ += utterance.samples.size() / 16.0;
    finals_.push_back(FinalWork{item_id, std::move(utterance.samples), Clock::now()});
    // A partial run in progress would only hold this utterance up.
    partial_stop_.request_stop();
  }

  // Starts the next recognition unless one runs: an ended utterance first,
  // else the text so far of the one being spoken when another second of it came.
  void schedule() {
    // One recognition at a time; new work waits until recognise() calls schedule() again.
    if (recognizing_ || stopping_) return;
    if (!finals_.empty()) {
      auto& next = finals_.front();
      // Only the samples move out: the FinalWork stays at the front until recognise() pops it, so
      // the front is always the job running.
      start_recognition(next.item_id, std::move(next.samples), LiveWork::Final);
      return;
    }
    if (!speaking_ || !buffer_.in_speech()) return;
    const auto so_far = buffer_.speech_so_far();
    // For example, 48000 samples are 3000 ms of speech.
    const auto spoken_ms = static_cast<std::uint64_t>(so_far.size() / 16);
    if (spoken_ms < speaking_->next_partial_ms) return;
    speaking_->next_partial_ms = spoken_ms + PARTIAL_INTERVAL_MS;
    // Copies the speech so far, since the buffer keeps its samples and goes on growing.
    start_recognition(speaking_->item_id, {so_far.begin(), so_far.end()}, LiveWork::Partial);
  }

  void start_recognition(std::string item_id, std::vector<float> samples, LiveWork work) {
    recognizing_ = true;
    // A fresh stop source for each partial run, so a stop requested for an earlier run does not
    // cancel this one.
    if (work == LiveWork::Partial) partial_stop_ = std::stop_source{};
    start_task(recognise(std::move(item_id), std::move(samples), work));
  }

  asio::awaitable<void> recognise(std::string item, std::vector<float> samples, LiveWork work) {
    auto self = shared_from_this();
    // Locals of the frame, not the parameters: GCC 12 gives a lambda in a
    // coroutine the caller's parameter objects, which are gone by then.
    const std::string item_id = std::move(item);
    std::vector<float> audio = std::move(samples);
    // Samples are taken at 16000 per second, matching the 16-per-ms rule used elsewhere.
    const double audio_seconds = audio.size() / 16000.0;
    // The session's end stops either kind (it stops partial_stop_ too); an
    // utterance's end stops a partial run.
    const std::stop_token stop = work == LiveWork::Partial ? partial_stop_.get_token() : stop_all_.get_token();
    const LiveWork kind = work;
    // The lambda captures the frame's locals by reference; they stay alive for the whole co_await.
    auto ended = co_await http::run_blocking_settled(*options_.pool, [&] {
      return options_.engine->recognise_samples(std::move(audio), kind, stop, options_.span);
    });
    // Cleared before schedule() below, so the next job can start.
    recognizing_ = false;
    if (kind == LiveWork::Final) {
      // Finals run one at a time in queue order, so the front is the utterance just recognized.
      const auto ended_at = finals_.front().ended;
      queued_ms_ -= audio_seconds * 1000.0;
      finals_.pop_front();
      if (!stopping_) finish_item(item_id, std::move(ended), audio_seconds, ended_at);
    } else if (!stopping_ && ended.value && *ended.value && **ended.value) {
      partial_text(item_id, ***ended.value);
    }
    schedule();
  }

  void finish_item(const std::string& item_id,
                   http::Completion<Result<std::optional<std::string>, EngineError>> ended, double audio_seconds,
                   Clock::time_point ended_at) {
    // The item's entry is removed now that the item is finished, so late partials for it are
    // ignored.
    auto text_of = texts_.find(item_id);
    const std::string sent = text_of == texts_.end() ? std::string{} : text_of->second.sent;
    if (text_of != texts_.end()) texts_.erase(text_of);
    // Three failures: the run did not complete, the engine returned an error, or it returned no
    // text.
    if (!ended.value || !*ended.value || !**ended.value) {
      std::string why = !ended.value ? std::string("the recognition failed")
                                     : (!*ended.value ? ended.value->error().to_string() : "the recognizer was busy");
      log::write_in(options_.span, log::Level::Warn, LOG_TARGET, "Live transcription failed: {}", why);
      send(EventJson{{"type", "conversation.item.input_audio_transcription.failed"},
                {"item_id", item_id},
                {"content_index", 0},
                {"error", {{"type", "transcription_error"}, {"code", "transcription_failed"}, {"message", why},
                           {"param", nullptr}}}});
      return;
    }
    const std::string& transcript = ***ended.value;
    // Sends the rest only when the transcript continues the words already sent: with sent "hello",
    // "hello world" sends " world". If it diverges, only the completed event carries the text.
    if (begins_with_words(transcript, sent) && transcript.size() > sent.size())
      send_delta(item_id, transcript.substr(sent.size()));
    EventJson completed{{"type", "conversation.item.input_audio_transcription.completed"},
                   {"item_id", item_id},
                   {"content_index", 0},
                   {"transcript", transcript}};
    // Sends an empty logprobs array whenever the session's include list is not empty.
    if (!settings_.include.empty()) completed["logprobs"] = EventJson::array();
    completed["usage"] = {{"type", "duration"}, {"seconds", round_to_hundredths(audio_seconds)}};
    send(std::move(completed));
    ++completed_;
    // Measured from when the utterance's audio was complete to when its completed event is queued.
    const std::chrono::duration<double> latency = Clock::now() - ended_at;
    if (options_.metrics) options_.metrics->record_latency(latency.count());
  }

  void partial_text(const std::string& item_id, std::string_view text) {
    auto item = texts_.find(item_id);
    // The item was already finished, cleared or dropped by an update.
    if (item == texts_.end()) return;
    const std::string_view settled = settled_words(text);
    auto& sent = item->second.sent;
    // Deltas only extend the text already sent: with sent "hello", "hello big wor" sends " big",
    // but "help me" sends nothing.
    if (settled.size() <= sent.size() || !begins_with_words(settled, sent)) return;
    send_delta(item_id, std::string(settled.substr(sent.size())));
    sent = settled;
  }

  void send_delta(const std::string& item_id, std::string delta) {
    send(EventJson{{"type", "conversation.item.input_audio_transcription.delta"},
              {"item_id", item_id},
              {"content_index", 0},
              {"delta", std::move(delta)}});
  }

  void refuse(const ProtocolError& error, const std::optional<std::string>& event_id) {
    send(error_event(error, event_id));
  }

  // Queues an event for the writer, with an id of its own.
  void send(EventJson event) {
    // After a failed write nothing can reach the client, so events are dropped.
    if (writer_failed_) return;
    // Each event gets its own id just before it is queued.
    event["event_id"] = ids_.next("event");
    outbox_.push_back(compact_json(event));
    // Cancelling the timer wakes write_loop if it is waiting.
    wake_writer_.cancel();
  }

  // The one writer of the socket: events in order.
  asio::awaitable<void> write_loop() {
    auto self = shared_from_this();
    while (true) {
      if (!outbox_.empty()) {
        std::string next = std::move(outbox_.front());
        outbox_.pop_front();
        // A failed send ends the writer for good; run() sees writer_failed_ after its next read
        // returns.
        if (!co_await socket_.send_text(std::move(next))) {
          writer_failed_ = true;
          outbox_.clear();
          co_return;
        }
        continue;
      }
      // Returns only once outbox_ is empty, so events queued before shutdown are still sent.
      if (stopping_) co_return;
      wake_writer_.expires_at(Clock::time_point::max());
      boost::system::error_code ignored;
      co_await wake_writer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  // Runs a coroutine of the session; run() waits for all of them before returning.
  void start_task(asio::awaitable<void> task) {
    // Counted before spawning, so run()'s wait already includes a task that has not started yet.
    ++tasks_;
    asio::co_spawn(executor_, std::move(task), [self = shared_from_this()](std::exception_ptr failure) {
      // A task's exception is logged and is not thrown again, so the count still goes down.
      if (failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          log::write_in(self->options_.span, log::Level::Error, LOG_TARGET, "live session task failed: {}", e.what());
        } catch (...) {
        }
      }
      --self->tasks_;
      self->tasks_done_.cancel();
    });
  }

  http::WebSocket& socket_;
  SessionOptions options_;
  Ids ids_;
  Shape shape_;
  std::string session_id_;
  SessionSettings settings_;
  live::InputBuffer buffer_;
  std::optional<Speaking> speaking_;
  // Text sent so far per item, from speech start or commit until the item is finished or dropped.
  std::map<std::string, ItemText> texts_;
  std::optional<std::string> previous_item_id_;
  // Utterances in commit order; the front one is being recognized while recognizing_ is true.
  std::deque<FinalWork> finals_;
  // Milliseconds of audio in finals_ that are not yet transcribed.
  double queued_ms_ = 0.0;
  double received_ms_ = 0.0;
  std::size_t completed_ = 0;
  bool recognizing_ = false;
  bool stopping_ = false;
  // Stops any recognition at session end.
  std::stop_source stop_all_;
  // Stops the current partial run when an utterance is committed or the session ends.
  std::stop_source partial_stop_;
  std::deque<std::string> outbox_;
  bool writer_failed_ = false;
  asio::steady_timer wake_writer_;
  std::size_t tasks_ = 0;
  asio::steady_timer tasks_done_;
  asio::any_io_executor executor_;
};

}  // namespace

asio::awaitable<void> run_session(http::WebSocket& socket, SessionOptions given) {
  // A local copy, not the parameter, for the lambda below (see recognise).
  const SessionOptions options = std::move(given);
  // Set before any read, so an oversized event ends the session as TooLarge.
  socket.set_max_message(Session::MAX_EVENT_BYTES);
  const SessionSettings defaults;
  // Built with the default settings so that a session.update can reconfigure it later.
  auto buffer = live::InputBuffer::create(defaults.format, defaults.turn_detection);
  if (!buffer) {
    log::write_in(options.span, log::Level::Error, LOG_TARGET, "Cannot start a live session: {}", buffer.error());
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  // The recognizer stays loaded between the session's utterances.
  const auto use = options.engine->live_use();
  auto session = std::make_shared<Session>(socket, options, executor, std::move(*buffer));
  co_await session->run();
  // run() has waited for every task, so this drops the last reference to the session.
  session.reset();
  // The engine's live use is released on the blocking pool only after the session has ended.
  co_await http::run_blocking(*options.pool, [&] { options.engine->release_live(options.keep_model, options.span); });
}

}  // namespace orvella::realtime
