/*
 * Parses ffprobe's JSON in one streaming pass, filling a ProbeOutput straight from the nlohmann
 * SAX events without building a document tree. ProbeReader keeps a stack of frames, one per open
 * object or array. slot() combines the top frame with the last key met to decide where each
 * incoming value belongs. Each handler then stores the value, accepts and discards it, or records
 * a message and returns false, which stops the parser. audio_info and the two number parsers turn
 * the kept strings into numbers, giving 0 for anything unreadable.
 */
#include "src/engines/audio/probe_json.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvella::audio {
namespace {

using json = nlohmann::json;

// Where the next value goes.
enum class Slot {
  // Each enumerator's position is its bit in Frame::seen (see bit()), so the list must stay below
  // 32 entries.
  Document,       // the whole document: a ProbeOutput
  Streams,        // "streams": a sequence of ProbeStream
  StreamElement,  // one element of "streams"
  Format,         // "format": a ProbeFormat or null
  CodecType,      // string or null
  SampleRate,     // string or null
  Channels,       // u32 or null
  Duration,       // string or null
  Ignored,        // a key nobody reads: any value
};

// Gives the type wanted for "invalid type" messages, e.g. an object under "streams" gives "invalid
// type: map, expected a sequence". Ignored falls into the default but never reaches a message,
// because every handler accepts any value there.
std::string_view expected(Slot slot) {
  switch (slot) {
    case Slot::Document: return "struct ProbeOutput";
    case Slot::Streams: return "a sequence";
    case Slot::StreamElement: return "struct ProbeStream";
    case Slot::Format: return "struct ProbeFormat";
    case Slot::Channels: return "u32";
    default: return "a string";
  }
}

// Builds a ProbeOutput from parser events, checking types and keys as it
// goes; the first problem stops the parse.
class ProbeReader : public nlohmann::json_sax<json> {
 public:
  ProbeOutput output;
  // Set by fail_with; when the parser stops without it, parse_probe_output reports "invalid
  // document".
  std::optional<std::string> error;

  bool null() override {
    switch (slot()) {
      case Slot::Format:
        output.format.reset();
        return true;
      case Slot::CodecType: case Slot::SampleRate: case Slot::Channels: case Slot::Duration: case Slot::Ignored:
        return true;  // null reads as absent
      // The document, "streams" and its elements may not be null, e.g. "streams": null gives
      // "invalid type: null, expected a sequence".
      default:
        return invalid_type("null");
    }
  }
  bool boolean(bool value) override { return scalar(fmt::format("boolean `{}`", value)); }
  bool number_integer(number_integer_t value) override {
    // The parser reports signed numbers here, "-0" among them.
    if (slot() == Slot::Channels && value >= 0) return number_unsigned(static_cast<number_unsigned_t>(value));
    if (slot() == Slot::Channels) return fail_with(fmt::format("invalid value: integer `{}`, expected u32", value));
    return scalar(fmt::format("integer `{}`", value));
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (slot() == Slot::Channels) {
      // e.g. 4294967295 is stored, while 4294967296, one above the u32 maximum, fails.
      if (value > std::numeric_limits<std::uint32_t>::max()) {
        return fail_with(fmt::format("invalid value: integer `{}`, expected u32", value));
      }
      // The Channels slot is reachable only inside a Stream frame, whose start_object already
      // appended the stream being filled.
      current_stream().channels = static_cast<std::uint32_t>(value);
      return true;
    }
    return scalar(fmt::format("integer `{}`", value));
  }
  bool number_float(number_float_t value, const string_t&) override {
    return scalar(fmt::format("floating point `{}`", value));
  }
  bool string(string_t& value) override {
    switch (slot()) {
      case Slot::CodecType: current_stream().codec_type = std::move(value); return true;
      case Slot::SampleRate: current_stream().sample_rate = std::move(value); return true;
      // Duration is reachable only inside a FormatObject frame, so format was emplaced when that
      // object opened.
      case Slot::Duration: output.format->duration = std::move(value); return true;
      case Slot::Ignored: return true;
      default: return scalar(fmt::format("string \"{}\"", value));
    }
  }
  bool binary(binary_t&) override { return scalar("byte array"); }

  bool start_object(std::size_t) override {
    switch (slot()) {
      case Slot::Document: frames_.push_back({Frame::Root}); return true;
      case Slot::StreamElement:
        output.streams.emplace_back();
        frames_.push_back({Frame::Stream});
        return true;
      case Slot::Format:
        output.format.emplace();
        frames_.push_back({Frame::FormatObject});
        return true;
      // An object under an ignored key gets a Skipped frame, so everything inside it, however
      // deeply nested, is accepted unread.
      case Slot::Ignored: frames_.push_back({Frame::Skipped}); return true;
      default: return invalid_type("map");
    }
  }
  bool end_object() override {
    const Frame frame = frames_.back();
    frames_.pop_back();
    // Only the root must hold "streams"; e.g. {"format":{}} fails with missing field `streams`
    // when its closing brace arrives.
    if (frame.kind == Frame::Root && !(frame.seen & bit(Slot::Streams))) return fail_with("missing field `streams`");
    return true;
  }
  bool start_array(std::size_t) override {
    switch (slot()) {
      case Slot::Streams: frames_.push_back({Frame::StreamList}); return true;
      case Slot::Ignored: frames_.push_back({Frame::Skipped}); return true;
      default: return invalid_type("sequence");
    }
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool key(string_t& name) override {
    Frame& frame = frames_.back();
    Slot target = Slot::Ignored;
    if (frame.kind == Frame::Root) {
      if (name == "streams") target = Slot::Streams;
      else if (name == "format") target = Slot::Format;
    } else if (frame.kind == Frame::Stream) {
      if (name == "codec_type") target = Slot::CodecType;
      else if (name == "sample_rate") target = Slot::SampleRate;
      else if (name == "channels") target = Slot::Channels;
    } else if (frame.kind == Frame::FormatObject) {
      if (name == "duration") target = Slot::Duration;
    }
    if (target != Slot::Ignored) {
      // Only listed keys are checked, each against its own object, so "channels" in two different
      // streams is fine and an unlisted key may repeat freely.
      if (frame.seen & bit(target)) return fail_with(fmt::format("duplicate field `{}`", name));
      frame.seen |= bit(target);
    }
    // pending is not cleared after its value; the next key overwrites it, so it is read only for
    // the value that directly follows.
    frame.pending = target;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view text = ex.what();
    // e.g. "[json.exception.parse_error.101] parse error ..." becomes "parse error ..."; text
    // without the tag is kept whole.
    if (auto close = text.find("] "); text.starts_with("[json.exception.") && close != std::string_view::npos) {
      text.remove_prefix(close + 2);
    }
    return fail_with(std::string(text));
  }

 private:
  struct Frame {
    enum Kind { Root, StreamList, Stream, FormatObject, Skipped } kind;
    unsigned seen = 0;             // listed keys met so far in this object
    Slot pending = Slot::Ignored;  // where the value after the last key goes
  };

  static unsigned bit(Slot slot) { return 1u << static_cast<unsigned>(slot); }

  Slot slot() const {
    // With no frame open the next value is the document itself.
    if (frames_.empty()) return Slot::Document;
    const Frame& top = frames_.back();
    switch (top.kind) {
      // The streams list is the only array that is not skipped, so each value in it is a stream
      // element.
      case Frame::StreamList: return Slot::StreamElement;
      case Frame::Skipped: return Slot::Ignored;
      default: return top.pending;
    }
  }
  ProbeStream& current_stream() { return output.streams.back(); }

  bool scalar(const std::string& unexpected) {
    if (slot() == Slot::Ignored) return true;
    return invalid_type(unexpected);
  }
  bool invalid_type(std::string_view unexpected) {
    return fail_with(fmt::format("invalid type: {}, expected {}", unexpected, expected(slot())));
  }
  bool fail_with(std::string message) {
    error = std::move(message);
    return false;
  }

  std::vector<Frame> frames_;
};

}  // namespace

Result<ProbeOutput, std::string> parse_probe_output(std::string_view text) {
  ProbeReader reader;
  bool ok = false;
  try {
    // Strict mode makes anything but whitespace after the document an error.
    ok = json::sax_parse(text, &reader, json::input_format_t::json, /*strict=*/true);
  } catch (const json::exception& ex) {
    // An exception escaping the parse is reported with its full message, tag included.
    return fail(std::string(ex.what()));
  }
  if (!ok) return fail(reader.error.value_or("invalid document"));
  return std::move(reader.output);
}

std::optional<AudioInfo> audio_info(const ProbeOutput& probe) {
  for (const auto& stream : probe.streams) {
    if (stream.codec_type != "audio") continue;
    AudioInfo info;
    // A missing or unreadable sample rate gives 0; only the first audio stream counts, and later
    // ones are never looked at.
    info.sample_rate = stream.sample_rate ? parse_sample_rate(*stream.sample_rate) : 0;
    info.channels = stream.channels.value_or(0);
    if (probe.format && probe.format->duration) info.duration = parse_duration(*probe.format->duration);
    return info;
  }
  return std::nullopt;
}

std::uint32_t parse_sample_rate(std::string_view text) {
  // from_chars does not take a leading '+', so it is removed by hand; "+" alone then leaves
  // nothing and gives 0, and the digit loop rejects "-1" or "16k".
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The error code catches values beyond 32 bits, e.g. "4294967296" gives 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

double parse_duration(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  else if (digits.starts_with('-')) digits.remove_prefix(1);
  // Only decimal notation: no "inf", "nan", hexadecimal or second sign.
  if (digits.empty() || !(digits.front() == '.' || (digits.front() >= '0' && digits.front() <= '9'))) return 0.0;
  // Only '+' is removed from text: from_chars parses a leading '-' itself but rejects '+'.
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // A value out of range (e.g. "1e999") or trailing text (e.g. "12.5s") gives 0.0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0.0;
  return value;
}

}  // namespace orvella::audio
