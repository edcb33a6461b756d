/*
 * Pins the fixed tables, option strings and addresses of the program, and checks the functions
 * that convert language names and codes or locate resource files. The three conversions differ on
 * unknown input: simple codes pass it through, names from codes drop it, and complete codes throw
 * std::out_of_range. Code that swaps one for another therefore changes what happens to "original"
 * and to unsupported languages.
 */
#include "storage/local_config.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tolvira {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Names = std::vector<std::string>;

TEST(LocalConfig, LanguageTablesHoldTheSevenLanguagesInOrder) {
  // ElementsAre compares by position, so the order is fixed too; the second table is the first
  // with "original" in front.
  EXPECT_THAT(SUPPORTED_LANGUAGES, ElementsAre("English", "Chinese", "Japanese", "German", "French",
                                               "Spanish", "Italian"));
  EXPECT_THAT(LANGUAGES, ElementsAre("original", "English", "Chinese", "Japanese", "German",
                                     "French", "Spanish", "Italian"));
  EXPECT_EQ(LANG_ORIGINAL, "original");
  // Seven entries, with each of the seven names present, leave no room for an extra key.
  // "original" stands for untranslated text and has no code.
  for (const auto* map : {&LANG_CODE_MAP, &LANG_CODE_COMPLETE_MAP}) {
    EXPECT_EQ(map->size(), 7u);
    EXPECT_EQ(map->count(LANG_ORIGINAL), 0u);
    for (const auto& name : SUPPORTED_LANGUAGES) EXPECT_EQ(map->count(name), 1u) << name;
  }
  // The code tables agree with each other in both directions.
  ASSERT_EQ(CODE_LANG_MAP.size(), 7u);
  for (const auto& [code, name] : CODE_LANG_MAP) {
    // Looking each name up again must lead back to its code. The complete code has to start with
    // the same letters: "zh" needs "zh-", the first three characters of "zh-CN".
    EXPECT_EQ(LANG_CODE_MAP.at(name), code);
    EXPECT_EQ(LANG_CODE_COMPLETE_MAP.at(name).substr(0, 3), code + "-");
  }
  EXPECT_EQ(LANG_CODE_COMPLETE_MAP.at("Chinese"), "zh-CN");
  EXPECT_EQ(LANG_CODE_COMPLETE_MAP.at("English"), "en-US");
}

TEST(LocalConfig, OptionStringsAndLimits) {
  EXPECT_EQ(FONT_OPTION_SMALL, "Small");
  EXPECT_EQ(FONT_OPTION_MEDIUM, "Medium");
  EXPECT_EQ(FONT_OPTION_LARGE, "Large");
  EXPECT_EQ(FONT_OPTION_XLARGE, "Extra Large");
  EXPECT_EQ(UI_MODE_DARK, "Dark");
  EXPECT_EQ(UI_MODE_Light, "Light");
  EXPECT_EQ(TOKEN_UPDATE_DURATION, 480);
  EXPECT_EQ(VERSION, "1.0");
  EXPECT_EQ(APP_NAME, "Tolvira");
  EXPECT_EQ(WEB_SITE, URL_HOST);
  // Upper-case hexadecimal (GoogleTest's regular expressions on Windows have
  // no character classes).
  EXPECT_EQ(WIN_SIG_CODE.size(), 32U);
  // The ranges are written out because std::isxdigit would also accept lower-case digits.
  EXPECT_TRUE(std::all_of(WIN_SIG_CODE.begin(), WIN_SIG_CODE.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
  })) << WIN_SIG_CODE;
  EXPECT_THAT(URL_MSFT_TRANSLATION, ::testing::EndsWith("/translate"));
}

TEST(LocalConfig, EveryAccountAddressIsTheBaseAddressPlusItsPath) {
  struct Case {
    const std::string& url;
    const std::string& path;
    const char* expected_path;
  };
  const Case cases[] = {
      {URL_LOGIN_TOKEN, PATH_LOGIN_TOKEN, "/api/token/"},
      {URL_LOGIN_TOKEN_REFRESH, PATH_LOGIN_TOKEN_REFRESH, "/api/token/refresh/"},
      {URL_BILLING, PATH_BILLING, "/billing/billing_info/"},
      {URL_GET_TRANSCRIBE_TOKEN, PATH_GET_TRANSCRIBE_TOKEN, "/billing/get_transcribe_token/"},
      {URL_GET_TRANSLATION_TOKEN, PATH_GET_TRANSLATION_TOKEN, "/billing/get_translation_token/"},
      {URL_REPORT_SESSION, PATH_REPORT_SESSION, "/billing/report_session/"},
      {URL_WEBSOCKET_URL, PATH_WEBSOCKET_URL, "/message/"},
  };
  for (const auto& c : cases) {
    // The path is compared with the literal first, so an error shared by the path and the address
    // built from it cannot cancel out.
    EXPECT_EQ(c.path, c.expected_path);
    // Built from the build-time base address, so changing it moves all seven.
    EXPECT_EQ(c.url, std::string(build_config::kUrlHost) + c.expected_path);
  }
}

TEST(LocalConfig, SimpleCodesPassUnknownNamesThrough) {
  struct Case {
    Names input;
    Names expected;
  };
  const Case cases[] = {
      {{"original", "Chinese"}, {"original", "zh"}},
      {{"Korean"}, {"Korean"}},
      {{}, {}},
      {{"English", "Japanese", "German", "French", "Spanish", "Italian"},
       {"en", "ja", "de", "fr", "es", "it"}},
  };
  // The pass-through also carries "original" along, which has no entry in the code table.
  for (const auto& c : cases) EXPECT_EQ(get_lang_simple_code(c.input), c.expected);
}

TEST(LocalConfig, NamesFromCodesPutOriginalLastAndDropUnknownCodes) {
  struct Case {
    Names input;
    Names expected;
  };
  const Case cases[] = {
      {{"original", "zh", "en"}, {"Chinese", "English", "original"}},
      {{"xx", "en", "en"}, {"English", "English"}},
      {{}, {}},
      {{"original", "original"}, {"original"}},
      {{"de", "original", "fr"}, {"German", "French", "original"}},
      {{"en-US", "English"}, {}},
  };
  // Known codes keep their input order and their repeats, so "en" twice gives "English" twice.
  // "original" is moved to the end and appears once however often it was given. Full codes such as
  // "en-US" and names such as "English" are not simple codes and are dropped.
  for (const auto& c : cases) EXPECT_EQ(get_lang_from_code(c.input), c.expected);
}

TEST(LocalConfig, CompleteCodesFailOnAnyUnknownName) {
  EXPECT_THAT(get_lang_complete_codes({"Japanese", "English"}), ElementsAre("ja-JP", "en-US"));
  EXPECT_THAT(get_lang_complete_codes({}), IsEmpty());
  // Even "original" counts as unknown here, so a caller has to take it out first. One bad name
  // fails the whole call; no partial list comes back.
  EXPECT_THROW(get_lang_complete_codes({"original"}), std::out_of_range);
  EXPECT_THROW(get_lang_complete_codes({"English", "Korean"}), std::out_of_range);
}

TEST(LocalConfig, ResourcePathIsBesideTheExecutable) {
#ifdef _WIN32
  // Room for the longest extended-length Windows path with its terminator. The call returns the
  // length without the terminator, and resize trims the buffer to it.
  std::wstring name(32768, L'\0');
  name.resize(GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size())));
  const std::filesystem::path executable(name);
#else
  // On Linux this link points to the running program's file, whatever the working directory is.
  auto executable = std::filesystem::read_symlink("/proc/self/exe");
#endif
  auto path = resource_path("images/start-96.png");
  EXPECT_TRUE(path.is_absolute());
  EXPECT_EQ(path, executable.parent_path() / "images" / "start-96.png");
}

// The build-time resource setting: beside the program, relative to its folder
// wherever it is installed, or a fixed folder.
TEST(LocalConfig, ResourceDirSettingResolvesAgainstTheProgramFolder) {
  const std::filesystem::path program_dir = "/opt/tolvira/bin";
  const struct {
    std::string_view setting;
    std::filesystem::path expected;
  } cases[] = {
      {"", "/opt/tolvira/bin"},
      {"../share/tolvira", "/opt/tolvira/share/tolvira"},
      {"./res/", "/opt/tolvira/bin/res/"},
      {"/usr/share/tolvira", "/usr/share/tolvira"},
  };
  for (const auto& c : cases) {
    // Results are normalised: "../share/tolvira" cancels "bin", and "./res/" loses its dot but
    // keeps the final slash. An absolute setting replaces the program folder. The empty setting
    // must add nothing, since appending an empty path leaves a trailing slash and the comparison
    // counts that as a difference.
    EXPECT_EQ(resolve_resource_dir(program_dir, c.setting), c.expected) << c.setting;
  }
}

}  // namespace
}  // namespace tolvira
