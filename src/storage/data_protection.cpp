#include "storage/data_protection.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace tolvira {
namespace {

// "\xFF" never occurs in UTF-8 text, so a plain token can never look protected.
constexpr std::string_view kMagic = "\xFFTVDP";
constexpr unsigned char kVersion = 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kHeaderSize = 5 + 1 + kNonceSize;  // magic, version, nonce

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

CipherContext new_context() {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) throw std::runtime_error("data protection: cannot create cipher context");
  return context;
}

// Closes a file descriptor on scope exit.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void write_all(int fd, const unsigned char* data, std::size_t size, const std::string& what) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_errno(what);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Reads exactly `size` bytes; false when the file holds a different amount.
bool read_exact(int fd, unsigned char* data, std::size_t size, const std::string& what) {
  std::size_t total = 0;
  while (true) {
    unsigned char extra = 0;
    unsigned char* target = total < size ? data + total : &extra;
    std::size_t wanted = total < size ? size - total : 1;
    ssize_t got = ::read(fd, target, wanted);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_errno(what);
    }
    if (got == 0) return total == size;
    if (total >= size) return false;
    total += static_cast<std::size_t>(got);
  }
}

}  // namespace

DataProtection::DataProtection(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

DataProtection::~DataProtection() {
  if (key_) OPENSSL_cleanse(key_->data(), key_->size());
}

std::filesystem::path DataProtection::default_key_file() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  if (data_home != nullptr && data_home[0] == '/') {
    base = data_home;
  } else {
    const char* home = std::getenv("HOME");
    std::filesystem::path home_dir = home != nullptr && home[0] == '/' ? home : "";
    if (home_dir.empty()) {
      // Without a usable HOME, the account's home folder; never a path relative
      // to the working folder, where the key would sit next to what it protects.
      if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir) {
        home_dir = entry->pw_dir;
      }
    }
    if (home_dir.empty()) throw std::runtime_error("data protection: no home folder for the key");
    base = home_dir / ".local" / "share";
  }
  return base / "tolvira" / "key";
}

namespace {

// Reads the key from an existing key file into `key`; false when there is no
// file. Anything but a regular file of ours, readable by us alone, holding
// exactly the key is an error: a symbolic link (also a dangling one), a folder,
// a file of another owner or one that others may read.
bool read_key_file(const std::string& name, unsigned char* key, std::size_t size) {
  FileDescriptor existing(
      ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (existing.get() < 0) {
    if (errno == ENOENT) return false;
    if (errno == ELOOP) {
      throw std::system_error(std::make_error_code(std::errc::too_many_symbolic_link_levels),
                              "key file " + name + " is a symbolic link");
    }
    throw_errno("opening key file " + name);
  }
  struct stat status {};
  if (::fstat(existing.get(), &status) != 0) throw_errno("reading key file " + name);
  if (!S_ISREG(status.st_mode)) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "key file " + name + " is not a regular file");
  }
  if (status.st_uid != ::geteuid()) {
    throw std::system_error(std::make_error_code(std::errc::permission_denied),
                            "key file " + name + " belongs to another user");
  }
  if ((status.st_mode & 077) != 0) {
    throw std::system_error(std::make_error_code(std::errc::permission_denied),
                            "key file " + name + " may be read by other users");
  }
  if (!read_exact(existing.get(), key, size, "reading key file " + name)) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "key file " + name + " does not hold a 32-byte key");
  }
  return true;
}

}  // namespace

const DataProtection::Key& DataProtection::key() {
  if (key_) return *key_;
  const std::string name = key_file_.string();
  Key key{};
  // A few rounds at most: another process may create the key between our
  // look and our link, and then its key is read in the next round.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (read_key_file(name, key.data(), key.size())) {
      key_ = key;
      OPENSSL_cleanse(key.data(), key.size());
      return *key_;
    }
    if (create_key_file(key)) {
      key_ = key;
      OPENSSL_cleanse(key.data(), key.size());
      return *key_;
    }
  }
  throw std::system_error(std::make_error_code(std::errc::file_exists),
                          "key file " + name + " keeps appearing and vanishing");
}

bool DataProtection::create_key_file(Key& key) {
  const std::string name = key_file_.string();

  // Create the key in a private temporary file and link it into place, so a
  // second process creating the key at the same moment never sees half a key.
  auto parent = key_file_.parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent);
    ::chmod(parent.c_str(), 0700);
  }
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    throw std::runtime_error("data protection: no random bytes for the key");
  }
  std::string temporary = name + ".XXXXXX";
  FileDescriptor created(::mkstemp(temporary.data()));
  if (created.get() < 0) throw_errno("creating key file " + name);
  try {
    if (::fchmod(created.get(), 0600) != 0) throw_errno("protecting key file " + name);
    write_all(created.get(), key.data(), key.size(), "writing key file " + name);
    if (::fsync(created.get()) != 0) throw_errno("writing key file " + name);
    if (::link(temporary.c_str(), name.c_str()) != 0) {
      if (errno != EEXIST) throw_errno("creating key file " + name);
      // Another process won the race (or something else is in the way): the
      // caller reads what is there.
      ::unlink(temporary.c_str());
      OPENSSL_cleanse(key.data(), key.size());
      return false;
    }
  } catch (...) {
    ::unlink(temporary.c_str());
    OPENSSL_cleanse(key.data(), key.size());
    throw;
  }
  ::unlink(temporary.c_str());
  return true;
}

std::string DataProtection::protect(std::string_view plain) {
  std::lock_guard guard(mutex_);
  const Key& secret = key();
  std::string out(kHeaderSize + plain.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  bytes[kMagic.size()] = kVersion;
  unsigned char* nonce = bytes + kMagic.size() + 1;
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
    throw std::runtime_error("data protection: no random bytes for the nonce");
  }
  auto context = new_context();
  int length = 0;
  bool ok = EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                                nullptr) == 1 &&
            EVP_EncryptInit_ex(context.get(), nullptr, nullptr, secret.data(), nonce) == 1 &&
            // The header is authenticated too, so its version cannot be altered.
            EVP_EncryptUpdate(context.get(), nullptr, &length, bytes,
                              static_cast<int>(kHeaderSize)) == 1 &&
            EVP_EncryptUpdate(context.get(), bytes + kHeaderSize, &length,
                              reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(context.get(), bytes + kHeaderSize + length, &length) == 1 &&
            EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                bytes + kHeaderSize + plain.size()) == 1;
  if (!ok) throw std::runtime_error("data protection: encryption failed");
  return out;
}

std::optional<std::string> DataProtection::unprotect(std::string_view data) {
  if (data.size() < kHeaderSize + kTagSize || data.substr(0, kMagic.size()) != kMagic ||
      static_cast<unsigned char>(data[kMagic.size()]) != kVersion) {
    return std::nullopt;
  }
  std::lock_guard guard(mutex_);
  const Key& secret = key();
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const unsigned char* nonce = bytes + kMagic.size() + 1;
  std::size_t cipher_size = data.size() - kHeaderSize - kTagSize;
  std::string plain(cipher_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  auto context = new_context();
  int length = 0;
  // The tag is only read, but the OpenSSL interface takes a non-const pointer.
  std::array<unsigned char, kTagSize> tag{};
  std::copy(bytes + kHeaderSize + cipher_size, bytes + data.size(), tag.begin());
  bool ok = EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                                nullptr) == 1 &&
            EVP_DecryptInit_ex(context.get(), nullptr, nullptr, secret.data(), nonce) == 1 &&
            EVP_DecryptUpdate(context.get(), nullptr, &length, bytes,
                              static_cast<int>(kHeaderSize)) == 1 &&
            EVP_DecryptUpdate(context.get(), out, &length, bytes + kHeaderSize,
                              static_cast<int>(cipher_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                tag.data()) == 1;
  if (!ok) return std::nullopt;
  int final_length = 0;
  if (EVP_DecryptFinal_ex(context.get(), out + length, &final_length) != 1) return std::nullopt;
  return plain;
}

}  // namespace tolvira
