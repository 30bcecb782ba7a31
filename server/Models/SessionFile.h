// Session files: "<session folder><id>.json", one per login, so that logins survive a
// restart. The password is stored encrypted (AES-256-GCM, the session id as associated
// data) with the key in "<session folder>.key", which is made (0600) when the first file
// is written. Files are 0600 and replaced through a temporary file; folders made here are
// 0700.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Models::SessionFile {

struct Content {
  std::string user, passwd, server, database;
  int64_t timestamp = 0;
  // The credentials are the directory account's: no password in the file.
  bool directoryLogin = false;
  // The file held the password in clear (written by an older server).
  bool clearPasswd = false;
};

std::string PathOf(const std::string& id);

// Writes the file; false (logged) when it cannot.
bool Write(const std::string& id, const Content& content);
// Reads the file: nullopt when it is missing; nullopt (logged) when it is not a session
// file (larger than 64 KiB, not a JSON object, a member of the wrong type or not whole
// UTF-8 text) or its password cannot be decrypted. Never throws for a file's content.
std::optional<Content> Read(const std::string& id);
// Deletes the file; errors are ignored.
void Remove(const std::string& id);

// Zeroes a text that held a secret before it is released.
void Wipe(std::string& secret);

}  // namespace Models::SessionFile
