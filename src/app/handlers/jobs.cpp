#include "src/app/handlers/jobs.h"
#include "src/app/handlers/diarization_hints.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "common/json_text.h"
#include "common/temp_file.h"
#include "src/app/handlers/json_response.h"
#include "src/app/handlers/openai_error_response.h"
#include "src/app/handlers/query_string.h"
#include "src/app/handlers/upload_endpoint.h"
#include "src/app/jobs/chunk_codec.h"
#include "src/app/jobs/job_answers.h"
#include "src/app/jobs/job_files.h"
#include "src/app/jobs/job_options.h"
#include "src/app/jobs/job_result.h"
#include "src/engines/audio/ffmpeg_tools.h"
#include "src/http/blocking_pool.h"

namespace orvella::handlers {
namespace {

namespace asio = boost::asio;
using boost::beast::http::field;
using boost::beast::http::status;
using boost::beast::http::verb;
using jobs::JobStore;
using jobs::StoreError;

constexpr std::string_view TARGET = "orvella::handlers::jobs";
constexpr std::string_view TASK_FIELD = "task";
constexpr std::size_t DEFAULT_PAGE = 20;
constexpr std::size_t LARGEST_PAGE = 100;
// When a follower sends a comment so that proxies keep an idle stream open
// (it looks at the job when it changed, or after JobSettings::event_poll).
constexpr std::chrono::seconds KEEP_ALIVE_COMMENT{15};
// How long a client that lost the event stream waits before it reconnects
// (the stream's `retry:`), in milliseconds.
constexpr int RECONNECT_MS = 1000;
constexpr std::string_view QUEUE_FULL_RETRY_AFTER = "30";
constexpr std::string_view NO_SPACE_RETRY_AFTER = "60";

// The fields of every upload endpoint and the task: a job takes whatever the
// synchronous endpoint of its task takes.
std::span<const std::string_view> job_fields() {
  static const std::vector<std::string_view> fields = [] {
    std::vector<std::string_view> all{TASK_FIELD};
    all.insert(all.end(), DIARIZATION_HINT_FIELDS.begin(), DIARIZATION_HINT_FIELDS.end());
    for (auto list : {std::span<const std::string_view>(INFERENCE_FIELDS),
                      std::span<const std::string_view>(TRANSCRIBE_FIELDS),
                      std::span<const std::string_view>(DIARIZE_FIELDS)})
      for (auto name : list)
        if (std::find(all.begin(), all.end(), name) == all.end()) all.push_back(name);
    return all;
  }();
  return fields;
}

http::Response api_error(unsigned code, std::string message, std::optional<std::string> param,
                         std::optional<std::string> error_code) {
  return api_error_response(openai::ApiError{code, std::move(message), std::move(param), std::move(error_code)});
}

http::Response job_not_found() { return api_error(404, "No job with this id", "id", "job_not_found"); }

// A full disk is passing: the client is told to come back.
http::Response insufficient_storage() {
  auto response = api_error(507, "Not enough free disk space to keep the job", std::nullopt, "insufficient_storage");
  response.set(field::retry_after, NO_SPACE_RETRY_AFTER);
  return response;
}

http::Response store_failure(const StoreError& error) {
  switch (error.kind) {
    case StoreError::Kind::NotFound:
    case StoreError::Kind::LeaseLost:
      return job_not_found();
    case StoreError::Kind::QueueFull: {
      auto response = api_error(429, "Too many jobs are queued; try again later", std::nullopt, "queue_full");
      response.set(field::retry_after, QUEUE_FULL_RETRY_AFTER);
      return response;
    }
    case StoreError::Kind::Unavailable: {
      auto response = api_error(503, fmt::format("The job store is unavailable: {}", error.message), std::nullopt,
                                "store_unavailable");
      response.set(field::retry_after, QUEUE_FULL_RETRY_AFTER);
      return response;
    }
    case StoreError::Kind::NoSpace:
      return insufficient_storage();
    case StoreError::Kind::Io:
      break;
  }
  return api_error(500, fmt::format("The job store failed: {}", error.message), std::nullopt, "store_error");
}

http::Response invalid_value(std::string_view name, std::string_view value, std::string_view allowed) {
  return api_error(400, fmt::format("Invalid value '{}' for '{}': allowed values are {}", value, name, allowed),
                   std::string(name), "invalid_value");
}

http::Response hint_refused(const HintError& error) {
  return api_error(400, error.message, error.field, "invalid_value");
}

// The known speakers' clips of a diarize or inference job, checked as the
// synchronous endpoint of its task checks them (their FFmpeg conversion
// included, so that a clip nobody can use is refused before the job is
// accepted); a transcription takes none, as POST /transcribe reads none of
// the speaker fields. Otherwise the answer that refuses the job (an empty one
// when the client went away).
asio::awaitable<Result<std::vector<jobs::ReferenceClip>, http::Response>> checked_references(
    const AppState& state, http::RequestContext& context, jobs::JobTask task, const UploadForm& form) {
  std::vector<jobs::ReferenceClip> clips;
  if (task == jobs::JobTask::Transcribe) co_return clips;
  auto hints = read_diarization_hints(form);
  if (!hints) co_return fail(hint_refused(hints.error()));
  EndpointRun run(context, TARGET);
  auto checked = co_await diarization_options(state, run, *hints);
  if (!checked) {
    if (const auto* wrong = std::get_if<HintError>(&checked.error())) co_return fail(hint_refused(*wrong));
    if (context.stop.stop_requested()) co_return fail(http::Response{});
    const auto& failure = std::get<EndpointFailure>(checked.error());
    co_return fail(api_error_response(api_error_from_engine(failure.cause, failure.message)));
  }
  for (auto& known : hints->known_speakers) clips.push_back({std::move(known.audio), std::move(known.suffix)});
  co_return clips;
}

std::string joined(std::span<const std::string_view> names) {
  std::string out;
  for (auto name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Runs a store call on the blocking pool.
template <class Call>
asio::awaitable<std::invoke_result_t<Call&>> blocking(http::RequestContext& context, Call& call) {
  return http::run_blocking(context.blocking, std::ref(call));
}

http::Response job_answer(status code, const jobs::JobRecord& record) {
  return json_response(code, compact_json(jobs::record_json(record)));
}

// 429 for a key whose share of the queue is taken, naming the share.
http::Response share_full(std::size_t share) {
  auto response = api_error(
      429,
      fmt::format("This API key has {} jobs queued, its share of the queue (--max-queued-jobs-per-key); "
                  "try again later",
                  share),
      std::nullopt, "key_queue_full");
  response.set(field::retry_after, QUEUE_FULL_RETRY_AFTER);
  return response;
}

http::Response submission_refused(const StoreError& error, std::size_t share) {
  if (error.kind == StoreError::Kind::QueueFull && error.message == jobs::OWNER_SHARE_FULL) return share_full(share);
  return store_failure(error);
}

// The job as this caller may see it: another tenant's job is as unknown as
// one that never existed (NotFound), so its existence is not revealed.
jobs::StoreResult<jobs::JobRecord> visible_record(JobStore& store, const http::Caller& caller, std::string_view id) {
  auto record = store.get(id);
  if (!record) return record;
  if (const auto owner = caller.only_owner(); owner && record->owner != *owner)
    return fail(StoreError{StoreError::Kind::NotFound, "No such job"});
  return record;
}

// Logs a line about a job, with the name of the key that asked when there is one.
template <class... Args>
void log_job(const http::RequestContext& context, fmt::format_string<Args...> format, Args&&... args) {
  if (!log::enabled(log::Level::Info, TARGET)) return;
  log::Fields fields;
  if (!context.caller.key_name.empty()) fields.push_back({"key", context.caller.key_name});
  log::emit(log::Level::Info, TARGET, fmt::format(format, std::forward<Args>(args)...), fields, context.span);
}

// The space a submission must leave; nullopt when there is enough.
std::optional<http::Response> short_of_space(JobStore& store, std::uint64_t minimum, std::uint64_t incoming) {
  const auto free = store.free_bytes();
  if (!free || *free >= minimum + incoming) return std::nullopt;
  return insufficient_storage();
}

// A server without FFmpeg could only accept jobs to fail them: refused with
// the answer the transcription API gives for it.
std::optional<http::Response> without_ffmpeg(const AppState& state) {
  if (state.ffmpeg_dir && audio::ffmpeg_tools_present(*state.ffmpeg_dir)) return std::nullopt;
  EngineError missing{Engine::Transcriber, EngineError::Kind::FFmpegError,
                      audio::to_string(audio::FFmpegError::not_found())};
  missing.server_fault = true;
  return api_error_response(api_error_from_engine(missing, missing.to_string()));
}

}  // namespace

boost::asio::awaitable<http::Response> submit_job(const AppState& state, http::RequestContext& context) {
  auto& service = *state.jobs;
  auto& store = service.store();
  const auto& settings = service.settings();
  const http::Caller& caller = context.caller;
  // A tenant key's own share; the single key and the open server have only the whole queue.
  const std::size_t share = caller.tenant ? settings.max_queued_per_key : 0;

  // Refused before the upload is read when it could not be kept, or not run, anyway.
  auto precheck = [&]() -> std::optional<http::Response> {
    if (auto refused = without_ffmpeg(state)) return refused;
    if (auto refused = short_of_space(store, settings.min_free_disk, 0)) return refused;
    if (share > 0) {
      auto own = store.queued_count_of(caller.key_name);
      if (!own) return store_failure(own.error());
      if (*own >= share) return share_full(share);
    }
    if (settings.max_queued == 0) return std::nullopt;
    auto queued = store.queued_count();
    if (!queued) return store_failure(queued.error());
    if (*queued >= settings.max_queued) return store_failure({StoreError::Kind::QueueFull, {}});
    return std::nullopt;
  };
  if (auto refused = co_await blocking(context, precheck)) {
    refused->keep_alive(false);
    co_return std::move(*refused);
  }

  auto upload = co_await receive_upload(state, context, job_fields());
  if (!upload) co_return api_intake_error_response(upload.error());

  jobs::JobTask task = jobs::JobTask::Inference;
  for (const auto& text : upload->form.text_fields) {
    if (text.name != TASK_FIELD) continue;
    auto parsed = text.truncated ? std::nullopt : jobs::parse_task(text.value);
    if (!parsed) co_return invalid_value(TASK_FIELD, text.value, "transcribe, diarize, inference");
    task = *parsed;
  }
  auto references = co_await checked_references(state, context, task, upload->form);
  if (!references) co_return std::move(references).error();
  // A file FFmpeg cannot read is refused now, after the speaker hints as the
  // synchronous endpoints refuse it, instead of becoming a job that fails later.
  auto probe = [&] { return state.transcriber->probe(upload->file.path(), context.stop); };
  if (auto probed = co_await blocking(context, probe); !probed) {
    if (context.stop.stop_requested()) co_return http::Response{};
    co_return api_error_response(api_error_from_engine(probed.error(), probed.error().to_string()));
  }
  std::uint64_t reference_bytes = 0;
  for (const auto& clip : *references) reference_bytes += clip.audio.size();
  std::vector<TextField> option_fields;
  for (auto& text : upload->form.text_fields)
    if (text.name != TASK_FIELD) option_fields.push_back(text);
  auto form = upload->form;
  form.text_fields = std::move(option_fields);

  auto submit = [&]() -> Result<jobs::JobRecord, http::Response> {
    if (auto refused = short_of_space(store, settings.min_free_disk, upload->size + reference_bytes))
      return fail(std::move(*refused));
    jobs::NewJob job{task,
                     jobs::options_json(form),
                     form.file_name,
                     upload->file.path(),
                     upload->size,
                     usable_upload_suffix(form.file_name).value_or(".wav"),
                     std::move(*references),
                     caller.key_name,
                     share};
    auto record = store.submit(std::move(job), settings.max_queued);
    if (!record) return fail(submission_refused(record.error(), share));
    return std::move(*record);
  };
  auto submitted = co_await blocking(context, submit);
  if (!submitted) co_return std::move(submitted).error();
  service.wake();
  log_job(context, "Job {} queued: {} of {} ({} bytes)", submitted->id, jobs::to_string(task), form.file_name,
          upload->size);
  auto response = job_answer(status::accepted, *submitted);
  response.set(field::location, fmt::format("{}/{}", JOBS_PATH, submitted->id));
  co_return response;
}

boost::asio::awaitable<http::Response> list_jobs(const AppState& state, http::RequestContext& context) {
  jobs::ListQuery query;
  query.limit = DEFAULT_PAGE;
  for (const auto& [name, value] : query_pairs(context.head.target)) {
    if (name == "status") {
      if (value.empty()) continue;
      auto parsed = jobs::parse_status(value);
      if (!parsed) co_return invalid_value("status", value, "queued, running, succeeded, failed, canceled");
      query.status = parsed;
    } else if (name == "limit") {
      std::size_t limit = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), limit);
      if (ec != std::errc{} || end != value.data() + value.size() || limit < 1 || limit > LARGEST_PAGE)
        co_return invalid_value("limit", value, fmt::format("whole numbers from 1 to {}", LARGEST_PAGE));
      query.limit = limit;
    } else if (name == "after") {
      if (value.empty()) continue;
      if (!jobs::is_valid_job_id(value)) co_return job_not_found();
      query.after = value;
    }
  }
  query.owner = context.caller.only_owner();
  auto& store = state.jobs->store();
  auto call = [&] { return store.list(query); };
  auto page = co_await blocking(context, call);
  if (!page) co_return store_failure(page.error());
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const auto& record : page->jobs) data.push_back(jobs::record_json(record));
  nlohmann::ordered_json body{{"object", "list"},
                              {"data", std::move(data)},
                              {"has_more", page->has_more},
                              {"first_id", page->jobs.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(page->jobs.front().id)},
                              {"last_id", page->jobs.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(page->jobs.back().id)}};
  co_return json_answer(body);
}

namespace {

// GET /v1/jobs/{id}/result?format=
asio::awaitable<http::Response> job_result(JobStore& store, http::RequestContext& context, const std::string& id) {
  auto get = [&] { return visible_record(store, context.caller, id); };
  auto record = co_await blocking(context, get);
  if (!record) co_return store_failure(record.error());
  std::string format = "json";
  for (const auto& [name, value] : query_pairs(context.head.target))
    if (name == "format" && !value.empty()) format = value;
  const auto formats = jobs::result_formats(record->task);
  if (std::find(formats.begin(), formats.end(), format) == formats.end())
    co_return invalid_value("format", format, joined(formats));
  if (record->status != jobs::JobStatus::Succeeded)
    co_return api_error(409, fmt::format("The job has no result: its status is {}", jobs::to_string(record->status)),
                        std::nullopt, "job_not_finished");

  auto read = [&]() -> Result<std::string, StoreError> {
    auto file = TempFile::create(".result");
    if (!file) return fail(StoreError{StoreError::Kind::Io, file.error().message()});
    auto kept = [&](std::string_view name) -> Result<std::string, StoreError> {
      auto exported = store.export_result(id, name, file->path());
      if (!exported) return fail(exported.error());
      auto body = jobs::read_small_file(file->path());
      if (!body) return fail(StoreError{StoreError::Kind::Io, body.error().message()});
      return std::move(*body);
    };
    auto result = kept(jobs::JOB_RESULT_NAME);
    // A job finished by an earlier version kept each format's answer instead.
    if (!result && result.error().kind == StoreError::Kind::NotFound) return kept(format);
    if (!result) return result;
    auto decoded = jobs::decode_job_result(*result);
    if (!decoded) return fail(StoreError{StoreError::Kind::Io, "the job's result is unreadable"});
    return jobs::render_job_result(*decoded, format);
  };
  auto body = co_await blocking(context, read);
  if (!body) co_return store_failure(body.error());
  http::Response response{status::ok, 11};
  response.set(field::content_type, jobs::result_content_type(format));
  response.body() = std::move(*body);
  co_return response;
}

// DELETE /v1/jobs/{id}
asio::awaitable<http::Response> delete_job(jobs::JobService& service, http::RequestContext& context,
                                           const std::string& id) {
  auto& store = service.store();
  auto cancel = [&]() -> Result<void, StoreError> {
    if (auto visible = visible_record(store, context.caller, id); !visible) return fail(visible.error());
    auto canceled = store.cancel(id);
    if (!canceled) return fail(canceled.error());
    service.stop_run(id);
    return store.remove(id);
  };
  auto done = co_await blocking(context, cancel);
  if (!done) co_return store_failure(done.error());
  log_job(context, "Job {} deleted", id);
  co_return http::Response{status::no_content, 11};
}

// An event with its place in the job's sequence of events (its `id:`).
std::string event_text(std::uint64_t id, std::string_view name, const nlohmann::ordered_json& data) {
  return fmt::format("id: {}\nevent: {}\ndata: {}\n\n", id, name, compact_json(data));
}

nlohmann::ordered_json progress_json(const jobs::JobRecord& record) {
  auto full = jobs::record_json(record);
  return {{"id", record.id}, {"status", full["status"]}, {"progress", full["progress"]}};
}

// The number a reconnecting client sends in Last-Event-ID (the id of the last
// event it received); nullopt without one, or for one this server never sent.
std::optional<std::uint64_t> last_event_id(const http::RequestHead& head) {
  auto found = head.headers.find("Last-Event-ID");
  if (found == head.headers.end()) return std::nullopt;
  const std::string_view text = found->value();
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return id;
}

// Follows one job for the event stream: what changed since the last look,
// as events. The job's events are numbered so that a client can resume
// exactly where it left off: its segments 1, 2, 3, ... in chunk order, and
// the final event after the last segment. `state` and `progress` tell the job
// as it is when they are sent and carry the number of the last segment
// before them. A follower that resumes after event `seen` sends `state`, then
// only what comes after `seen`.
class JobFollower {
 public:
  struct Look {
    std::string events;
    bool ended = false;  // the final event is among them
  };

  JobFollower(JobStore& store, std::string id, std::uint64_t seen) : store_(store), id_(std::move(id)), seen_(seen) {}

  // Blocks (store reads). The first look; an unknown job is an error.
  jobs::StoreResult<Look> first() {
    auto record = store_.get(id_);
    if (!record) return fail(record.error());
    return look(record);
  }

  // Blocks (store reads). The events since the last look.
  Look next() { return look(store_.get(id_)); }

  // After the first look: the job has finished and its final event was seen
  // before this connection (a client reconnecting after the end).
  bool all_seen() const { return final_id_ && *final_id_ <= seen_; }

 private:
  Look look(const jobs::StoreResult<jobs::JobRecord>& record) {
    Look out;
    if (!record && record.error().kind != StoreError::Kind::NotFound) return out;  // looked at again next time
    if (!record) {
      // Deleted while followed: canceled and gone.
      out.events += event_text(current_id() + 1, "canceled", {{"id", id_}, {"status", "canceled"}});
      out.ended = true;
      return out;
    }
    const bool finished = jobs::is_finished(record->status);
    const bool changed = version_ != record->version;
    // The job as it is now, numbered before the segments that follow it: a
    // client that resumes after it gets them.
    if (!version_) {
      out.events += event_text(current_id(), "state", jobs::record_json(*record));
    } else if (changed && !finished) {
      out.events += event_text(current_id(), "progress", progress_json(*record));
    }
    if (changed && (record->progress.chunks_done > next_chunk_ || finished)) out.events += new_segments();
    version_ = record->version;
    if (finished) {
      final_id_ = position_ + 1;
      if (*final_id_ > seen_)
        out.events += event_text(*final_id_, jobs::to_string(record->status), jobs::record_json(*record));
      out.ended = true;
    }
    return out;
  }

  // The id events other than segments carry: the last segment sent or
  // seen before.
  std::uint64_t current_id() const { return std::max(position_, seen_); }

  // The segments of the chunks finished since the last look, in chunk order;
  // only those chunks are read.
  std::string new_segments() {
    std::string out;
    auto kept = store_.chunks_from(id_, next_chunk_);
    if (!kept) return out;
    for (const auto& chunk : *kept) {
      // A later chunk kept before an earlier one waits for it.
      if (chunk.index != next_chunk_) break;
      auto report = jobs::decode_chunk(chunk.body);
      if (!report) break;
      for (const auto& segment : report->segments) {
        ++position_;
        if (position_ > seen_)
          out += event_text(position_, "segment", jobs::segment_event_json(segment, report->index));
      }
      ++next_chunk_;
    }
    return out;
  }

  JobStore& store_;
  std::string id_;
  std::uint64_t seen_;
  std::optional<std::uint64_t> version_;
  std::uint64_t next_chunk_ = 0;
  std::uint64_t position_ = 0;  // segments passed so far, sent or seen before
  std::optional<std::uint64_t> final_id_;
};

// A follower's wake-up: the job changed (heard from JobChanges on a writer's
// thread), or the time to look anyway has come.
struct Wakeup {
  explicit Wakeup(asio::any_io_executor executor) : timer(std::move(executor)) {}
  asio::steady_timer timer;
  std::atomic<bool> heard{false};
};

// GET /v1/jobs/{id}/events
asio::awaitable<http::Response> job_events(jobs::JobService& service, http::RequestContext& context,
                                           const std::string& id) {
  auto get = [&] { return visible_record(service.store(), context.caller, id); };
  auto visible = co_await blocking(context, get);
  if (!visible) co_return store_failure(visible.error());
  const auto seen = last_event_id(context.head);
  auto follower = std::make_shared<JobFollower>(service.store(), id, seen.value_or(0));
  auto open = [&] { return follower->first(); };
  auto opened = co_await blocking(context, open);
  if (!opened) co_return store_failure(opened.error());
  // Nothing is left to send: an EventSource stops reconnecting on 204.
  if (seen && follower->all_seen()) co_return http::Response{status::no_content, 11};

  http::BlockingPool& pool = context.blocking;
  const auto poll = service.settings().event_poll;
  context.stream_body = [&service, &pool, id, poll, follower, first = std::move(*opened)](
                            http::ResponseStream& sink) -> asio::awaitable<void> {
    auto wakeup = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
    // Before the next look, so that no change after the first look is missed.
    auto subscription = service.changes().subscribe(id, [wakeup] {
      wakeup->heard.store(true);
      asio::post(wakeup->timer.get_executor(), [wakeup] { wakeup->timer.cancel(); });
    });
    if (!co_await sink.send(fmt::format("retry: {}\n\n{}", RECONNECT_MS, first.events)) || first.ended) co_return;
    auto last_write = std::chrono::steady_clock::now();
    for (;;) {
      wakeup->heard.store(false);
      auto look = [&] { return follower->next(); };
      const auto seen_now = co_await http::run_blocking(pool, std::ref(look));
      if (!seen_now.events.empty()) {
        if (!co_await sink.send(seen_now.events)) co_return;
        last_write = std::chrono::steady_clock::now();
      }
      if (seen_now.ended) co_return;
      const auto quiet = std::chrono::steady_clock::now() - last_write;
      if (quiet >= KEEP_ALIVE_COMMENT) {
        if (!co_await sink.send(": keep-alive\n\n")) co_return;
        last_write = std::chrono::steady_clock::now();
      }
      if (wakeup->heard.load()) continue;
      const auto until_keep_alive = KEEP_ALIVE_COMMENT - (std::chrono::steady_clock::now() - last_write);
      wakeup->timer.expires_after(std::min<std::chrono::steady_clock::duration>(poll, until_keep_alive));
      boost::system::error_code ec;
      co_await wakeup->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  };
  http::Response response{status::ok, 11};
  response.set(field::content_type, "text/event-stream");
  response.set(field::cache_control, "no-cache");
  // Proxies that buffer answers (nginx) pass this one on as it comes.
  response.set("X-Accel-Buffering", "no");
  co_return response;
}

http::Response method_not_allowed(std::string_view allowed) {
  http::Response response{status::method_not_allowed, 11};
  response.set(field::allow, allowed);
  return response;
}

}  // namespace

bool is_job_path(std::string_view path) {
  return path.size() > JOBS_PATH.size() + 1 && path.starts_with(JOBS_PATH) && path[JOBS_PATH.size()] == '/';
}

boost::asio::awaitable<http::Response> job_resource(const AppState& state, http::RequestContext& context) {
  std::string_view rest = std::string_view(context.head.path).substr(JOBS_PATH.size() + 1);
  const auto slash = rest.find('/');
  const std::string id(rest.substr(0, slash));
  const std::string_view sub = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (!jobs::is_valid_job_id(id) || (!sub.empty() && sub != "/result" && sub != "/events"))
    co_return job_not_found();
  const auto method = context.head.method;
  const bool get = method == verb::get || method == verb::head;
  auto& service = *state.jobs;
  if (sub.empty()) {
    if (method == verb::delete_) co_return co_await delete_job(service, context, id);
    if (!get) co_return method_not_allowed("GET, HEAD, DELETE");
    auto call = [&] { return visible_record(service.store(), context.caller, id); };
    auto record = co_await blocking(context, call);
    if (!record) co_return store_failure(record.error());
    co_return job_answer(status::ok, *record);
  }
  if (!get) co_return method_not_allowed("GET, HEAD");
  if (sub == "/result") co_return co_await job_result(service.store(), context, id);
  co_return co_await job_events(service, context, id);
}

}  // namespace orvella::handlers
