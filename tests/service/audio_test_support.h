#pragma once
// Helpers for the audio-preparation tests: stand-in ffmpeg/ffprobe scripts
// that record their arguments, stdout capture for log lines, and TMPDIR
// redirection.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/wav_bytes.h"

namespace orvella::testing {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A directory of executable shell scripts standing in for ffmpeg and ffprobe.
// Each call of a script is recorded as <dir>/<name>.call.<n> holding its
// arguments separated by NUL bytes, then the script body runs.
class StandInTools {
 public:
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }

  void script(const std::string& name, const std::string& body) {
    const std::string d = dir_.path().string();
    std::string text = "#!/bin/sh\n"
                       "i=0; while [ -e '" + d + "/" + name + ".call.'$i ]; do i=$((i+1)); done\n"
                       "printf '%s\\0' \"$@\" > '" + d + "/" + name + ".call.'$i\n" + body + "\n";
    const auto path = dir_ / name;
    write_text(path, text);
    ::chmod(path.c_str(), 0755);
  }
  // ffprobe printing `json` and exiting with `status`.
  void ffprobe(const std::string& json, int status = 0) {
    write_text(dir_ / "probe.json", json);
    script("ffprobe", "cat '" + (dir_ / "probe.json").string() + "'\nexit " + std::to_string(status));
  }
  // ffmpeg copying `wav` to its last argument.
  void ffmpeg_writing(const Bytes& wav) {
    write_file(dir_ / "out.wav", wav);
    script("ffmpeg", "for last; do :; done\ncp '" + (dir_ / "out.wav").string() + "' \"$last\"");
  }

  std::vector<std::vector<std::string>> calls(const std::string& name) const {
    std::vector<std::vector<std::string>> all;
    for (int i = 0;; ++i) {
      const auto path = dir_ / (name + ".call." + std::to_string(i));
      if (!std::filesystem::exists(path)) break;
      std::vector<std::string> args;
      std::string text = read_text(path), arg;
      for (char c : text) {
        if (c == '\0') args.push_back(std::exchange(arg, {}));
        else arg.push_back(c);
      }
      all.push_back(args);
    }
    return all;
  }

 private:
  ScratchDir dir_;
};

inline std::string probe_json(std::string_view sample_rate, int channels, std::string_view duration = "1.000000") {
  return "{\"streams\": [{\"index\": 0, \"codec_type\": \"audio\", \"sample_rate\": \"" + std::string(sample_rate) +
         "\", \"channels\": " + std::to_string(channels) + "}], \"format\": {\"duration\": \"" +
         std::string(duration) + "\"}}";
}

// Everything written to standard output while it lives.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  ~StdoutCapture() { restore(); }
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

// Points TMPDIR somewhere for the life of the object.
class TmpdirOverride {
 public:
  explicit TmpdirOverride(const std::filesystem::path& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpdirOverride() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace orvella::testing
