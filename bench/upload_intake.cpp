// Upload intake throughput and memory: reading a multipart form of N bytes
// from a body source that streams it (no socket) while its file part is
// written to its temporary file. Intake should run at 500 MB/s or more and
// hold a fixed amount of memory whatever the size: the "rss_growth_mib"
// counter is the growth of the process's peak resident memory during the run
// (meaningful because the sizes ascend, so a size that needed more memory
// would set a new peak). The end-to-end figures over a socket are
// bench/upload_throughput.py's.
//
//   TMPDIR=/some/disk build-*/bench/bench_upload_intake --benchmark_filter=ReadUpload

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "src/http/blocking_pool.h"
#include "src/http/multipart.h"
#include "src/app/handlers/upload.h"

namespace {

using namespace orvella;

constexpr std::string_view BOUNDARY = "------------------------d74496d66958873e";

// A form with one file part of `size` bytes, generated as it is read.
class GeneratedForm final : public http::BodySource {
 public:
  explicit GeneratedForm(std::size_t size)
      : head_(std::string("--") + std::string(BOUNDARY) +
              "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.wav\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n"),
        tail_("\r\n--" + std::string(BOUNDARY) + "--\r\n"),
        size_(head_.size() + size + tail_.size()),
        payload_end_(head_.size() + size) {
    // Pseudo-random bytes, '\r' included, repeated.
    pattern_.resize(1 << 16);
    std::uint32_t x = 2463534242u;
    for (char& c : pattern_) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
  }

  std::size_t size() const { return size_; }

  boost::asio::awaitable<Result<std::size_t, std::string>> read_some(std::span<char> buffer) override {
    std::size_t n = 0;
    while (n < buffer.size() && offset_ < size_) {
      std::size_t count;
      if (offset_ < head_.size()) {
        count = std::min(buffer.size() - n, head_.size() - offset_);
        std::memcpy(buffer.data() + n, head_.data() + offset_, count);
      } else if (offset_ < payload_end_) {
        const std::size_t at = (offset_ - head_.size()) % pattern_.size();
        count = std::min({buffer.size() - n, payload_end_ - offset_, pattern_.size() - at});
        std::memcpy(buffer.data() + n, pattern_.data() + at, count);
      } else {
        count = std::min(buffer.size() - n, size_ - offset_);
        std::memcpy(buffer.data() + n, tail_.data() + (offset_ - payload_end_), count);
      }
      n += count;
      offset_ += count;
    }
    co_return n;
  }

 private:
  std::string head_, tail_, pattern_;
  std::size_t size_, payload_end_;
  std::size_t offset_ = 0;
};

std::size_t current_rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t peak_rss_bytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

handlers::ReceivedUpload read_form(GeneratedForm& body, http::BlockingPool& pool) {
  boost::asio::io_context io;
  std::optional<Result<handlers::ReceivedUpload, handlers::IntakeError>> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        out.emplace(co_await handlers::read_upload(body, BOUNDARY, handlers::TRANSCRIBE_FIELDS, pool));
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  if (!*out) throw std::runtime_error(out->error().message);
  return std::move(**out);
}

void BM_ReadUpload(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  http::BlockingPool pool;
  const std::size_t rss_before = current_rss_bytes();
  std::size_t form_bytes = 0;
  for (auto _ : state) {
    GeneratedForm body(size);
    form_bytes = body.size();
    auto upload = read_form(body, pool);
    if (upload.size != size) state.SkipWithError("wrong upload size");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * form_bytes));
  state.counters["rss_growth_mib"] =
      static_cast<double>(std::max(peak_rss_bytes(), rss_before) - rss_before) / (1 << 20);
}
BENCHMARK(BM_ReadUpload)->Arg(64 << 20)->Arg(256 << 20)->Arg(1 << 30)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FormParser(benchmark::State& state) {
  GeneratedForm body(static_cast<std::size_t>(state.range(0)));
  std::string form(body.size(), '\0');
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { (void)co_await body.read_some(std::span<char>(form)); },
        [](std::exception_ptr) {});
    io.run();
  }
  struct Discard final : http::PartSink {
    std::size_t bytes = 0;
    void on_part_begin(const http::PartHeaders&) override {}
    void on_part_data(std::string_view data) override { bytes += data.size(); }
    void on_part_end() override {}
  };
  constexpr std::size_t CHUNK = 256 * 1024;
  for (auto _ : state) {
    http::FormParser parser(BOUNDARY);
    Discard sink;
    for (std::size_t at = 0; at < form.size(); at += CHUNK) {
      (void)parser.feed(std::string_view(form).substr(at, CHUNK), sink);
    }
    benchmark::DoNotOptimize(sink.bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * form.size()));
}
BENCHMARK(BM_FormParser)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
