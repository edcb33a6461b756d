// Every getter of the settings store over any bytes another program (or a
// damaged disk) can leave in a row. The first line names the key (an unknown
// name picks one by its bytes) and, after a space, "text" to store the row
// with SQLite's TEXT type; the rest is the raw value column. Each getter must
// answer with a value or its default (logging one ERROR line): no exception
// but a store failure, which a damaged row is not.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/fuzz_store.h"
#include "storage/kv_store.h"
#include "storage/local_storage.h"

namespace {

constexpr std::array<std::string_view, 12> kKeys = {
    "ac",      "re",        "username",      "temp_username", "channel_id",   "channel_code",
    "ui_mode", "font_size", "display_langs", "source_langs",  "audio_source", "bill_detail"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [first, value] =
      tolvira::fuzzing::split_first_line(tolvira::fuzzing::as_text(data, size));
  const std::size_t space = first.find(' ');
  const std::string_view key_name = first.substr(0, space);
  const bool as_text = space != std::string_view::npos && first.substr(space + 1) == "text";
  std::string_view key = kKeys[tolvira::fuzzing::pick(key_name, kKeys.size())];
  for (const std::string_view candidate : kKeys) {
    if (candidate == key_name) key = candidate;
  }

  auto& store = tolvira::fuzzing::empty_store();
  // The other half of the token pair, so that a damaged token is read too.
  store.storage().save_token("access-token", "refresh-token");
  store.put_raw(key, value, as_text);

  tolvira::LocalStorage& storage = store.storage();
  storage.get_token();
  storage.get_username();
  storage.get_temp_username();
  storage.get_channel_id();
  storage.get_channel_code();
  storage.get_ui_mode();
  storage.get_font_size();
  storage.get_display_languages();
  storage.get_source_languages();
  storage.get_audio_source();
  storage.get_bill_info();
  return 0;
}
