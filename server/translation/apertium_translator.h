// Text translation on this machine with Apertium (Debian's apertium and its
// language pairs). Each Apertium mode runs as one long-lived pipeline of its
// programs in null-flush mode: a text followed by a NUL byte goes in, its
// translation followed by a NUL byte comes out. The pipeline is read from the
// mode's file and its programs are started directly, connected by pipes (no
// shell; the apertium wrapper script buffers its input and cannot serve a
// long-lived pipe). A pipeline that dies or hangs is ended and started again.
// English is translated into Spanish directly and into French and Italian
// through Spanish.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvira::server {

// What the translation endpoint needs of a translator.
class TextTranslator {
 public:
  virtual ~TextTranslator() = default;
  // Whether texts of `from` can be translated into `to` (two-letter codes).
  virtual bool supports(std::string_view from, std::string_view to) const = 0;
  // Throws std::runtime_error when the engine fails.
  virtual std::string translate(std::string_view text, std::string_view from,
                                std::string_view to) = 0;
};

// Apertium's own escaping of the characters its stream format reserves, and back.
std::string apertium_escape(std::string_view text);
std::string apertium_unescape(std::string_view text);

// The programs of a mode file's pipeline, each with its arguments, set for
// null-flush mode and without marks on unknown words. Throws
// std::invalid_argument for a text that is not such a pipeline.
std::vector<std::vector<std::string>> apertium_pipeline(std::string_view mode_text);

// One Apertium mode ("eng-spa") as a long-lived null-flush pipeline.
class ApertiumProcess {
 public:
  ApertiumProcess(std::filesystem::path mode_file, std::chrono::milliseconds timeout);
  ~ApertiumProcess();
  ApertiumProcess(const ApertiumProcess&) = delete;
  ApertiumProcess& operator=(const ApertiumProcess&) = delete;

  // Starts the process when none runs; a process that died is started again
  // and the text sent once more. Throws std::runtime_error.
  std::string translate(std::string_view text);
  // The process group of the running pipeline, 0 when none runs (for tests).
  int process_group() const;
  // How many pipelines were started so far.
  int starts() const;

 private:
  void start();
  void stop();
  std::optional<std::string> exchange(std::string_view text);

  const std::filesystem::path mode_file_;
  const std::string mode_;
  const std::chrono::milliseconds timeout_;
  mutable std::mutex mutex_;
  int group_ = 0;
  std::vector<int> pids_;
  int to_process_ = -1;    // its standard input
  int from_process_ = -1;  // its standard output
  int starts_ = 0;
  std::string pending_;  // bytes read past the last NUL
};

struct ApertiumOptions {
  std::filesystem::path modes_dir = "/usr/share/apertium/modes";
  std::chrono::milliseconds timeout{15'000};
};

class ApertiumTranslator final : public TextTranslator {
 public:
  explicit ApertiumTranslator(ApertiumOptions options = {});

  bool supports(std::string_view from, std::string_view to) const override;
  std::string translate(std::string_view text, std::string_view from, std::string_view to) override;
  // The target codes English texts can be translated into.
  std::vector<std::string> targets() const;
  // The process of a mode such as "eng-spa" (for tests).
  ApertiumProcess& process(const std::string& mode);

 private:
  std::map<std::string, std::vector<std::string>> routes_;  // "en>fr" -> modes in order
  std::map<std::string, std::unique_ptr<ApertiumProcess>> processes_;
};

}  // namespace tolvira::server
