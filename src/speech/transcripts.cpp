#include "speech/transcripts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/file_io.h"

namespace tolvira {

namespace {

// Closes a descriptor when it goes out of scope.
struct FileDescriptor {
  explicit FileDescriptor(int descriptor) : fd(descriptor) {}
  ~FileDescriptor() { ::close(fd); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int fd;
};

// A stem or a language code becomes part of a file name: only plain characters
// may reach the file system, never a separator or "..".
bool is_plain_name_part(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

std::string format_transcripts_stem(double seconds_since_epoch) {
  const auto seconds = static_cast<std::time_t>(std::floor(seconds_since_epoch));
  const std::tm local = local_time_parts(seconds);
  char buffer[32];
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d-%H%M%S", &local);
  return "transcripts-" + std::string(buffer, length);
}

std::string to_transcript_line(const std::string& text) {
  std::string line;
  line.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) line.push_back('\r');
    line.push_back(text[i]);
  }
  line += "\r\n";
  return line;
}

TranscriptWriter::TranscriptWriter(const Clock& clock, std::filesystem::path root)
    : clock_(clock), root_(std::move(root)) {}

std::string TranscriptWriter::generate_transcripts_handler() const {
  // One level only; an existing non-folder of that name makes this throw.
  std::filesystem::create_directory(root_);
  return format_transcripts_stem(clock_.now());
}

std::filesystem::path TranscriptWriter::transcript_path(const std::string& transcripts_handler,
                                                        const std::string& lang_code) const {
  return root_ / (transcripts_handler + "-" + lang_code + ".txt");
}

void TranscriptWriter::write_transcripts_async(const std::string& transcripts_handler,
                                               const std::string& lang_code,
                                               const std::string& output) {
  executor_.submit([this, transcripts_handler, lang_code, output] {
    write_transcripts_block(transcripts_handler, lang_code, output);
  });
}

void TranscriptWriter::write_transcripts_block(const std::string& transcripts_handler,
                                               const std::string& lang_code,
                                               const std::string& output) const {
  if (!is_plain_name_part(transcripts_handler) || !is_plain_name_part(lang_code)) {
    throw std::invalid_argument("transcripts: refused file name part \"" + transcripts_handler +
                                "\" / \"" + lang_code + "\"");
  }
  // The folder may have been removed since the stem was taken; lines are not lost for that.
  std::filesystem::create_directory(root_);
  const std::filesystem::path path = transcript_path(transcripts_handler, lang_code);
  const int fd = open_private_append(path);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "transcripts: open " + path.string());
  }
  const FileDescriptor file{fd};
  struct stat before {};
  if (::fstat(fd, &before) != 0) {
    throw std::system_error(errno, std::generic_category(), "transcripts: open " + path.string());
  }
  const std::string line = to_transcript_line(output);
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t count = ::write(fd, line.data() + written, line.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      const int error = count < 0 ? errno : EIO;
      // A full disk (or file-size limit) can take part of a line: cut it off
      // again, so the next line does not start in the middle of this one.
      if (written > 0 && ::ftruncate(fd, before.st_size) != 0) {
        // The cut failed as well; the error below still names the write.
      }
      throw std::system_error(error, std::generic_category(),
                              "transcripts: write " + path.string());
    }
    written += static_cast<std::size_t>(count);
  }
}

}  // namespace tolvira
