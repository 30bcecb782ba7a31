/*
 * Seals secrets with AES-256-GCM under a key kept in a file, which the first Seal creates when it
 * is missing. A sealed text is laid out as nonce, ciphertext, then tag, and Unseal takes those
 * pieces apart in the same order. New keys go through WriteFileAtomically in exclusive mode, so
 * the first key to land under a path stays there. The key is read from its file on every call, and
 * every key copy is cleansed when the call is done.
 */
#include "lode/sealing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace lode {

namespace {

namespace fs = std::filesystem;

constexpr size_t kKeySize = 32;  // AES-256
constexpr size_t kNonceSize = 12;  // the GCM standard nonce
// The full GCM tag, so a sealed text is 12 + n + 16 bytes: sealing 5 bytes gives 33.
constexpr size_t kTagSize = 16;

using Key = std::array<unsigned char, kKeySize>;

// Loops over partial writes and retries a write cut short by a signal. Any other error, or a write
// of zero bytes, fails the whole call.
bool WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Serialises making a key within the process; link() does so between processes.
std::mutex gKeyMutex;

// Accepts only a regular file of exactly 32 bytes that is not a symlink at its last component. Any
// short read fails.
bool ReadKeyFile(const std::string& path, Key& key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(kKeySize) &&
            ::read(fd, key.data(), kKeySize) == static_cast<ssize_t>(kKeySize);
  ::close(fd);
  return ok;
}

// The key, read from its file each time, so that a key that went missing is noticed
// rather than used for secrets no later run could read. With create it is made when missing.
bool LoadKey(const std::string& path, bool create, Key& key, bool* created) {
  // The usual path reads the key without taking the lock.
  if (ReadKeyFile(path, key)) return true;
  if (!create) return false;
  std::lock_guard lock(gKeyMutex);
  // Reads the key again under the lock, since another thread may have made it between the first
  // read and here.
  if (ReadKeyFile(path, key)) return true;
  if (!EnsurePrivateFolder(fs::path(path).parent_path().string())) return false;
  Key fresh{};
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return false;
  // link() refuses to replace a key another process made meanwhile; that one then holds.
  bool ok = WriteFileAtomically(path, fresh.data(), fresh.size(), /*exclusive=*/true);
  if (ok) {
    key = fresh;
    if (created) *created = true;
  } else {
    // The exclusive link fails when the path already exists, so this adopts the key another
    // process placed. If the write failed for another reason, this read fails too.
    ok = ReadKeyFile(path, key);
  }
  OPENSSL_cleanse(fresh.data(), fresh.size());
  return ok;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

// Makes missing ancestors first, each with mode 0700 less the umask. An empty path stands for the
// current folder, and the parent_path check stops the recursion at the root.
bool EnsurePrivateFolder(const std::string& folderText) {
  const fs::path folder(folderText);
  if (folder.empty()) return true;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return true;
  if (folder.has_parent_path() && folder.parent_path() != folder && !EnsurePrivateFolder(folder.parent_path().string()))
    return false;
  // EEXIST is tolerated for a folder made concurrently; the check below still requires a
  // directory.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return fs::is_directory(folder, ec);
}

// The temporary file sits beside the target, so rename and link stay on one filesystem. fsync runs
// before placing, so the target never appears with unwritten content.
bool WriteFileAtomically(const std::string& path, const void* data, size_t size, bool exclusive) {
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());  // mode 0600
  if (fd < 0) return false;
  const bool written = WriteAll(fd, data, size) && fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  bool placed = false;
  if (written && closed)
    placed = exclusive ? ::link(temp.c_str(), path.c_str()) == 0 : ::rename(temp.c_str(), path.c_str()) == 0;
  // After a link, the target path keeps the data, so the temporary name is always removed.
  if (!placed || exclusive) ::unlink(temp.c_str());
  return placed;
}

// Fails if the path already exists. There is no fsync here, and a partly written file is removed.
bool WriteTransientFile(const std::string& path, const void* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, data, size);
  const bool closed = ::close(fd) == 0;
  if (written && closed) return true;
  ::unlink(path.c_str());
  return false;
}

std::optional<std::string> Seal(const std::string& keyPath, std::string_view associated, std::string_view plain,
                                bool* keyCreated) {
  if (keyCreated) *keyCreated = false;
  Key key;
  if (!LoadKey(keyPath, /*create=*/true, key, keyCreated)) return std::nullopt;
  // Room for nonce, ciphertext and tag in one string. GCM output is as long as its input.
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  auto* cipher = nonce + kNonceSize;
  auto* tag = cipher + plain.size();
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, last = 0;
  const bool ok = ctx && RAND_bytes(nonce, kNonceSize) == 1 &&
                  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
                  EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(associated.data()),
                                    static_cast<int>(associated.size())) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), cipher, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                    static_cast<int>(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), cipher + len, &last) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
  // The key is cleansed whether or not sealing succeeded.
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> Unseal(const std::string& keyPath, std::string_view associated, std::string_view sealed) {
  // Fewer than 28 bytes cannot hold a nonce and a tag.
  if (sealed.size() < kNonceSize + kTagSize) return std::nullopt;
  Key key;
  // Without create, a missing key makes every sealed text unreadable instead of producing a fresh
  // key.
  if (!LoadKey(keyPath, /*create=*/false, key, nullptr)) return std::nullopt;
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  const auto* cipher = nonce + kNonceSize;
  const size_t cipherSize = sealed.size() - kNonceSize - kTagSize;
  std::array<unsigned char, kTagSize> tag{};
  std::copy(cipher + cipherSize, cipher + cipherSize + kTagSize, tag.begin());
  std::string plain(cipherSize, '\0');
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, last = 0;
  // The tag is set before DecryptFinal_ex, which fails when the tag, the associated data or the
  // ciphertext do not match.
  const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
                  EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(associated.data()),
                                    static_cast<int>(associated.size())) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, cipher,
                                    static_cast<int>(cipherSize)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &last) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) {
    // DecryptUpdate has already written unverified plaintext, so it is wiped before failing.
    Wipe(plain);
    return std::nullopt;
  }
  return plain;
}

// Zeroes the bytes before clearing, so the content does not stay in the string's buffer.
void Wipe(std::string& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace lode
