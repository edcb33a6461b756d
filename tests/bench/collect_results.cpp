// Gathers the figures of a benchmark run: reads the JSON reports that Google
// Benchmark programs wrote (--benchmark_out), takes every user counter named
// after a key of the table below, writes them as one flat JSON object of numbers
// and prints the figures next to their goals.
//
//   bench_collect_results <bench-results.json> <report.json>...
//
// A new figure is one more line in kFigures and a counter of that name in its
// benchmark. A key reported by no benchmark is left out (its feature is not
// built yet). Exit status 0 whether goals are met or not: the table says so.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

namespace {

struct Figure {
  std::string_view key;
  double goal;
  std::string_view what;
};

// Every goal is an upper bound; a figure reported without a goal has kNoGoal.
constexpr double kNoGoal = -1.0;
constexpr Figure kFigures[] = {
    {"caption_latency_p50_ms", 5.0, "result frame read -> caption text changed, p50"},
    {"caption_latency_p99_ms", 5.0, "result frame read -> caption text changed, p99"},
    {"translation_overhead_p99_ms", 5.0, "the same with two languages, less the translator's time"},
    {"capture_to_socket_p99_ms", 26.3, "captured block -> its bytes at the speech socket"},
    {"recorder_pass_ratio", 3.0, "mix + convert of a block / plain copy of its bytes"},
    {"startup_ratio", 1.2, "window viewable: program / bare Qt window (medians)"},
    {"rss_over_bare_mb", 10.0, "resident memory once shown, less the bare window's"},
    {"idle_cpu_percent", 0.1, "CPU over one minute shown, not listening"},
    {"fanout_p99_ms_200", 50.0, "one host -> 200 followers through the messaging service"},
    {"asr_rtf", 0.3, "local recogniser: decode time / audio time"},
    {"translate_p99_ms", 100.0, "local translator, one sentence"},
    {"caption_delay_partial_p50_ms", 350.0,
     "word spoken -> shown for good, p50 (speech via Pulse)"},
    {"caption_delay_partial_p95_ms", 700.0, "word spoken -> shown for good, p95"},
    {"caption_delay_final_p50_ms", 800.0, "phrase's last word spoken -> its final line, p50"},
    {"translated_final_delay_p95_ms", 150.0, "final result read -> original + Spanish shown, p95"},
    {"start_to_listening_p50_ms", 300.0, "start pressed -> first audio at the speech service"},
    {"local_asr_wer_percent", kNoGoal, "local recogniser: wrong words / words of the five clips"},
};

// Members of a benchmark's report that are not its own counters.
const std::set<std::string, std::less<>> kStandard = {
    "family_index",     "per_family_instance_index",
    "repetitions",      "repetition_index",
    "threads",          "iterations",
    "real_time",        "cpu_time",
    "bytes_per_second", "items_per_second"};

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::cerr << "usage: bench_collect_results <bench-results.json> <report.json>...\n";
    return 2;
  }
  std::map<std::string, double, std::less<>> found;
  for (int i = 2; i < argc; ++i) {
    std::ifstream file(argv[i]);
    if (!file) {
      std::cerr << "bench_collect_results: cannot read " << argv[i] << '\n';
      continue;
    }
    const auto report = nlohmann::json::parse(file, nullptr, false);
    if (report.is_discarded() || !report.contains("benchmarks")) {
      std::cerr << "bench_collect_results: " << argv[i] << " is not a benchmark report\n";
      continue;
    }
    for (const auto& run : report["benchmarks"]) {
      if (run.value("run_type", "iteration") != "iteration") continue;
      // One line per benchmark: its time and every counter it reported.
      std::printf("%-44s %12.4g %-3s", run.value("name", "?").c_str(), run.value("real_time", 0.0),
                  run.value("time_unit", "").c_str());
      for (const auto& [name, value] : run.items()) {
        if (value.is_number() && kStandard.find(name) == kStandard.end()) {
          std::printf(" %s=%.4g", name.c_str(), value.get<double>());
        }
      }
      std::printf("\n");
      for (const auto& figure : kFigures) {
        const auto member = run.find(std::string(figure.key));
        if (member != run.end() && member->is_number()) {
          found[std::string(figure.key)] = member->get<double>();
        }
      }
    }
  }

  nlohmann::ordered_json results = nlohmann::ordered_json::object();
  std::printf("\n%-30s %12s %8s  %s\n", "key", "figure", "goal", "");
  for (const auto& figure : kFigures) {
    const auto value = found.find(figure.key);
    if (value == found.end()) {
      std::printf("%-30s %12s %8.4g  not measured (%.*s)\n", std::string(figure.key).c_str(), "-",
                  figure.goal, static_cast<int>(figure.what.size()), figure.what.data());
      continue;
    }
    results[std::string(figure.key)] = value->second;
    if (figure.goal == kNoGoal) {
      std::printf("%-30s %12.4f %8s  %s (%.*s)\n", std::string(figure.key).c_str(), value->second,
                  "-", "      ", static_cast<int>(figure.what.size()), figure.what.data());
      continue;
    }
    std::printf("%-30s %12.4f %8.4g  %s (%.*s)\n", std::string(figure.key).c_str(), value->second,
                figure.goal, value->second <= figure.goal ? "met   " : "MISSED",
                static_cast<int>(figure.what.size()), figure.what.data());
  }
  std::ofstream out(argv[1]);
  out << results.dump(2) << '\n';
  if (!out) {
    std::cerr << "bench_collect_results: cannot write " << argv[1] << '\n';
    return 1;
  }
  return 0;
}
