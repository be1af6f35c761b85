// How well live transcription's turn detection finds espeak-ng utterances in
// clean audio, in white noise and in music, at each voice-detector setting
// (the session's turn_detection.threshold, 0.2/0.4/0.6/0.8 -> WebRTC
// aggressiveness 0-3). Ten sentences of two voices, 1.2 s pauses between
// them, 16 kHz, through the server's own input buffer (prefix padding 300 ms,
// silence 500 ms). For each condition and threshold:
//   found      true utterances matched by exactly one detected utterance that
//              covers no other
//   split      true utterances cut into several
//   merged     detected utterances covering several true ones
//   false      detected utterances with no speech in them
//   onset_ms   median delay from an utterance's true start to speech_started
//   end_ms     median of (audio_end_ms - true end), the silence included
// Music is sox's plucked-string chords (C, F, G, A minor), noise sox's white
// noise; each mixed at the signal-to-noise ratio given over the speech's power.
//
//   build/bench/bench_vad_accuracy

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "src/engines/live/input_buffer.h"
#include "tests/support/speech.h"

namespace {

using namespace orvella;

constexpr double RATE = 16000.0;

struct Span {
  double start;
  double end;
};

std::vector<float> sox(const std::string& effect, double seconds) {
  const std::string command = fmt::format(
      "sox -n -r 16000 -c 1 -b 16 -e signed-integer -t raw - synth {:.2f} {} 2>/dev/null", seconds, effect);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::vector<float> out;
  std::int16_t buffer[4096];
  std::size_t got = 0;
  while (pipe && (got = std::fread(buffer, sizeof(std::int16_t), 4096, pipe.get())) > 0)
    for (std::size_t i = 0; i < got; ++i) out.push_back(buffer[i] / 32768.0f);
  out.resize(static_cast<std::size_t>(seconds * RATE), 0.0f);
  return out;
}

// Chords of plucked strings, two seconds each.
std::vector<float> music(double seconds) {
  const char* chords[] = {"pluck C3 pluck E3 pluck G3 pluck C4", "pluck F3 pluck A3 pluck C4 pluck F4",
                          "pluck G3 pluck B3 pluck D4 pluck G4", "pluck A3 pluck C4 pluck E4 pluck A4"};
  std::vector<float> out;
  for (int i = 0; out.size() < seconds * RATE; ++i) {
    auto chord = sox(chords[i % 4], 2.0);
    out.insert(out.end(), chord.begin(), chord.end());
  }
  out.resize(static_cast<std::size_t>(seconds * RATE));
  return out;
}

double power(const std::vector<float>& x, const std::vector<Span>& where) {
  double sum = 0;
  std::size_t n = 0;
  for (const auto& span : where)
    for (auto i = static_cast<std::size_t>(span.start * RATE); i < static_cast<std::size_t>(span.end * RATE); ++i) {
      sum += double(x[i]) * x[i];
      ++n;
    }
  return n ? sum / n : 0;
}

struct Row {
  int found = 0, split = 0, merged = 0, false_starts = 0;
  double onset_ms = 0, end_ms = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Row detect(const std::vector<float>& audio, const std::vector<Span>& truth, double threshold) {
  live::TurnDetection turns{threshold, 300, 500};
  auto buffer = live::InputBuffer::create({live::Encoding::Pcm16, 16000}, turns);
  std::vector<Span> detected;
  std::vector<double> started_at;  // when speech_started was sent (audio time)
  const std::size_t piece = 320;   // 20 ms appends, as a microphone sends
  for (std::size_t at = 0; at < audio.size(); at += piece) {
    std::string bytes;
    for (std::size_t i = at; i < std::min(audio.size(), at + piece); ++i) {
      const auto v = static_cast<std::int16_t>(std::clamp(std::lround(audio[i] * 32768.0f), -32768L, 32767L));
      bytes.push_back(static_cast<char>(v & 0xFF));
      bytes.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    const double now = std::min(audio.size(), at + piece) / RATE;
    for (auto& event : buffer->append({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})) {
      if (std::holds_alternative<live::SpeechStarted>(event)) started_at.push_back(now);
      if (auto* stopped = std::get_if<live::SpeechStopped>(&event))
        detected.push_back({stopped->utterance.audio_start_ms / 1000.0, stopped->utterance.audio_end_ms / 1000.0});
    }
  }
  Row row;
  std::vector<double> onsets, ends;
  auto overlaps = [](const Span& a, const Span& b) { return a.start < b.end && b.start < a.end; };
  for (const auto& t : truth) {
    std::vector<std::size_t> hits;
    for (std::size_t d = 0; d < detected.size(); ++d)
      if (overlaps(t, detected[d])) hits.push_back(d);
    const bool alone = hits.size() == 1 && std::count_if(truth.begin(), truth.end(), [&](const Span& other) {
                                              return overlaps(other, detected[hits[0]]);
                                            }) == 1;
    if (alone) {
      ++row.found;
      const std::size_t d = hits[0];
      if (d < started_at.size()) onsets.push_back((started_at[d] - t.start) * 1000);
      ends.push_back((detected[d].end - t.end) * 1000);
    } else if (hits.size() > 1) {
      ++row.split;
    }
  }
  for (const auto& d : detected) {
    const auto covered = std::count_if(truth.begin(), truth.end(), [&](const Span& t) { return overlaps(t, d); });
    if (covered == 0) ++row.false_starts;
    if (covered > 1) ++row.merged;
  }
  row.onset_ms = median(onsets);
  row.end_ms = median(ends);
  return row;
}

}  // namespace

int main() {
  const char* sentences[] = {"The quick brown fox jumps over the lazy dog",
                             "Please call me back tomorrow morning",
                             "We will meet at the station at noon",
                             "It is going to rain later today",
                             "Turn left at the second traffic light",
                             "Nobody expected the meeting to last so long",
                             "Can you send me the report by Friday",
                             "The train was twenty minutes late again",
                             "I would like a cup of coffee please",
                             "Thank you all for coming today"};
  std::vector<float> speech(static_cast<std::size_t>(1.2 * RATE), 0.0f);
  std::vector<Span> truth;
  for (int i = 0; i < 10; ++i) {
    auto said = testing::speak(i % 2 ? testing::HIGH_VOICE : testing::LOW_VOICE, sentences[i]);
    if (said.empty()) {
      std::fprintf(stderr, "espeak-ng and sox are needed\n");
      return 1;
    }
    // espeak-ng's own quiet edges are not speech.
    std::size_t first = 0, last = said.size();
    while (first < said.size() && std::abs(said[first]) < 200) ++first;
    while (last > first && std::abs(said[last - 1]) < 200) --last;
    const double start = (speech.size() + first) / RATE;
    const double end = (speech.size() + last) / RATE;
    truth.push_back({start, end});
    for (auto s : said) speech.push_back(s / 32768.0f);
    speech.resize(speech.size() + static_cast<std::size_t>(1.2 * RATE), 0.0f);
  }
  const double seconds = speech.size() / RATE;
  const double speech_power = power(speech, truth);
  const auto noise = sox("whitenoise", seconds);
  const auto chords = music(seconds);
  struct Condition {
    std::string name;
    const std::vector<float>* background;
    double snr_db;
  };
  const std::vector<Condition> conditions = {{"clean", nullptr, 0},       {"noise 20 dB", &noise, 20},
                                             {"noise 10 dB", &noise, 10}, {"noise 0 dB", &noise, 0},
                                             {"music 20 dB", &chords, 20}, {"music 10 dB", &chords, 10},
                                             {"music 0 dB", &chords, 0}};
  std::printf("%-12s %9s %6s %6s %6s %6s %9s %7s\n", "condition", "threshold", "found", "split", "merged", "false",
              "onset_ms", "end_ms");
  for (const auto& condition : conditions) {
    std::vector<float> mixed = speech;
    if (condition.background) {
      const auto& bg = *condition.background;
      const double bg_power = power(bg, {{0.0, seconds}});
      const double gain = std::sqrt(speech_power / bg_power / std::pow(10.0, condition.snr_db / 10.0));
      for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = std::clamp(mixed[i] + float(gain * bg[i]), -1.0f, 1.0f);
    }
    for (double threshold : {0.2, 0.4, 0.6, 0.8}) {
      const Row row = detect(mixed, truth, threshold);
      std::printf("%-12s %9.1f %3d/%-2zu %6d %6d %6d %9.0f %7.0f\n", condition.name.c_str(), threshold, row.found,
                  truth.size(), row.split, row.merged, row.false_starts, row.onset_ms, row.end_ms);
    }
  }
  return 0;
}
