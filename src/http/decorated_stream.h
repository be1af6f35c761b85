#pragma once
// A stream a handler starts goes to the client before the layers see the
// handler's returned answer, so a layer that adds headers to every answer
// puts this in front of the request's stream for the handler's run: the
// stream's head then carries the same headers as an ordinary answer.

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "src/http/http_types.h"

namespace orvella::http {

class DecoratedStream final : public ResponseStream {
 public:
  using Decorate = std::function<void(Response&)>;
  DecoratedStream(ResponseStream& inner, Decorate decorate) : inner_(inner), decorate_(std::move(decorate)) {}

  boost::asio::awaitable<bool> start(Response head) override {
    decorate_(head);
    return inner_.start(std::move(head));
  }
  boost::asio::awaitable<bool> send(std::string_view piece) override { return inner_.send(piece); }

 private:
  ResponseStream& inner_;
  Decorate decorate_;
};

// Puts a DecoratedStream in front of context.stream (when there is one) for
// as long as it lives, and puts the request's own stream back after.
class StreamDecoration {
 public:
  StreamDecoration(RequestContext& context, DecoratedStream::Decorate decorate) : context_(context) {
    if (original_ = context.stream; original_) {
      decorated_.emplace(*original_, std::move(decorate));
      context.stream = &*decorated_;
    }
  }
  ~StreamDecoration() { context_.stream = original_; }
  StreamDecoration(const StreamDecoration&) = delete;
  StreamDecoration& operator=(const StreamDecoration&) = delete;

 private:
  RequestContext& context_;
  ResponseStream* original_ = nullptr;
  std::optional<DecoratedStream> decorated_;
};

}  // namespace orvella::http
