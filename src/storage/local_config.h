// Values fixed when the program is built: product name and version, service
// addresses, the supported languages with their codes, option strings and
// limits; and the conversions between language names and codes.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.h"

namespace tolvira {

inline const std::string VERSION = "1.0";
inline const std::string APP_NAME = "Tolvira";

// The account service and the web site share one base address.
inline const std::string WEB_SITE = build_config::kUrlHost;
inline const std::string URL_HOST = build_config::kUrlHost;
inline const std::string URL_MSFT_TRANSLATION = build_config::kTranslatorUrl;
// Scheme, host and port of the speech service; "{region}" stands for the
// region handed out with the speech token.
inline const std::string SPEECH_ENDPOINT = build_config::kSpeechEndpoint;

// Paths of the account service, appended to a base address. Clients that are
// given another base address (tests, the local service stack) build their
// addresses from these.
inline const std::string PATH_LOGIN_TOKEN = "/api/token/";
inline const std::string PATH_LOGIN_TOKEN_REFRESH = "/api/token/refresh/";
inline const std::string PATH_BILLING = "/billing/billing_info/";
inline const std::string PATH_GET_TRANSCRIBE_TOKEN = "/billing/get_transcribe_token/";
inline const std::string PATH_GET_TRANSLATION_TOKEN = "/billing/get_translation_token/";
inline const std::string PATH_REPORT_SESSION = "/billing/report_session/";
// Channel calls append "start/", "stop/" or "join/".
inline const std::string PATH_WEBSOCKET_URL = "/message/";

inline const std::string URL_LOGIN_TOKEN = URL_HOST + PATH_LOGIN_TOKEN;
inline const std::string URL_LOGIN_TOKEN_REFRESH = URL_HOST + PATH_LOGIN_TOKEN_REFRESH;
inline const std::string URL_BILLING = URL_HOST + PATH_BILLING;
inline const std::string URL_GET_TRANSCRIBE_TOKEN = URL_HOST + PATH_GET_TRANSCRIBE_TOKEN;
inline const std::string URL_GET_TRANSLATION_TOKEN = URL_HOST + PATH_GET_TRANSLATION_TOKEN;
inline const std::string URL_REPORT_SESSION = URL_HOST + PATH_REPORT_SESSION;
inline const std::string URL_WEBSOCKET_URL = URL_HOST + PATH_WEBSOCKET_URL;

// The seven supported languages, always in this order; they are offered as
// source languages.
inline const std::vector<std::string> SUPPORTED_LANGUAGES = {
    "English", "Chinese", "Japanese", "German", "French", "Spanish", "Italian"};

// The text as spoken, without translation: a key of every result map and a
// choice among the display languages.
inline const std::string LANG_ORIGINAL = "original";

// The display-language choices: "original" followed by the seven names.
inline const std::vector<std::string> LANGUAGES = {"original", "English", "Chinese", "Japanese",
                                                   "German",   "French",  "Spanish", "Italian"};

// Name to two-letter code (result-map keys, translation targets).
inline const std::map<std::string, std::string> LANG_CODE_MAP = {
    {"English", "en"}, {"Chinese", "zh"}, {"Japanese", "ja"}, {"German", "de"},
    {"French", "fr"},  {"Spanish", "es"}, {"Italian", "it"}};

// Name to complete code (recognition locales).
inline const std::map<std::string, std::string> LANG_CODE_COMPLETE_MAP = {
    {"English", "en-US"}, {"Chinese", "zh-CN"}, {"Japanese", "ja-JP"}, {"German", "de-DE"},
    {"French", "fr-FR"},  {"Spanish", "es-ES"}, {"Italian", "it-IT"}};

// Two-letter code to name.
inline const std::map<std::string, std::string> CODE_LANG_MAP = {
    {"en", "English"}, {"zh", "Chinese"}, {"ja", "Japanese"}, {"de", "German"},
    {"fr", "French"},  {"es", "Spanish"}, {"it", "Italian"}};

// Font-size and appearance options: shown in the settings window and kept in
// the settings store as they are.
inline const std::string FONT_OPTION_SMALL = "Small";
inline const std::string FONT_OPTION_MEDIUM = "Medium";
inline const std::string FONT_OPTION_LARGE = "Large";
inline const std::string FONT_OPTION_XLARGE = "Extra Large";
inline const std::string UI_MODE_DARK = "Dark";
inline const std::string UI_MODE_Light = "Light";

// A fetched speech or translation token is reused for this many seconds.
inline constexpr int TOKEN_UPDATE_DURATION = 480;

// 32 upper-case hexadecimal digits shared with the account service; mixed into
// the signature of a join request.
inline const std::string WIN_SIG_CODE = build_config::kWinSigCode;

// The complete codes of `langs`, in order. Throws std::out_of_range for a name
// that is not one of the seven languages.
std::vector<std::string> get_lang_complete_codes(const std::vector<std::string>& langs);

// The two-letter codes of `langs`, in order; any other text (such as
// "original") passes through unchanged.
std::vector<std::string> get_lang_simple_code(const std::vector<std::string>& langs);

// The names of the known two-letter codes among `codes`, in input order with
// duplicates kept; unknown codes are dropped; "original" is appended once at
// the end when it occurs anywhere in `codes`.
std::vector<std::string> get_lang_from_code(const std::vector<std::string>& codes);

// Absolute path of a file shipped with the program: the resource directory
// joined with `relative_path`.
std::filesystem::path resource_path(std::string_view relative_path);

// The resource directory: the build-time setting TOLVIRA_RESOURCE_DIR resolved
// against the folder of the running executable (see resolve_resource_dir).
std::filesystem::path resource_dir();

// `setting` resolved against `program_dir`: empty gives `program_dir` itself (a
// build run from its own tree), a relative path is taken from `program_dir`
// (an installed program finds ../share/tolvira wherever the prefix is), and an
// absolute path stands alone.
std::filesystem::path resolve_resource_dir(const std::filesystem::path& program_dir,
                                           std::string_view setting);

}  // namespace tolvira
