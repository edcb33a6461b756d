// English speech recognition on this machine with PocketSphinx (Debian's
// pocketsphinx-en-us model). A decoder is heavy to load (its language model is
// tens of megabytes), so decoders are kept in a pool: a turn borrows one and
// gives it back when it ends.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/speech/recognition_engine.h"

namespace tolvira::server {

struct PocketSphinxOptions {
  // Holds the acoustic model folder "en-us", "en-us.lm.bin" and "cmudict-en-us.dict".
  std::filesystem::path model_dir = "/usr/share/pocketsphinx/model/en-us";
};

class PocketSphinxEngine final : public RecognitionEngine {
 public:
  // Loads one decoder at once, so a missing or broken model fails here with a
  // message naming the folder.
  explicit PocketSphinxEngine(PocketSphinxOptions options = {});
  ~PocketSphinxEngine() override;
  PocketSphinxEngine(const PocketSphinxEngine&) = delete;
  PocketSphinxEngine& operator=(const PocketSphinxEngine&) = delete;

  std::vector<std::string> languages() const override { return {"en-US"}; }
  std::unique_ptr<RecognitionStream> start_turn() override;

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace tolvira::server
