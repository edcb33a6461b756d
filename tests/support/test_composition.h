// The program's composition over a test's own working folder: the store and
// the protection key live under `dir` (<dir>/runtime/datakv.db and
// <dir>/key/tolvira-key, as TestStore keeps them) and no log file is opened,
// so tests capture log lines themselves. Callers set the remaining seams.
#pragma once

#include <filesystem>
#include <memory>
#include <utility>

#include "composition/composition.h"

namespace tolvira::testing {

inline CompositionOptions composition_options(const std::filesystem::path& dir) {
  CompositionOptions options;
  options.working_dir = dir;
  options.key_file = dir / "key" / "tolvira-key";
  options.open_log = false;
  return options;
}

// The same with the session scripted: the given capture, recognisers, clock
// and session services, transcripts under <dir>/transcripts, and no job
// runner (the test runs the session's periodic jobs itself).
inline CompositionOptions scripted_session_options(const std::filesystem::path& dir,
                                                   std::unique_ptr<audio::AudioCapture> capture,
                                                   speechsdk::RecognizerFactory recognizers,
                                                   const Clock& clock, SessionServices& services) {
  CompositionOptions options = composition_options(dir);
  options.capture = std::move(capture);
  options.recognizer_factory = std::move(recognizers);
  options.translator = TranslatorOptions{dir / "transcripts", ""};
  options.clock = &clock;
  options.session_services = &services;
  options.run_jobs = false;
  return options;
}

}  // namespace tolvira::testing
