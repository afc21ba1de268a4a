// Reading the library's configuration file, found from the library's own location.
#include "config.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ttwire.h"

namespace trelmon::evsink {
namespace {

constexpr size_t kMaxLine = 4096;
constexpr std::uintmax_t kMaxFile = 1024 * 1024;

// Drops spaces, tabs and carriage returns at both ends, so CRLF files read the same: "  a = b \r"
// becomes "a = b", and an all-blank line becomes empty.
std::string trimmed(const std::string& s) {
  const char* blanks = " \t\r";
  size_t first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Only plain decimal digits pass, because strtoull alone would accept a sign or leading blanks and
// turn "-1" into the largest value; ERANGE catches overflow such as "18446744073709551616"; on
// failure out is left untouched.
bool parseBytes(const std::string& text, uint64_t& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  out = v;
  return true;
}

// A path of the file: a relative one is taken from the installation directory.
std::string inInstallation(const std::string& base, const std::string& path) {
  // The operator/ of std::filesystem replaces the base when path is absolute, so "/var/spool"
  // stays as given while "spool" becomes base/spool.
  return (std::filesystem::path(base) / path).string();
}

// The first line of a token file, read no further than a token may be long.
bool readToken(const std::string& path, std::string& token) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Reading three bytes past the token limit leaves room for a line end after a full-length token,
  // and a longer token still comes out longer, so readSecurity's size check refuses it.
  std::string text(tt::kMaxTokenBytes + 3, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  token = text.substr(0, text.find('\n'));
  if (!token.empty() && token.back() == '\r') token.pop_back();
  return true;
}

// tls, ca, cert, key, servername, token and tokenfile.
void readSecurity(const std::map<std::string, std::string>& values, const std::string& base, LibraryConfig& config) {
  auto value = [&](const char* key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  const std::string tls = value("tls");
  // Only the exact text "on" enables TLS; an absent or empty value or "off" leaves it disabled,
  // and anything else makes the configuration unusable.
  if (tls == "on") {
    config.tls.enabled = true;
  } else if (!tls.empty() && tls != "off") {
    config.unusable = "tls '" + tls + "' is neither on nor off";
    return;
  }
  auto path = [&](const char* key) {
    const std::string v = value(key);
    // An unset key stays empty instead of becoming the installation directory itself.
    return v.empty() ? v : inInstallation(base, v);
  };
  config.tls.caFile = path("ca");
  config.tls.certFile = path("cert");
  config.tls.keyFile = path("key");
  config.tls.serverName = value("servername");
  config.token = value("token");
  // A readable tokenfile replaces any inline token, and its content then faces the same length
  // check.
  if (const std::string file = path("tokenfile"); !file.empty() && !readToken(file, config.token)) {
    config.unusable = "cannot read tokenfile " + file;
  } else if (config.token.size() > tt::kMaxTokenBytes) {
    config.unusable = "the token is longer than " + std::to_string(tt::kMaxTokenBytes) + " bytes";
  } else if (!config.tls.enabled && (!config.token.empty() || !config.tls.certFile.empty())) {
    config.unusable = "a token or a client certificate needs tls = on (it would travel in clear)";
  }
}

}  // namespace

std::map<std::string, std::string> parseKeyValues(const std::string& text, std::string& complaints) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  // Line numbers start at 1 and count skipped lines too, so complaints point at the line in the
  // file.
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.size() > kMaxLine) {
      complaints += "line " + std::to_string(number) + " is longer than " + std::to_string(kMaxLine) +
                    " characters; skipped\n";
      continue;
    }
    std::string content = trimmed(line);
    if (content.empty() || content[0] == '#') continue;
    size_t eq = content.find('=');
    // No '=', or nothing before it, gives an empty key; the value may be empty, and operator[]
    // lets a repeated key overwrite the earlier one.
    std::string key = eq == std::string::npos ? "" : trimmed(content.substr(0, eq));
    if (key.empty()) {
      complaints += "line " + std::to_string(number) + " is not key=value; skipped\n";
      continue;
    }
    out[key] = trimmed(content.substr(eq + 1));
  }
  return out;
}

std::string installDir() {
  Dl_info info{};
  // Calling dladdr on the address of this very function finds the shared object it was loaded
  // from.
  if (::dladdr(reinterpret_cast<const void*>(&installDir), &info) == 0 || info.dli_fname == nullptr) return "";
  std::filesystem::path lib(info.dli_fname);
  if (!lib.has_parent_path()) return "..";
  // For "/opt/x/lib/libevsink.so" the parent "/opt/x/lib" plus ".." is normalised lexically,
  // without touching the file system, to the directory /opt/x.
  return (lib.parent_path() / "..").lexically_normal().string();
}

LibraryConfig loadConfig() {
  LibraryConfig config;
  const std::string base = installDir();
  config.spoolDir = (std::filesystem::path(base.empty() ? "." : base) / "spool" / "evsink").string();
  if (base.empty()) return config;
  const std::string path = (std::filesystem::path(base) / "config" / kConfigFile).string();
  std::error_code ec;
  // The error_code overloads do not throw, and a missing file is not an error: every default is
  // kept.
  if (!std::filesystem::exists(path, ec)) return config;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  std::ifstream file(path, std::ios::binary);
  // The ec check covers a failed file_size, and the size cap keeps a huge file from being read
  // whole into memory.
  if (ec || size > kMaxFile || !file) {
    std::fprintf(stderr, "libevsink: %s cannot be read or is over %ju bytes; using the defaults\n", path.c_str(),
                 kMaxFile);
    return config;
  }
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::string complaints;
  std::map<std::string, std::string> values = parseKeyValues(text, complaints);
  if (auto it = values.find("spooldir"); it != values.end() && !it->second.empty()) {
    config.spoolDir = inInstallation(base, it->second);
  }
  if (auto it = values.find("spoollimit"); it != values.end() && !parseBytes(it->second, config.spoolLimit)) {
    complaints += "spoollimit '" + it->second + "' is not a number of bytes; using " +
                  std::to_string(kDefaultSpoolLimit) + "\n";
    config.spoolLimit = kDefaultSpoolLimit;
  }
  if (auto it = values.find("keepalive");
      it != values.end() && (!parseBytes(it->second, config.keepAlive) || config.keepAlive > kMaxKeepAlive)) {
    complaints += "keepalive '" + it->second + "' is not a number of seconds up to " + std::to_string(kMaxKeepAlive) +
                  "; using " + std::to_string(kDefaultKeepAlive) + "\n";
    config.keepAlive = kDefaultKeepAlive;
  }
  readSecurity(values, base, config);
  if (!config.unusable.empty()) complaints += config.unusable + "; the library will not connect\n";
  // Every complaint appended above ends with a newline, so each find succeeds and the loop prints
  // one stderr line per complaint, stopping just past the last.
  for (size_t at = 0; at < complaints.size();) {
    size_t end = complaints.find('\n', at);
    std::fprintf(stderr, "libevsink: %s: %s\n", path.c_str(), complaints.substr(at, end - at).c_str());
    at = end + 1;
  }
  return config;
}

}  // namespace trelmon::evsink
