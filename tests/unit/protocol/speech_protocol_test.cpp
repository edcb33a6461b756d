/*
 * Messages are built by the protocol's writers and handed to the matching reader in the same test,
 * so a change to one side that the other does not follow shows up. Stable header text is compared
 * with literals, while the varying timestamp is stepped around. JSON bodies are parsed again and
 * checked by member, and recognition results are read from sample replies with a base offset
 * added. Bad input is refused in two ways: the message readers return an empty optional, the
 * result readers throw the JSON library's exception.
 */
#include "protocol/speech_protocol.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tolvira::speechsdk::protocol {
namespace {

TEST(SpeechProtocol, TextFramesCarryHeadersABlankLineAndTheBody) {
  auto frame = text_message("speech.context", "ABC", R"({"a":1})");
  // Searching backwards from position 0 can match at the very start alone, so this is a
  // starts-with check. It stops after the timestamp's name because the value differs from run to
  // run.
  EXPECT_EQ(frame.rfind("Path: speech.context\r\nX-RequestId: ABC\r\nX-Timestamp: ", 0), 0U);
  EXPECT_NE(frame.find("Content-Type: application/json\r\n\r\n{\"a\":1}"), std::string::npos);
  auto parsed = parse_text_message(frame);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->path(), "speech.context");
  EXPECT_EQ(parsed->request_id(), "ABC");
  EXPECT_EQ(parsed->body, R"({"a":1})");
  // Header names are read without regard to case; values are trimmed.
  auto service = parse_text_message("path:turn.end\r\nX-REQUESTID:  R1 \r\n\r\n");
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ(service->path(), "turn.end");
  EXPECT_EQ(service->request_id(), "R1");
  EXPECT_EQ(service->body, "");

  // In order: an empty text, a header with no blank line after it, a header line without a colon,
  // and a well-formed message that lacks the required Path.
  for (const char* bad : {"", "Path: x", "no colon here\r\n\r\n{}", "X-RequestId: 1\r\n\r\n{}"}) {
    EXPECT_FALSE(parse_text_message(bad).has_value()) << bad;
  }
}

TEST(SpeechProtocol, BinaryFramesStartWithTheBigEndianHeaderLength) {
  // The explicit length keeps the zero byte in the payload; without it the string would end after
  // the first byte.
  std::string payload("\x01\x00\xff", 3);
  auto frame = audio_message("RID", payload, true);
  // The casts matter where char is signed: a length byte of 0x80 or more would turn negative and
  // spoil the combined value.
  auto length = (static_cast<unsigned char>(frame[0]) << 8U) | static_cast<unsigned char>(frame[1]);
  std::string headers = frame.substr(2, length);
  EXPECT_EQ(headers.rfind("Path: audio\r\nX-RequestId: RID\r\nX-Timestamp: ", 0), 0U);
  // The 27 characters are this last header line with its line break. No blank line follows, since
  // the length prefix already marks where the audio begins.
  EXPECT_EQ(headers.substr(headers.size() - 27), "Content-Type: audio/x-wav\r\n");
  EXPECT_EQ(frame.substr(2 + length), payload);
  auto parsed = parse_binary_message(frame);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->path(), "audio");
  EXPECT_EQ(parsed->body, payload);

  // With the flag false the content type is left out, and asking for a missing header gives an
  // empty text.
  auto later = parse_binary_message(audio_message("RID", "", false));
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->header("content-type"), "");
  EXPECT_TRUE(later->body.empty());
  // The prefix 0x0050 promises 80 header bytes but five follow. The next input is shorter than the
  // prefix itself.
  EXPECT_FALSE(parse_binary_message(std::string("\x00\x50", 2) + "short").has_value());
  EXPECT_FALSE(parse_binary_message("x").has_value());
}

TEST(SpeechProtocol, WavHeaderDescribes16kMonoPcmWithOpenSizes) {
  auto header = wav_header();
  ASSERT_EQ(header.size(), 44U);
  const unsigned char expected[44] = {'R', 'I', 'F',  'F',  0,   0,   0,    0,    'W', 'A', 'V',
                                      'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,   1,   0,
                                      1,   0,   0x80, 0x3E, 0,   0,   0x00, 0x7D, 0,   0,   2,
                                      0,   16,  0,    'd',  'a', 't', 'a',  0,    0,   0,   0};
  for (std::size_t i = 0; i < 44; ++i) {
    // Both sides are compared as unsigned, because 0x80 read through a signed char would be
    // negative and never equal 128.
    EXPECT_EQ(static_cast<unsigned char>(header[i]), expected[i]) << "byte " << i;
  }
}

TEST(SpeechProtocol, ContextAndResultBodies) {
  auto single = nlohmann::json::parse(speech_context_body("de-DE", std::nullopt));
  EXPECT_EQ(single["phraseDetection"]["language"], "de-DE");
  EXPECT_FALSE(single.contains("languageId"));
  auto lid = nlohmann::json::parse(
      speech_context_body("en-US", std::vector<std::string>{"en-US", "zh-CN"}));
  EXPECT_EQ(lid["languageId"]["languages"], (std::vector<std::string>{"en-US", "zh-CN"}));
  EXPECT_EQ(lid["languageId"]["mode"], "DetectContinuous");
  EXPECT_EQ(lid["languageId"]["onSuccess"]["action"], "Recognize");
  EXPECT_EQ(lid["phraseOutput"]["phraseResults"]["resultType"], "Always");
  auto config = nlohmann::json::parse(speech_config_body());
  EXPECT_EQ(config["context"]["audio"]["source"]["samplerate"], 16000);

  // The second argument is a base added to the offset in the body: 1000 + 100 = 1100.
  auto hypothesis = hypothesis_result(
      R"({"Text":"hel","Offset":100,"Duration":50,"PrimaryLanguage":{"Language":"en-US"}})", 1000);
  EXPECT_EQ(hypothesis.reason, ResultReason::RecognizingSpeech);
  EXPECT_EQ(hypothesis.text, "hel");
  EXPECT_EQ(hypothesis.language, "en-US");
  EXPECT_EQ(hypothesis.offset_ticks, 1100U);

  std::string status;
  auto phrase = phrase_result(
      R"({"RecognitionStatus":"Success","DisplayText":"Hello.","Offset":0,"Duration":9})", 5,
      status);
  EXPECT_EQ(status, "Success");
  EXPECT_EQ(phrase.reason, ResultReason::RecognizedSpeech);
  EXPECT_EQ(phrase.text, "Hello.");
  EXPECT_EQ(phrase.offset_ticks, 5U);
  // A reply without DisplayText is no error here; the text is left empty.
  auto nomatch = phrase_result(R"({"RecognitionStatus":"NoMatch","Offset":0})", 0, status);
  EXPECT_EQ(status, "NoMatch");
  EXPECT_EQ(nomatch.reason, ResultReason::NoMatch);
  EXPECT_TRUE(nomatch.text.empty());
  EXPECT_THROW(phrase_result("not json", 0, status), nlohmann::json::exception);
  // A body nested past the reader's limit is refused before it is built.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The brackets balance, so this is well-formed JSON that a syntax check alone would accept; the
  // enclosing object makes it 201 levels deep.
  const std::string deep_phrase = R"({"RecognitionStatus":"Success","X":)" + deep + "}";
  EXPECT_THROW(phrase_result(deep_phrase, 0, status), nlohmann::json::exception);
  EXPECT_THROW(hypothesis_result(R"({"Text":"a","X":)" + deep + "}", 0), nlohmann::json::exception);
}

}  // namespace
}  // namespace tolvira::speechsdk::protocol
