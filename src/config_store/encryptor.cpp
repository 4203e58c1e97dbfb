/*
 * Seals and opens stored secrets and obtains the key for doing so. load_encryptor builds the
 * AES-GCM encryptor from a setting, a key file or fresh random bytes; seal and unseal then
 * translate between its EncryptedValue and the single "ENC:" string that is stored. The nonce and
 * the ciphertext are separate Base64 fields in EncryptedValue but one joined block in the stored
 * string, so seal and unseal must agree on the 12-byte cut. Failures come back as encryption
 * errors, not exceptions.
 */
#include "config_store/encryptor.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/log.hpp"

namespace ostrivel::config_store {
namespace {

const Logger log{"ostrivel::config::db::domain::encryptor"};

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

// Takes the oldest entry off the calling thread's OpenSSL error queue, so a second call reports
// the next one. An empty queue gives code 0.
std::string openssl_error() {
  unsigned long e = ERR_get_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Frees the context on every early return. EVP_CIPHER_CTX_free accepts null, so a failed
// allocation needs no special case here, but users must test p before the first call. Keep it a
// local: a copy would free the same pointer twice.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

}  // namespace

std::string new_request_id() {
  std::uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    for (auto& x : b) x = static_cast<std::uint8_t>(std::rand());
  }
  // The high half of byte 6 is the UUID version: 0xA7 becomes 0x07, then 0x47.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 must be 10, the standard UUID variant: 0xF3 becomes 0x33, then
  // 0xB3.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) hex.push_back('-');
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

// All or nothing: the first failure drops the values already encrypted. On success, result i
// belongs to input i, and an empty input gives an empty list.
StoreResult<std::vector<EncryptedValue>> ValueEncryptor::encrypt_batch(const std::vector<std::string>& plain) const {
  std::vector<EncryptedValue> out;
  for (const auto& p : plain) {
    auto e = encrypt(p);
    if (!e) return Err(e.error());
    out.push_back(std::move(e).value());
  }
  return out;
}

// One value that does not open fails the whole batch, with that value's error.
StoreResult<std::vector<std::string>> ValueEncryptor::decrypt_batch(const std::vector<EncryptedValue>& values) const {
  std::vector<std::string> out;
  for (const auto& v : values) {
    auto d = decrypt(v);
    if (!d) return Err(d.error());
    out.push_back(std::move(d).value());
  }
  return out;
}

StoreResult<std::shared_ptr<AesGcmEncryptor>> AesGcmEncryptor::from_base64(std::string_view key_text) {
  auto raw = base64_decode(key_text);
  if (!raw) return Err(ConfigStoreError::encryption("failed to decode the key: invalid Base64"));
  // This must come before the memcpy, which reads exactly 32 bytes. A 16-byte key is refused, not
  // padded.
  if (raw->size() != 32)
    return Err(ConfigStoreError::encryption(fmt::format("the key must be 32 bytes (256 bits), got: {}", raw->size())));
  std::array<std::uint8_t, 32> key{};
  std::memcpy(key.data(), raw->data(), 32);
  // Wipes the decoded copy of the key; OPENSSL_cleanse is used because a plain memset on a dying
  // buffer may be optimised away. The caller's key_text is untouched.
  OPENSSL_cleanse(raw->data(), raw->size());
  return std::make_shared<AesGcmEncryptor>(key);
}

StoreResult<EncryptedValue> AesGcmEncryptor::encrypt(std::string_view plain) const {
  CipherCtx ctx;
  // The cipher is chosen first without key or nonce, since the nonce length has to be set before
  // the nonce itself is given.
  if (!ctx.p || EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1)
    return Err(ConfigStoreError::encryption(fmt::format("failed to create the cipher: {}", openssl_error())));
  // A new nonce for every call: repeating one under the same key breaks GCM. It also means that
  // the same text encrypts differently each time.
  std::uint8_t nonce[kNonce];
  if (RAND_bytes(nonce, sizeof nonce) != 1)
    return Err(ConfigStoreError::encryption(fmt::format("encryption failed: {}", openssl_error())));
  if (EVP_EncryptInit_ex(ctx.p, nullptr, nullptr, key_.data(), nonce) != 1)
    return Err(ConfigStoreError::encryption(fmt::format("failed to create the cipher: {}", openssl_error())));
  // GCM output is as long as its input, so the tag is the only extra room needed: 5 bytes of text
  // take 21.
  std::vector<std::uint8_t> out(plain.size() + kTag);
  int len = 0, fin = 0;
  // The tag exists only after the final step, so it is fetched last and written straight behind
  // the ciphertext, where decrypt looks for it.
  if (EVP_EncryptUpdate(ctx.p, out.data(), &len, reinterpret_cast<const std::uint8_t*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.p, out.data() + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, kTag, out.data() + len + fin) != 1)
    return Err(ConfigStoreError::encryption(fmt::format("encryption failed: {}", openssl_error())));
  out.resize(static_cast<std::size_t>(len + fin) + kTag);
  // The algorithm and version written here must equal algorithm() and key_version(), or decrypt
  // will refuse the value.
  return EncryptedValue{base64_encode(out.data(), out.size()), base64_encode(nonce, kNonce), "AES-256-GCM", 1};
}

StoreResult<std::string> AesGcmEncryptor::decrypt(const EncryptedValue& v) const {
  if (v.algorithm != algorithm()) return Err(ConfigStoreError::encryption(fmt::format("unsupported encryption algorithm: {}", v.algorithm)));
  if (v.key_version != key_version())
    return Err(ConfigStoreError::encryption(fmt::format("key version mismatch: expected {}, got {}", key_version(), v.key_version)));
  CipherCtx ctx;
  if (!ctx.p || EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1)
    return Err(ConfigStoreError::encryption(fmt::format("failed to create the cipher: {}", openssl_error())));
  auto iv = base64_decode(v.iv);
  if (!iv) return Err(ConfigStoreError::encryption("failed to decode the IV: invalid Base64"));
  auto ct = base64_decode(v.ciphertext);
  if (!ct) return Err(ConfigStoreError::encryption("failed to decode the ciphertext: invalid Base64"));
  if (iv->size() != kNonce) return Err(ConfigStoreError::encryption(fmt::format("the IV must be 12 bytes, got: {}", iv->size())));
  // Exactly 16 bytes is valid: it is the tag of an empty text.
  if (ct->size() < kTag) return Err(ConfigStoreError::encryption("decryption failed: ciphertext too short"));
  const std::size_t body = ct->size() - kTag;
  std::string plain(body, '\0');
  int len = 0, fin = 0;
  // The tag is compared in the final step, so it must be set before that. Until then the bytes in
  // plain are unverified and must not be returned. A wrong key, a changed nonce and altered data
  // all end in the same error.
  if (EVP_DecryptInit_ex(ctx.p, nullptr, nullptr, key_.data(), iv->data()) != 1 ||
      EVP_DecryptUpdate(ctx.p, reinterpret_cast<std::uint8_t*>(plain.data()), &len, ct->data(), static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, kTag, ct->data() + body) != 1 ||
      EVP_DecryptFinal_ex(ctx.p, reinterpret_cast<std::uint8_t*>(plain.data()) + len, &fin) != 1)
    return Err(ConfigStoreError::encryption("decryption failed: authentication failed"));
  plain.resize(static_cast<std::size_t>(len + fin));
  return plain;
}

StoreResult<EncryptedValue> NoopEncryptor::encrypt(std::string_view plain) const {
  return EncryptedValue{base64_encode(plain), "noop", "NOOP", 0};
}

// Reads the ciphertext field alone; iv, algorithm and version are not checked.
StoreResult<std::string> NoopEncryptor::decrypt(const EncryptedValue& v) const {
  auto raw = base64_decode(v.ciphertext);
  if (!raw) return Err(ConfigStoreError::encryption("decoding failed: invalid Base64"));
  return std::string(raw->begin(), raw->end());
}

// A test of the prefix only, case-sensitive. substr shortens itself to the text, so "EN" gives
// false without throwing.
bool is_sealed(std::string_view text) { return text.substr(0, 4) == "ENC:"; }

StoreResult<std::string> seal(const ValueEncryptor& enc, std::string_view plain) {
  auto e = enc.encrypt(plain);
  if (!e) return Err(e.error());
  // Must branch before the IV is decoded: "noop" is a marker, yet as standard Base64 it would
  // decode to three bytes and end up in front of the data.
  if (e->algorithm == "NOOP") return fmt::format("ENC:NOOP:0:{}", e->ciphertext);
  // The nonce travels with the ciphertext so the value can be opened again.
  auto iv = base64_decode(e->iv);
  auto ct = base64_decode(e->ciphertext);
  if (!iv || !ct) return Err(ConfigStoreError::encryption("encryption failed: bad encoding"));
  // Nonce first, then ciphertext and tag, as unseal cuts them. A 5-byte text gives 12 + 5 + 16 =
  // 33 bytes, which is 44 Base64 characters.
  std::vector<std::uint8_t> joined(*iv);
  joined.insert(joined.end(), ct->begin(), ct->end());
  return fmt::format("ENC:{}:{}:{}", e->algorithm, e->key_version, base64_encode(joined.data(), joined.size()));
}

StoreResult<std::string> unseal(const ValueEncryptor& enc, std::string_view stored) {
  if (!is_sealed(stored)) return Err(ConfigStoreError::encryption("not an encrypted value"));
  std::string_view rest = stored.substr(4);
  // For "ENC:AES-256-GCM:1:QUJD" the rest starts at "AES", c1 is 11 and c2 is 13, so the version
  // is "1" and the body "QUJD".
  auto c1 = rest.find(':');
  if (c1 == std::string_view::npos) return Err(ConfigStoreError::encryption("malformed encrypted value"));
  auto c2 = rest.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return Err(ConfigStoreError::encryption("malformed encrypted value"));
  std::string algorithm(rest.substr(0, c1));
  std::string version_text(rest.substr(c1 + 1, c2 - c1 - 1));
  std::string_view body = rest.substr(c2 + 1);
  std::int32_t version = 0;
  // stoi throws on text without a number and on one out of range; both become an ordinary error.
  try {
    version = std::stoi(version_text);
  } catch (...) {
    return Err(ConfigStoreError::encryption("malformed encrypted value"));
  }
  // Taken whatever encryptor was passed in, so old rows open under a real key too.
  if (algorithm == "NOOP") return NoopEncryptor{}.decrypt(EncryptedValue{std::string(body), "noop", "NOOP", 0});
  auto raw = base64_decode(body);
  if (!raw) return Err(ConfigStoreError::encryption("failed to decode the ciphertext: invalid Base64"));
  // 28 bytes is the smallest valid value, an empty text. The check also keeps the split below
  // inside the buffer.
  if (raw->size() < kNonce + kTag) return Err(ConfigStoreError::encryption("decryption failed: value too short"));
  EncryptedValue v;
  v.algorithm = algorithm;
  v.key_version = version;
  // Encoded again because decrypt takes Base64 fields; it also checks the algorithm and version
  // taken from the stored text.
  v.iv = base64_encode(raw->data(), kNonce);
  v.ciphertext = base64_encode(raw->data() + kNonce, raw->size() - kNonce);
  return enc.decrypt(v);
}

std::string mask_sensitive_value(std::string_view) { return std::string(kSecretMask); }

// "data/app.db" gives "data/app.db.key"; "file:x?mode=memory" gives an empty path, which
// load_encryptor takes as a key held in memory only.
std::string key_file_for_database(std::string_view database_path) {
  if (database_path.empty() || database_path == ":memory:" || database_path.find("mode=memory") != std::string_view::npos)
    return {};
  return std::string(database_path) + ".key";
}

StoreResult<std::shared_ptr<ValueEncryptor>> load_encryptor(const KeySource& src) {
  // A setting that does not decode is an error, with no fallback to the key file: that would seal
  // values under a different key from the one asked for.
  if (src.setting) {
    auto e = AesGcmEncryptor::from_base64(*src.setting);
    if (!e) return Err(e.error());
    return std::shared_ptr<ValueEncryptor>(std::move(e).value());
  }
  // Drawn before it is known whether a key file exists; if one does, these bytes are discarded.
  std::uint8_t fresh[32];
  if (RAND_bytes(fresh, sizeof fresh) != 1)
    return Err(ConfigStoreError::encryption(fmt::format("cannot make a key: {}", openssl_error())));
  if (src.key_file.empty()) {
    std::array<std::uint8_t, 32> k{};
    std::memcpy(k.data(), fresh, 32);
    OPENSSL_cleanse(fresh, sizeof fresh);
    return std::shared_ptr<ValueEncryptor>(std::make_shared<AesGcmEncryptor>(k));
  }
  // Created exclusively: two servers starting at once on one database end up with the same key.
  int fd = ::open(src.key_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const std::string text = base64_encode(fresh, sizeof fresh) + "\n";
    // A short write counts as a failure. fsync comes before success is reported, since values
    // sealed under a lost key could not be opened again.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    OPENSSL_cleanse(fresh, sizeof fresh);
    // A partial file must not stay: the next start would find it and read it as the key.
    if (!ok) {
      ::unlink(src.key_file.c_str());
      return Err(ConfigStoreError::encryption(fmt::format("cannot write key file {}", src.key_file)));
    }
    log.info("Created encryption key file {}", src.key_file);
  } else if (errno != EEXIST) {
    return Err(ConfigStoreError::encryption(fmt::format("cannot create key file {}: {}", src.key_file, std::strerror(errno))));
  }
  OPENSSL_cleanse(fresh, sizeof fresh);
  struct stat st {};
  // 077 covers the group and other bits: 0640 leaves 040 and is tightened, 0600 leaves 0.
  if (::stat(src.key_file.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    log.warn("Encryption key file {} was readable by other users; permissions set to owner only", src.key_file);
    ::chmod(src.key_file.c_str(), 0600);
  }
  // The creator reads the file back as well, so every path from here uses the key that is on disk.
  std::ifstream in(src.key_file);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // An unreadable file leaves the text empty, which is refused here.
  auto e = AesGcmEncryptor::from_base64(text);
  OPENSSL_cleanse(text.data(), text.size());
  if (!e) return Err(e.error());
  return std::shared_ptr<ValueEncryptor>(std::move(e).value());
}

}  // namespace ostrivel::config_store
