// The viewer's users: a file of "USER:HASH" lines, one per user, where HASH is an
// Argon2id string from libsodium (its parameters and salt inside it).
#pragma once
#include <map>
#include <string>

namespace trelmon::tt {

class PasswordFile {
 public:
  // Reads path. False, with the reason in error, when it cannot be read, has a malformed
  // line, holds no user, or can be read or written by others than its owner.
  bool load(const std::string& path, std::string& error);
  // Whether user exists and password is its password. An unknown user costs as much
  // time as a known one, so that the answer's time does not tell which users exist.
  bool verify(const std::string& user, const std::string& password) const;
  size_t size() const { return hashes_.size(); }

  // Sets user's password in the file at path (created readable by its owner only),
  // replacing an earlier entry of that user; the file is replaced whole, never left
  // half written. False, with the reason in error.
  static bool setPassword(const std::string& path, const std::string& user, const std::string& password,
                          std::string& error);
  // A user name the file can hold: 1 to 64 letters, digits, '.', '_', '-', '@'.
  static bool validUser(const std::string& user);

 private:
  std::map<std::string, std::string> hashes_;
};

}  // namespace trelmon::tt
