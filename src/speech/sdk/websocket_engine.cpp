#include <stdexcept>

#include "speech/sdk/speech_sdk.h"

namespace tolvira::speechsdk {

SpeechRecognizer::SpeechRecognizer(const SpeechConfig& /*config*/, const AudioConfig& /*audio*/) {
  throw std::runtime_error("the speech service transport is not available in this build yet");
}

SpeechRecognizer::SpeechRecognizer(const SpeechConfig& /*config*/, const AudioConfig& /*audio*/,
                                   const AutoDetectSourceLanguageConfig& /*languages*/) {
  throw std::runtime_error("the speech service transport is not available in this build yet");
}

}  // namespace tolvira::speechsdk
