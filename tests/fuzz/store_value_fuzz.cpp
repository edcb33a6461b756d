// The decoders behind every stored value, over any stored bytes: the value
// encoding (base64url of a zlib stream), the UTF-8 check, and the token
// protection. unobscure and check_utf8 may refuse only with DecodeError;
// check_utf8 agrees with ICU on what is well-formed; obscure reads back; the
// protection hands back what it protected, refuses what it did not (any
// altered byte included) and never throws for foreign bytes.
#include <unicode/utf8.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_input.h"
#include "storage/data_protection.h"
#include "storage/kv_store.h"
#include "support/temp_dir.h"

namespace {

using tolvira::fuzzing::check;

bool well_formed_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t at = 0;
  while (at < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    if (c < 0) return false;
  }
  return true;
}

// One key for the whole run, in a temporary folder removed at exit.
struct Protection {
  tolvira::testing::TempDir dir;
  tolvira::DataProtection protection{dir.path() / "key" / "tolvira-key"};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = tolvira::fuzzing::as_text(data, size);

  try {
    tolvira::unobscure(bytes);
  } catch (const tolvira::DecodeError&) {
  }

  bool accepted = true;
  try {
    tolvira::check_utf8(bytes);
  } catch (const tolvira::DecodeError&) {
    accepted = false;
  }
  check(accepted == well_formed_utf8(bytes), "check_utf8 disagrees with ICU");

  check(tolvira::unobscure(tolvira::obscure(bytes)) == bytes, "obscure does not read back");

  static Protection keeper;
  tolvira::DataProtection& protection = keeper.protection;
  protection.unprotect(bytes);
  std::string sealed = protection.protect(bytes);
  const std::optional<std::string> opened = protection.unprotect(sealed);
  check(opened && *opened == bytes, "protected bytes do not read back");
  if (!sealed.empty()) {
    sealed[size % sealed.size()] ^= 0x01;
    check(!protection.unprotect(sealed), "altered protected bytes were accepted");
  }
  return 0;
}
