// Reading the version resource section of an ELF file.
#include "platform/version_resource.h"

#include <elf.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>

namespace trelmon::platform {

namespace {

// The section whose bytes hold the version record; it is compared with its terminating NUL, so a
// name that only starts with these characters does not match.
constexpr char kSectionName[] = ".trelver";
// The first line must equal this exactly, or version_info_read returns false.
constexpr char kMagicLine[] = "TRVERSION1";

class File {
 public:
  // A failed open leaves fd_ negative, which ok() reports, so callers test ok() before reading.
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Loops because pread may return fewer bytes than asked; a zero return (end of file) or an error
  // fails the whole read. The offset cap keeps the cast to off_t from going negative.
  bool read_at(uint64_t offset, void* buf, size_t size) const {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    size_t got = 0;
    while (got < size) {
      ssize_t r = ::pread(fd_, static_cast<char*>(buf) + got, size - got,
                          static_cast<off_t>(offset + got));
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

 private:
  int fd_;
};

// One section header, whatever the file's class.
struct Section {
  // Offset of the section's name within the section-name string table.
  uint32_t name;
  uint64_t offset;
  uint64_t size;
};

// Reads the ELF header, then the name table's header, then walks every section header comparing
// names with kSectionName; the first match is copied into data. A matching section that is empty
// or larger than kVersionResourceMax ends the search with false rather than trying later ones.
template <typename Ehdr, typename Shdr>
bool find_section(const File& f, std::string& data) {
  Ehdr eh;
  if (!f.read_at(0, &eh, sizeof eh)) return false;
  if (eh.e_shentsize != sizeof(Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum ||
      eh.e_shnum > 4096) {
    return false;
  }
  // Returns false for SHT_NOBITS sections, which have no bytes in the file, so neither the name
  // table nor the resource may be one.
  auto header = [&](uint32_t index, Section& s) {
    Shdr sh;
    if (!f.read_at(eh.e_shoff + static_cast<uint64_t>(index) * sizeof(Shdr), &sh, sizeof sh)) {
      return false;
    }
    s = Section{sh.sh_name, sh.sh_offset, sh.sh_size};
    return sh.sh_type != SHT_NOBITS;
  };
  Section names;
  if (!header(eh.e_shstrndx, names)) return false;
  for (uint32_t i = 0; i < eh.e_shnum; ++i) {
    Section s;
    // A section whose header cannot be read, or whose name offset lies past the name table, is
    // skipped rather than failing the search.
    if (!header(i, s) || s.name >= names.size) continue;
    char name[sizeof kSectionName] = {};
    uint64_t avail = names.size - s.name;
    // At most 9 bytes are read. If only 4 remain in the name table, want is 4 and the next check
    // skips the section, since the name and its NUL cannot fit.
    size_t want = avail < sizeof name ? static_cast<size_t>(avail) : sizeof name;
    if (!f.read_at(names.offset + s.name, name, want)) continue;
    if (want < sizeof name || std::memcmp(name, kSectionName, sizeof name) != 0) continue;
    if (s.size == 0 || s.size > kVersionResourceMax) return false;
    data.resize(static_cast<size_t>(s.size));
    return f.read_at(s.offset, data.data(), data.size());
  }
  return false;
}

}  // namespace

// Clears entries and accepts only little-endian ELF files of either class. Entries parsed before a
// bad line stay in info even though the result is false.
bool version_info_read(const std::string& path, VersionInfo& info) {
  info.entries.clear();
  File f(path);
  if (!f.ok()) return false;
  unsigned char ident[EI_NIDENT];
  if (!f.read_at(0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0 ||
      ident[EI_DATA] != ELFDATA2LSB) {
    return false;
  }
  std::string data;
  bool found = ident[EI_CLASS] == ELFCLASS64   ? find_section<Elf64_Ehdr, Elf64_Shdr>(f, data)
               : ident[EI_CLASS] == ELFCLASS32 ? find_section<Elf32_Ehdr, Elf32_Shdr>(f, data)
                                               : false;
  if (!found) return false;
  // Bytes after the first NUL are dropped. A section that starts with NUL leaves data empty, so
  // the loop never runs and the result is false.
  data.resize(std::strlen(data.c_str()));  // the record ends at its NUL
  size_t pos = 0;
  bool first = true;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    if (end == std::string::npos) end = data.size();
    // An empty line after the magic line has no '=', so it fails the whole read.
    std::string line = data.substr(pos, end - pos);
    pos = end + 1;
    if (first) {
      if (line != kMagicLine) return false;
      first = false;
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    info.entries.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  // True only once the magic line has been seen; a record holding just that line gives true with
  // no entries.
  return !first;
}

// Splits the Translation value at spaces and skips any word that is not exactly 8 hex digits. For
// example, "040904b0" gives the pair (0x0409, 0x04b0).
std::vector<std::pair<uint16_t, uint16_t>> version_translations(const VersionInfo& info) {
  std::vector<std::pair<uint16_t, uint16_t>> pairs;
  std::string text;
  if (!version_query_string(info, "\\VarFileInfo\\Translation", text)) return pairs;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(pos, end - pos);
    pos = end + 1;
    if (word.size() != 8 || word.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      continue;
    }
    unsigned long both = std::stoul(word, nullptr, 16);
    pairs.emplace_back(static_cast<uint16_t>(both >> 16), static_cast<uint16_t>(both & 0xffff));
  }
  return pairs;
}

// Keys match regardless of ASCII case, and the sizes are compared first. When keys repeat, the
// first matching entry wins.
bool version_query_string(const VersionInfo& info, const std::string& sub_block,
                          std::string& value) {
  for (const auto& entry : info.entries) {
    if (entry.first.size() == sub_block.size() &&
        ::strcasecmp(entry.first.c_str(), sub_block.c_str()) == 0) {
      value = entry.second;
      return true;
    }
  }
  return false;
}

}  // namespace trelmon::platform
