#pragma once
// The RIFF/WAVE reader behind both sample paths (float samples for the
// recognizer, 16-bit integers for the diarizer).
//
// Accepted headers: the plain 16-byte PCM/float `fmt ` chunk, the 18-byte
// extended one (WAVEFORMATEX, extra size 0) and the 40-byte extensible one
// (WAVEFORMATEXTENSIBLE, extra size 22, PCM or IEEE-float sub-format).
// Accepted encodings: integers of 8, 16, 24 or 32-bit containers (8-bit
// stored unsigned) and 32-bit IEEE floats. An extensible header may declare
// fewer valid bits than the container holds; those bits are the most
// significant ones of the container, as the format defines.
//
// Header checks, in the order they are made, and the reason each gives after
// "Ill-formed WAVE file: ":
//   "RIFF" tag ............................. no RIFF tag found
//   "WAVE" tag ............................. no WAVE tag found
//   data chunk before any fmt chunk ........ missing fmt chunk
//   fmt chunk shorter than 16 bytes ........ invalid fmt chunk size
//   channel count 0 ........................ file contains zero channels
//   fmt size not 16/18 (PCM, float) or
//     not 40 (extensible) .................. unexpected fmt chunk size
//   extra size not 0 in an 18-byte header .. unexpected WAVEFORMATEX size
//   extra size not 22 (extensible) ......... unexpected WAVEFORMATEXTENSIBLE size
//   container or valid bits 0 .............. bits per sample is 0
//   container bits not a multiple of 8 ..... bits per sample is not a multiple of 8
//   valid bits above container bits ........ sample bits exceeds size of sample
//   PCM in an 18-byte header, not 8/16 bits  bits per sample is not 8 or 16
//   float not 32 bits ...................... bits per sample is not 32
//   block align != channels * container .... inconsistent fmt chunk
//   data length no RIFF file can hold ...... invalid data chunk length
//   data length not whole samples .......... data chunk length is not a multiple of sample size
// A format tag or sub-format other than PCM and IEEE float, or an integer
// container wider than 32 bits, is a valid header this reader cannot decode.
// The file ending inside any header field gives "Failed to read enough bytes.".
// Chunks other than fmt and data are skipped (with their pad byte); the data
// chunk ends the header.
//
// The reader never reads outside the bytes it holds, whatever they contain.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace orvella::wav {

enum class SampleFormat { Int, Float };

struct WavSpec {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  // The sample's own width: the valid bits (equal to the container width
  // unless an extensible header says fewer).
  std::uint16_t bits_per_sample = 0;
  // Bytes each stored sample occupies (1, 2, 3 or 4).
  std::uint16_t container_bytes = 0;
  SampleFormat sample_format = SampleFormat::Int;
};

enum class WavErrorKind {
  Io,              // the file cannot be opened or read: the operating system's message
  UnexpectedEof,   // "Failed to read enough bytes."
  FormatError,     // "Ill-formed WAVE file: " + reason
  Unsupported,     // "The wave format of the file is not supported."
  TooWide,         // "The sample has more bits than the destination type."
  FormatMismatch,  // "The sample format differs from the destination format."
};

struct WavError {
  WavErrorKind kind;
  std::string detail;  // Io: the system message; FormatError: the reason

  // The text that reaches the user.
  std::string message() const;

  static WavError io(std::string system_message) { return {WavErrorKind::Io, std::move(system_message)}; }
  static WavError eof() { return {WavErrorKind::UnexpectedEof, {}}; }
  static WavError ill_formed(std::string reason) { return {WavErrorKind::FormatError, std::move(reason)}; }
  static WavError unsupported() { return {WavErrorKind::Unsupported, {}}; }
  static WavError too_wide() { return {WavErrorKind::TooWide, {}}; }
  static WavError format_mismatch() { return {WavErrorKind::FormatMismatch, {}}; }
};

// A parsed WAV file held in memory.
class WavReader {
 public:
  // Reads the whole file, then parses its header.
  static Result<WavReader, WavError> open(const std::filesystem::path& path);
  // Parses a file image already in memory.
  static Result<WavReader, WavError> parse(std::vector<std::uint8_t> bytes);

  const WavSpec& layout() const noexcept { return layout_; }
  // Samples the data chunk declares (all channels counted).
  std::uint64_t declared_samples() const noexcept { return declared_samples_; }
  // Samples wholly present in the file: fewer than declared when it was cut short.
  std::uint64_t complete_samples() const noexcept { return data_size_ / layout_.container_bytes; }
  // Where the data chunk's samples begin in the file.
  std::size_t data_offset() const noexcept { return data_offset_; }
  // True when the file holds every declared sample.
  bool complete() const noexcept { return complete_samples() == declared_samples_; }

  // Every complete sample in file order, integers scaled by 1 / 2^(bits-1),
  // floats as stored.
  std::vector<float> decode_f32() const;
  // Every declared sample as a signed integer of bits_per_sample bits
  // (8-bit samples re-centred to -128..127). Float samples give
  // FormatMismatch, more than 16 bits TooWide, a sample cut off by the end of
  // the file UnexpectedEof.
  Result<std::vector<std::int16_t>, WavError> decode_i16() const;

 private:
  WavReader() = default;

  std::vector<std::uint8_t> bytes_;
  WavSpec layout_;
  std::uint64_t declared_samples_ = 0;
  // The present part of the data chunk inside bytes_, a whole number of samples.
  std::size_t data_offset_ = 0;
  std::size_t data_size_ = 0;
};

}  // namespace orvella::wav
