// Secrets at rest: a random AES-256-GCM key in a file of its own (0600, folders 0700) and
// texts sealed under it, so that a stored password is unreadable without that file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lode {

// Creates the missing folders of folder, each 0700. Existing folders are left as they are.
bool EnsurePrivateFolder(const std::string& folder);

// Writes bytes to a new 0600 file beside path, then moves it into place: a reader sees the
// old file or the new one, never a part. With exclusive, an existing file at path wins.
bool WriteFileAtomically(const std::string& path, const void* data, size_t size, bool exclusive = false);

// Writes bytes to a new 0600 file at path, refusing an existing file or link there. Not
// flushed to disk: for files that live only as long as one run, in a private folder
// (a pass file, a script handed to a tool); a failed write leaves no file.
bool WriteTransientFile(const std::string& path, const void* data, size_t size);

// nonce (12 bytes) | ciphertext | tag (16 bytes) of plain under the key in keyPath, with
// associated as authenticated data. The key is made when missing (keyCreated then set).
// nullopt when the key cannot be read or made.
std::optional<std::string> Seal(const std::string& keyPath, std::string_view associated, std::string_view plain,
                                bool* keyCreated = nullptr);
// The plain text of Seal's bytes; nullopt when the key is missing, the bytes were changed
// or were sealed under another key or with other associated data.
std::optional<std::string> Unseal(const std::string& keyPath, std::string_view associated, std::string_view sealed);

// Zeroes a text that held a secret and empties it.
void Wipe(std::string& secret);

}  // namespace lode
