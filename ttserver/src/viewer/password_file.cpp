// Password hashes through libsodium's crypto_pwhash_str (Argon2id, moderate limits:
// a login costs a fraction of a second and 64 MiB, a guess as much).
#include "viewer/password_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace trelmon::tt {

namespace {

// setPassword refuses passwords longer than this, and verify returns false for them before any
// hashing, so the bytes given to Argon2id stay bounded.
constexpr size_t kMaxPasswordLength = 1024;
// readWhole refuses a file over 1 << 20 = 1048576 bytes.
constexpr size_t kMaxFileSize = 1 << 20;

// sodium_init runs once, on the first call, through the function-local static; later calls return
// its stored outcome.
bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The hash must be shorter than crypto_pwhash_STRBYTES, leaving room for its terminating null, and
// must begin with the Argon2id prefix.
bool validHash(const std::string& hash) {
  return hash.size() < crypto_pwhash_STRBYTES && hash.rfind("$argon2id$", 0) == 0;
}

// Splits "USER:HASH" lines; false with the line's number in error for a bad one.
bool parseLines(const std::string& text, std::map<std::string, std::string>& out, std::string& error) {
  std::istringstream in(text);
  std::string line;
  // Every line is counted, blank and comment lines included, so the number in the error matches
  // the line an editor shows.
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    size_t colon = line.find(':');
    std::string user = line.substr(0, colon == std::string::npos ? 0 : colon);
    std::string hash = colon == std::string::npos ? "" : line.substr(colon + 1);
    if (!PasswordFile::validUser(user) || !validHash(hash)) {
      error = "line " + std::to_string(number) + " is not USER:ARGON2ID-HASH";
      return false;
    }
    // A user named on two lines keeps the later line's hash.
    out[user] = hash;
  }
  return true;
}

bool readWhole(const std::string& path, std::string& text, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (text.size() > kMaxFileSize) {
    error = path + " is larger than " + std::to_string(kMaxFileSize) + " bytes";
    return false;
  }
  return true;
}

}  // namespace

bool PasswordFile::validUser(const std::string& user) {
  return !user.empty() && user.size() <= 64 &&
         user.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-@") ==
             std::string::npos;
}

bool PasswordFile::load(const std::string& path, std::string& error) {
  if (!sodiumReady()) {
    error = "libsodium cannot be initialised";
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  // Any permission bit for group or others refuses the file, e.g. mode 0640 or 0604.
  if ((st.st_mode & 077) != 0) {
    error = path + " can be read or written by others than its owner (chmod 600 it)";
    return false;
  }
  std::string text;
  std::map<std::string, std::string> hashes;
  if (!readWhole(path, text, error)) return false;
  if (!parseLines(text, hashes, error)) {
    error = path + ": " + error;
    return false;
  }
  if (hashes.empty()) {
    error = path + " holds no user (add one with: ttserver passwd " + path + " USER)";
    return false;
  }
  // hashes_ is replaced only after every check has passed, so a failed load keeps the users loaded
  // before it.
  hashes_ = std::move(hashes);
  return true;
}

bool PasswordFile::verify(const std::string& user, const std::string& password) const {
  // A hash of the same cost for users that do not exist, made once.
  static const std::string unknownUser = [] {
    char hash[crypto_pwhash_STRBYTES];
    const char nothing[] = "no such user";
    // If this hashing fails, the cached string stays empty and every unknown-user check returns
    // false straight away.
    if (crypto_pwhash_str(hash, nothing, sizeof nothing - 1, crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
      return std::string();
    return std::string(hash);
  }();
  if (password.size() > kMaxPasswordLength) return false;
  auto it = hashes_.find(user);
  // An unknown user is verified against unknownUser, so both paths pay one Argon2id verify; the
  // final it check keeps its answer false.
  const std::string& hash = it != hashes_.end() ? it->second : unknownUser;
  if (hash.empty()) return false;
  bool match = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
  return match && it != hashes_.end();
}

bool PasswordFile::setPassword(const std::string& path, const std::string& user, const std::string& password,
                               std::string& error) {
  if (!sodiumReady()) {
    error = "libsodium cannot be initialised";
    return false;
  }
  if (!validUser(user)) {
    error = "a user name is 1 to 64 letters, digits, '.', '_', '-' or '@'";
    return false;
  }
  if (password.empty() || password.size() > kMaxPasswordLength) {
    error = "a password is 1 to " + std::to_string(kMaxPasswordLength) + " bytes";
    return false;
  }
  std::map<std::string, std::string> hashes;
  std::string text;
  // A missing file starts from an empty map, so the first call creates it; an existing file must
  // parse fully or nothing is written.
  if (::access(path.c_str(), F_OK) == 0) {
    if (!readWhole(path, text, error) || !parseLines(text, hashes, error)) {
      error = path + ": " + error;
      return false;
    }
  }
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    error = "not enough memory to hash the password";
    return false;
  }
  // Setting by key keeps one entry per user, and the std::map writes the entries sorted by name.
  hashes[user] = hash;
  std::string out;
  for (const auto& [name, h] : hashes) out += name + ":" + h + "\n";

  std::string temp = path + ".new";
  // O_CREAT's mode applies only when path.new is created, so fchmod below sets 0600 again on a
  // leftover file.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot write " + temp + ": " + std::strerror(errno);
    return false;
  }
  bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) &&
                 ::fsync(fd) == 0;
  // errno is saved before close can overwrite it, so a failed write or fsync reports its own
  // cause.
  int saved = errno;
  written = ::close(fd) == 0 && written;
  // rename swaps path in one step, so readers see either the old file or the new one whole; on any
  // failure the temporary file is unlinked.
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(written ? errno : saved);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace trelmon::tt
