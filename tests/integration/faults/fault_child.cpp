// A small program over the core libraries that the fault tests run as a child
// process, so a fault that only a whole process can meet (a file-size limit,
// a signal) hits it and not the test runner. Every log line goes to standard
// output as "<level> <message>", every step's outcome as "step <name>: <outcome>".
//
//   fault_child transcripts <folder> <lines>
//       hands <lines> lines to a transcript writer and waits until they are written;
//   fault_child store <working folder> <bytes>
//       stores a billing object of about <bytes>, then a new e-mail, and reads both back.
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/translator_logger.h"
#include "speech/transcripts.h"
#include "storage/data_protection.h"
#include "storage/kv_store.h"
#include "storage/local_storage.h"

namespace {

using tolvira::get_logger;

// Runs one step as a guarded caller of the program would: a failure becomes
// an ERROR line with its description, and the step's outcome is printed.
template <typename Step>
void run_step(const char* name, Step&& step) {
  try {
    const std::string outcome = step();
    std::printf("step %s: %s\n", name, outcome.c_str());
  } catch (const std::exception& error) {
    get_logger()->error("{}", error.what());
    std::printf("step %s: failed\n", name);
  }
  std::fflush(stdout);
}

int write_transcripts(const std::filesystem::path& folder, int lines) {
  const tolvira::SystemClock clock;
  tolvira::TranscriptWriter writer(clock, folder);
  for (int i = 0; i < lines; ++i) {
    char text[64];
    std::snprintf(text, sizeof text, "line %04d of the transcript, heard and written", i);
    writer.write_transcripts_async("transcripts-2024-05-01-093015", "original", text);
  }
  writer.wait_idle();
  std::printf("step transcripts: handed over %d\n", lines);
  return 0;
}

int write_store(const std::filesystem::path& working_dir, std::size_t bytes) {
  tolvira::KvStore store(working_dir);
  tolvira::DataProtection protection(working_dir / "key" / "tolvira-key");
  tolvira::LocalStorage storage(store, protection);
  // Text that zlib cannot shrink much, so the stored value is about `bytes`.
  std::string noise;
  noise.reserve(bytes);
  std::uint32_t state = 12345;
  while (noise.size() < bytes) {
    state = state * 1664525U + 1013904223U;
    noise.push_back(static_cast<char>('a' + (state >> 24) % 26));
  }
  run_step("save_bill_info", [&] {
    storage.save_bill_info(R"({"subscription": ")" + noise + R"("})");
    return std::string("stored");
  });
  run_step("save_username", [&] {
    storage.save_username("after@example.com");
    return std::string("stored");
  });
  run_step("get_username", [&] { return storage.get_username(); });
  run_step("get_bill_info", [&] {
    const auto bill = storage.get_bill_info();
    return bill ? std::to_string(bill->dump().size()) + " bytes" : std::string("none");
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    auto output = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    output->set_pattern("%l %v");
    tolvira::attach_log_sink(output);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "transcripts" && argc == 4) return write_transcripts(argv[2], std::stoi(argv[3]));
    if (mode == "store" && argc == 4) return write_store(argv[2], std::stoul(argv[3]));
    std::fprintf(stderr, "usage: fault_child transcripts|store <folder> <count>\n");
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "fault_child: %s\n", error.what());
    return 1;
  }
}
