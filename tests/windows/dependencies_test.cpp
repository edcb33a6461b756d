// The Windows dependency cache as the program uses it, under Wine: threads of
// the posix-model compilers, SQLite on a non-ASCII path, OpenSSL, zlib, the
// speexdsp resampler, spdlog and fmt in header-only mode, and curl with Schannel
// fetching from a Boost.Asio server on 127.0.0.1.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <speex/speex_resampler.h>
#include <sqlite3.h>
#include <zlib.h>

#include <array>
#include <boost/asio.hpp>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A fresh folder under the test's working directory, removed at the end.
class ScratchDir {
 public:
  // Deletes what an interrupted earlier run left behind, so each test starts empty. Both calls are
  // the throwing overloads, so a folder that can't be prepared stops the test here. The UTF-8 name
  // goes through fs::path and not through the narrow code page.
  explicit ScratchDir(const std::u8string& name) : path_(fs::current_path() / fs::path(name)) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  // The error_code overload is needed because an exception leaving a destructor would end the
  // process. Windows refuses to delete open files, so declare this object before the handles that
  // use the folder; they are then closed first.
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Copies the UTF-8 bytes unchanged from char8_t to char, as SQLite takes its file name as UTF-8.
// path.string() would go through the narrow code page on Windows and could lose characters.
std::string utf8(const fs::path& path) {
  const auto text = path.u8string();
  return {text.begin(), text.end()};
}

// The inner scope ends the jthread, whose destructor requests the stop and then joins. The promise
// is therefore already set when get() runs. Zero spins is a valid result: the stop can arrive
// before the first check of the loop.
TEST(WindowsDependencies, JthreadStopsAndJoins) {
  std::promise<int> stopped;
  {
    std::jthread worker([&stopped](std::stop_token stop) {
      int spins = 0;
      while (!stop.stop_requested()) {
        ++spins;
        std::this_thread::yield();
      }
      stopped.set_value(spins);
    });
  }
  EXPECT_GE(stopped.get_future().get(), 0);
}

TEST(WindowsDependencies, SqliteKeepsRowsInAFileOnANonAsciiPath) {
  const ScratchDir dir(u8"Übersetzung-字幕");
  const std::string file = utf8(dir.path() / u8"Einstellungen-设置.db");
  // Round 0 creates the table and closes the database through the unique_ptr at continue. Round 1
  // opens the file anew, so the row it reads must have come from disk.
  for (int round = 0; round < 2; ++round) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        SQLITE_OK);
    const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    if (round == 0) {
      ASSERT_EQ(sqlite3_exec(db.get(),
                             "CREATE TABLE kv(k TEXT, v TEXT);"
                             "INSERT INTO kv VALUES('lang', 'español');",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
      continue;
    }
    sqlite3_stmt* raw_stmt = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db.get(), "SELECT v FROM kv WHERE k = 'lang'", -1, &raw_stmt, nullptr),
        SQLITE_OK);
    // Declared after db, so it is finalized first; sqlite3_close refuses with SQLITE_BUSY while a
    // statement is still alive.
    const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw_stmt,
                                                                          &sqlite3_finalize);
    ASSERT_EQ(sqlite3_step(stmt.get()), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0)), "español");
  }
  // Looks the file up through the wide-character path, which shows that SQLite read the name as
  // UTF-8 and did not create a garbled one.
  EXPECT_TRUE(fs::exists(dir.path() / u8"Einstellungen-设置.db"));
}

// Runs one whole message in either direction. The tag is written when encrypting and read when
// decrypting. A tag that doesn't match gives an empty vector, which is also the result for empty
// input.
std::vector<unsigned char> aes_gcm(bool encrypt, const std::array<unsigned char, 32>& key,
                                   const std::array<unsigned char, 12>& iv,
                                   const std::vector<unsigned char>& input,
                                   std::array<unsigned char, 16>& tag) {
  const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                            &EVP_CIPHER_CTX_free);
  // GCM adds no padding, so output is as long as input: 5 bytes of plaintext give 5 sealed bytes,
  // with the tag kept apart.
  std::vector<unsigned char> output(input.size());
  int length = 0;
  int final_length = 0;
  EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  EVP_CipherUpdate(ctx.get(), output.data(), &length, input.data(), static_cast<int>(input.size()));
  // The expected tag must be set before the final call, which does the comparison. When
  // encrypting, the tag can be fetched only after that call has computed it.
  if (!encrypt) EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  if (EVP_CipherFinal_ex(ctx.get(), output.data() + length, &final_length) != 1) return {};
  if (encrypt) EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  return output;
}

TEST(WindowsDependencies, OpenSslSealsAndOpensWithAesGcm) {
  std::array<unsigned char, 32> key{};
  std::array<unsigned char, 12> iv{};
  ASSERT_EQ(RAND_bytes(key.data(), key.size()), 1);
  ASSERT_EQ(RAND_bytes(iv.data(), iv.size()), 1);
  const std::vector<unsigned char> plain{'t', 'o', 'k', 'e', 'n'};
  std::array<unsigned char, 16> tag{};
  const auto sealed = aes_gcm(true, key, iv, plain, tag);
  ASSERT_EQ(sealed.size(), plain.size());
  EXPECT_NE(sealed, plain);
  EXPECT_EQ(aes_gcm(false, key, iv, sealed, tag), plain);
  tag[0] ^= 1;  // a changed tag must not open
  EXPECT_TRUE(aes_gcm(false, key, iv, sealed, tag).empty());
}

TEST(WindowsDependencies, ZlibRoundTrip) {
  const std::string text(10'000, 'a');
  // compressBound gives the worst-case size. compress takes packed_size as the buffer's capacity
  // and overwrites it with the bytes really used, so the later checks see the compressed length.
  uLongf packed_size = compressBound(text.size());
  std::vector<Bytef> packed(packed_size);
  ASSERT_EQ(compress(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(text.data()),
                     text.size()),
            Z_OK);
  EXPECT_LT(packed_size, text.size() / 10);
  std::string unpacked(text.size(), '\0');
  uLongf unpacked_size = unpacked.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(unpacked.data()), &unpacked_size, packed.data(),
                       packed_size),
            Z_OK);
  EXPECT_EQ(unpacked, text);
}

TEST(WindowsDependencies, SpeexResamplesOneSecondFrom44100To48000) {
  int error = 0;
  const std::unique_ptr<SpeexResamplerState, decltype(&speex_resampler_destroy)> resampler(
      speex_resampler_init(1, 44'100, 48'000, 5, &error), &speex_resampler_destroy);
  ASSERT_EQ(error, RESAMPLER_ERR_SUCCESS);
  std::vector<float> input(44'100);
  for (std::size_t i = 0; i < input.size(); ++i) {
    input[i] = static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * i / 44'100.0));
  }
  // Larger than the 48,000 frames expected, so the resampler isn't stopped by a full buffer and
  // can consume the whole input. Both frame counts go in as capacities and come back as frames
  // read and written.
  std::vector<float> output(50'000);
  spx_uint32_t in_frames = input.size();
  spx_uint32_t out_frames = output.size();
  ASSERT_EQ(speex_resampler_process_float(resampler.get(), 0, input.data(), &in_frames,
                                          output.data(), &out_frames),
            RESAMPLER_ERR_SUCCESS);
  EXPECT_EQ(in_frames, input.size());
  EXPECT_NEAR(out_frames, 48'000, 100);  // less the filter's latency
  double energy = 0;
  for (spx_uint32_t i = 0; i < out_frames; ++i) energy += output[i] * output[i];
  // The mean of a squared sine of amplitude 1 is 1/2, whatever the sample rate.
  EXPECT_NEAR(energy / out_frames, 0.5, 0.05);  // a full-scale sine keeps its power
}

TEST(WindowsDependencies, SpdlogWritesJsonToAFile) {
  const ScratchDir dir(u8"logs");
  const fs::path file = dir.path() / "tolvira.log";
  {
    auto logger = spdlog::basic_logger_mt("dependencies", file.string(), true);
    // The JSON is passed as an argument because its braces would be parsed as placeholders in a
    // format string. dump() leaves non-ASCII text as UTF-8 by default.
    logger->info("{}", nlohmann::json{{"text", "señal"}}.dump());
    logger->flush();
    // The registry holds a second reference to the logger. Dropping it lets the end of this scope
    // close the file, so the folder can be deleted on Windows.
    spdlog::drop("dependencies");
  }
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(R"({"text":"señal"})"), std::string::npos) << text;
}

// Answers one HTTP request on 127.0.0.1 with a fixed body and hands back the request line.
class OneShotHttpServer {
 public:
  // The accept is queued before the thread starts, since run() returns at once when there is no
  // work. After the one answer nothing is queued and the thread ends by itself.
  OneShotHttpServer() {
    acceptor_.async_accept(socket_, [this](boost::system::error_code error) {
      if (!error) answer();
    });
    thread_ = std::jthread([this] { io_.run(); });
  }
  // Lets run() return if no client ever connected; otherwise joining the thread would wait
  // forever.
  ~OneShotHttpServer() { io_.stop(); }
  OneShotHttpServer(const OneShotHttpServer&) = delete;
  OneShotHttpServer& operator=(const OneShotHttpServer&) = delete;

  // The acceptor binds to port 0, so the system picks a free port and this reads back which one.
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // Blocks until a request has arrived. Call it once: a second get_future() on the same promise
  // throws.
  std::string request_line() { return request_line_.get_future().get(); }

 private:
  // Runs on the server's thread. getline removes the line feed but keeps the carriage return, so
  // the request line ends in "\r". It is published before the reply is sent, so a client that has
  // the reply can read it without waiting.
  void answer() {
    boost::asio::streambuf request;
    boost::asio::read_until(socket_, request, "\r\n\r\n");
    std::istream lines(&request);
    std::string first;
    std::getline(lines, first);
    request_line_.set_value(first);
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
    boost::asio::write(socket_, boost::asio::buffer(reply));
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  boost::asio::ip::tcp::socket socket_{io_};
  std::promise<std::string> request_line_;
  // Declared last so it is destroyed, and joined, before the sockets and the io_context its thread
  // uses.
  std::jthread thread_;
};

// curl may deliver a body in several pieces without a terminating null, hence the append with an
// explicit length. Returning any other count would make the transfer fail.
size_t append_body(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

TEST(WindowsDependencies, CurlUsesSchannelAndFetchesFromLoopback) {
  // The TLS backend is checked by its version string alone; the fetch below is plain HTTP.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info->ssl_version, nullptr);
  EXPECT_NE(std::string(info->ssl_version).find("Schannel"), std::string::npos)
      << info->ssl_version;
  OneShotHttpServer server;
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                 &curl_easy_cleanup);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/status?x=1";
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  ASSERT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "hello");
  EXPECT_EQ(server.request_line(), "GET /status?x=1 HTTP/1.1\r");
}

}  // namespace
