// Reading the scrape token and checking Authorization headers against it. Only the
// token's digest is kept; digests of equal length are compared in constant time.
#include "viewer/scrape_token.h"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace trelmon::tt {

namespace {

// Unkeyed crypto_generichash at its default length gives every digest the same size, which lets
// matches compare exactly digest_.size() bytes.
std::string digestOf(const std::string& text) {
  unsigned char out[crypto_generichash_BYTES];
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, 0);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

// The scheme must match case-insensitively and be followed by a space, and any further spaces are
// skipped: "bearer   abc" gives "abc", while "Bearer" or "Bearer   " gives false.
bool startsWithScheme(const std::string& value, const char* scheme, std::string& rest) {
  const size_t n = std::strlen(scheme);
  if (value.size() <= n || value[n] != ' ') return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(value[i])) != std::tolower(static_cast<unsigned char>(scheme[i])))
      return false;
  const size_t start = value.find_first_not_of(' ', n);
  if (start == std::string::npos) return false;
  rest = value.substr(start);
  return true;
}

// The password of a basic-auth credential ("user:password" in base64); "" when malformed.
std::string basicPassword(const std::string& encoded) {
  // Decoded base64 is never longer than its text, so a buffer of encoded.size() bytes is enough.
  std::string decoded(encoded.size(), '\0');
  size_t length = 0;
  // A decoding error returns "", which matches then refuses because it is empty.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), encoded.c_str(),
                        encoded.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return "";
  decoded.resize(length);
  const size_t colon = decoded.find(':');
  // The password is everything after the first colon, so it may hold colons; the user name is
  // ignored.
  return colon == std::string::npos ? "" : decoded.substr(colon + 1);
}

}  // namespace

bool ScrapeToken::load(const std::string& path, std::string& error) {
  if (sodium_init() < 0) {
    error = "libsodium cannot be initialised";
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = "cannot read the metrics token file " + path + ": " + std::strerror(errno);
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    error = "the metrics token file " + path + " can be read or written by others than its owner (chmod 600 it)";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  // One byte more than a token and its line end may take, so that a longer one shows.
  std::string token(kMaxBytes + 3, '\0');
  in.read(token.data(), static_cast<std::streamsize>(token.size()));
  // gcount is the number of bytes actually read, which is fewer for a short file.
  token.resize(static_cast<size_t>(in.gcount()));
  // Only the first line counts; a CRLF line end loses its CR next.
  token = token.substr(0, token.find('\n'));
  if (!token.empty() && token.back() == '\r') token.pop_back();
  const bool printable =
      std::all_of(token.begin(), token.end(), [](unsigned char c) { return c > ' ' && c < 0x7F; });
  // A 15-character token is refused, and so is one of kMaxBytes + 1, which the oversized buffer
  // kept so that this check sees it.
  if (token.size() < kMinBytes || token.size() > kMaxBytes || !printable) {
    error = "the metrics token file " + path + ": its first line must hold a token of " +
            std::to_string(kMinBytes) + " to " + std::to_string(kMaxBytes) + " printable characters without spaces";
    return false;
  }
  digest_ = digestOf(token);
  return true;
}

bool ScrapeToken::matches(const std::string& sent) const {
  // An empty digest_ means load never succeeded; a sent token over kMaxBytes is refused before
  // hashing, which bounds the work per request.
  if (digest_.empty() || sent.empty() || sent.size() > kMaxBytes) return false;
  const std::string digest = digestOf(sent);
  // Both digests have the same fixed size, and sodium_memcmp takes the same time wherever they
  // differ.
  return sodium_memcmp(digest.data(), digest_.data(), digest_.size()) == 0;
}

bool ScrapeToken::admits(const std::string& authorization) const {
  std::string rest;
  // Bearer is tried before Basic; a value with neither scheme is refused.
  if (startsWithScheme(authorization, "Bearer", rest)) return matches(rest);
  if (startsWithScheme(authorization, "Basic", rest)) return matches(basicPassword(rest));
  return false;
}

}  // namespace trelmon::tt
