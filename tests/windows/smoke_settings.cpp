// The settings the Windows smoke test listens with, written into the settings
// store of the current folder as the settings window would: the microphone
// alone (Wine's default capture endpoint, which the test points at the null
// sink's monitor) and the original text with its Spanish translation.
#include <exception>
#include <filesystem>
#include <iostream>

#include "storage/data_protection.h"
#include "storage/kv_store.h"
#include "storage/local_storage.h"

int main() {
  try {
    tolvira::KvStore kv_store(std::filesystem::current_path());
    tolvira::DataProtection protection(tolvira::DataProtection::default_key_file());
    tolvira::LocalStorage storage(kv_store, protection);
    storage.save_audio_source(1, 0);
    storage.save_display_languages({"original", "Spanish"});
    const auto [mic, speaker] = storage.get_audio_source();
    if (mic != 1 || speaker != 0 || storage.get_display_languages().size() != 2) {
      std::cerr << "smoke_settings: the store did not keep the settings\n";
      return 1;
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "smoke_settings: " << error.what() << '\n';
    return 1;
  }
}
