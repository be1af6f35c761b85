#pragma once
// The languages the recognizer transcribes (the parakeet TDT 0.6B v3 model's
// 25 European languages), as ISO-639-1 codes in alphabetical order. It
// detects the language by itself; a request may only name one of these.

#include <algorithm>
#include <array>
#include <string_view>

namespace orvella::transcriber {

inline constexpr std::array<std::string_view, 25> TRANSCRIBED_LANGUAGES = {
    "bg", "cs", "da", "de", "el", "en", "es", "et", "fi", "fr", "hr", "hu", "it",
    "lt", "lv", "mt", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "uk"};

inline bool transcribes_language(std::string_view code) {
  return std::find(TRANSCRIBED_LANGUAGES.begin(), TRANSCRIBED_LANGUAGES.end(), code) != TRANSCRIBED_LANGUAGES.end();
}

}  // namespace orvella::transcriber
