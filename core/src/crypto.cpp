/*
 * Wraps OpenSSL for random bytes, HMAC-SHA256, HKDF-SHA256, AES-256-GCM and P-256 key agreement.
 * Failures that valid input can't cause stop the program, while refused input and a failed random
 * source come back as a CryptoError, false or null. An envelope is nonce, ciphertext, then tag:
 * seal_envelope writes it, open_envelope reads it whole, and EnvelopeOpener takes it in pieces,
 * with finish giving the verdict after the last byte. Key32, SecretKey and the scratch buffers
 * wipe their own bytes when destroyed, and the two key types also wipe the object they are moved
 * from.
 */
#include "core/src/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/src/base/try.h"
#include "core/src/hash.h"

namespace glimmerbox_core::crypto {

namespace {

// OpenSSL fails on valid input only when it is itself broken (no memory, no default provider);
// nothing a caller could handle, so the program stops.
[[noreturn]] void openssl_broken(const char* what) {
  std::fprintf(stderr, "%s through OpenSSL cannot fail\n", what);
  std::abort();
}

// For a limit the caller had to keep. Breaking it is a programming mistake, so it ends the program
// and gives no error value to handle.
[[noreturn]] void precondition_failed(const char* what) {
  std::fprintf(stderr, "precondition failed: %s\n", what);
  std::abort();
}

// The free function is a template argument, so the deleter has no state and a pointer type can't
// be paired with another type's free function.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const noexcept { Free(p); }
};
using MacPtr = std::unique_ptr<EVP_MAC, Freer<EVP_MAC, EVP_MAC_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, Freer<EVP_KDF, EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Freer<EVP_KDF_CTX, EVP_KDF_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Freer<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM, OSSL_PARAM_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_clear_free>>;
using EcGroupPtr = std::unique_ptr<EC_GROUP, Freer<EC_GROUP, EC_GROUP_free>>;
using EcPointPtr = std::unique_ptr<EC_POINT, Freer<EC_POINT, EC_POINT_clear_free>>;

// A working buffer for secret bytes, overwritten with zeros however the scope is left.
template <std::size_t N>
struct Scratch {
  std::array<std::uint8_t, N> bytes{};
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  // A plain memset on an object about to die may be dropped by the optimiser; OPENSSL_cleanse is
  // made not to be.
  ~Scratch() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// OpenSSL reads a null pointer with length zero as "not given" in places (a null HMAC key means
// "keep the previous key"), so empty inputs are passed as a valid pointer.
const std::uint8_t* non_null(std::span<const std::uint8_t> bytes) {
  // Static, so the pointer handed back stays valid after the return.
  static constexpr std::uint8_t kNothing = 0;
  return bytes.empty() ? &kNothing : bytes.data();
}

// An octet-string parameter's data, for OpenSSL to read only.
unsigned char* param_data(std::span<const std::uint8_t> bytes) {
  return const_cast<unsigned char*>(non_null(bytes));
}

// The EVP update calls take int lengths; longer inputs go in pieces of this size.
constexpr std::size_t kMaxPiece = 1u << 30;

// Fetched once: a fetch looks the algorithm up in the provider store, which takes a lock.
EVP_MAC* hmac_algorithm() {
  // A local static is initialised once even when threads arrive together. It keeps ownership:
  // callers borrow the pointer and must not free it.
  static const MacPtr mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
  if (!mac) {
    openssl_broken("fetching HMAC");
  }
  return mac.get();
}

// Fetched once and lent out in the same way as the HMAC algorithm.
EVP_KDF* hkdf_algorithm() {
  static const KdfPtr kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) {
    openssl_broken("fetching HKDF");
  }
  return kdf.get();
}

constexpr char kSha256Name[] = OSSL_DIGEST_NAME_SHA2_256;
constexpr char kCurveName[] = SN_X9_62_prime256v1;

// A text parameter; OSSL_PARAM wants a non-const pointer but only reads through it.
OSSL_PARAM text_param(const char* key, const char* value) {
  // Length 0 makes OpenSSL measure the string itself, so value must end in a null character. The
  // parameter stores only the pointer, so the text must also outlive the call that reads it.
  return OSSL_PARAM_construct_utf8_string(key, const_cast<char*>(value), 0);
}

}  // namespace

// RAND_bytes takes an int length, hence the pieces. An empty span succeeds without a draw; after a
// failure the front of a long buffer may already be filled, so the content must not be used.
std::expected<void, CryptoError> random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t piece = std::min(out.size(), kMaxPiece);
    if (RAND_bytes(out.data(), static_cast<int>(piece)) != 1) {
      return std::unexpected(CryptoError::RandomFailed);
    }
    out = out.subspan(piece);
  }
  return {};
}

// ---- Key32 ----

Key32::Key32(std::span<const std::uint8_t, kKeySize> bytes) {
  // The fixed-extent span settles the length before this runs. The source bytes stay the caller's
  // to wipe, which is why the functions here that make keys pass in a Scratch.
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

std::expected<Key32, CryptoError> Key32::generate() {
  // Wiped on both ways out, including the early return hidden in GX_TRY.
  Scratch<kKeySize> fresh;
  GX_TRY(random_bytes(fresh.bytes));
  return Key32(fresh.bytes);
}

Key32::~Key32() {
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

// Moving an array copies it, so the source has to be wiped by hand; otherwise each move would
// leave another copy of the key in memory.
Key32::Key32(Key32&& other) noexcept : bytes_(other.bytes_) {
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

Key32& Key32::operator=(Key32&& other) noexcept {
  // Without this test a self-move would wipe the very key it should keep.
  if (this != &other) {
    bytes_ = other.bytes_;
    OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

// ---- HMAC-SHA256 ----

void EvpMacCtxFree::operator()(EVP_MAC_CTX* ctx) const noexcept {
  EVP_MAC_CTX_free(ctx);
}

// Keys the context at once, so an Hmac is ready for update as soon as it exists. Any key length is
// taken, zero included.
Hmac::Hmac(std::span<const std::uint8_t> key) : ctx_(EVP_MAC_CTX_new(hmac_algorithm())) {
  const OSSL_PARAM params[] = {
      text_param(OSSL_MAC_PARAM_DIGEST, kSha256Name),
      OSSL_PARAM_construct_end(),
  };
  if (!ctx_ || EVP_MAC_init(ctx_.get(), non_null(key), key.size(), params) != 1) {
    openssl_broken("HMAC-SHA256");
  }
}

// May be called any number of times before finish; how the message is split doesn't change the
// result.
void Hmac::update(std::span<const std::uint8_t> bytes) {
  if (EVP_MAC_update(ctx_.get(), bytes.data(), bytes.size()) != 1) {
    openssl_broken("HMAC-SHA256");
  }
}

// Reads the result, then sets the object up for another message under the same key, so one Hmac
// can serve many messages in turn.
Mac Hmac::finish() {
  Mac mac;
  std::size_t size = 0;
  // A null key restarts the context with the key it already holds.
  if (EVP_MAC_final(ctx_.get(), mac.data(), &size, mac.size()) != 1 || size != mac.size() ||
      EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) != 1) {
    openssl_broken("HMAC-SHA256");
  }
  return mac;
}

Mac hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  Hmac hmac(key);
  hmac.update(message);
  return hmac.finish();
}

// Hands back a running HMAC that has taken in message, so the caller can add more with update or
// finish it straight away, as hmac_verify_hex does.
Hmac hmac_start(const Key32& key, std::span<const std::uint8_t> message) {
  Hmac hmac(key.bytes());
  hmac.update(message);
  return hmac;
}

bool hmac_verify_hex(const Key32& key, std::span<const std::uint8_t> message,
                     std::string_view mac_hex) {
  const auto claimed = hash::decode_hex(mac_hex);
  // The size must be settled before the comparison, which reads kMacSize bytes from both sides and
  // would run past the end of a shorter claim.
  if (!claimed || claimed->size() != kMacSize) {
    return false;
  }
  const Mac actual = hmac_start(key, message).finish();
  // Constant time, so that timing does not tell a forger how many leading bytes are right.
  return CRYPTO_memcmp(actual.data(), claimed->data(), kMacSize) == 0;
}

// ---- HKDF-SHA256 ----

void hkdf_sha256(std::span<const std::uint8_t> input_key, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  // The limit of 8160 is 255 blocks of 32 bytes, the most that HKDF's one-byte block counter can
  // number. Checking here reports a wrong length as the caller's mistake and not as an OpenSSL
  // failure.
  if (out.empty() || out.size() > kHkdfMaxOutput) {
    precondition_failed("HKDF-SHA256 output of 1 to 8160 bytes");
  }
  if (info.size() > kHkdfMaxInfo) {
    precondition_failed("HKDF-SHA256 info of at most 1024 bytes");
  }
  // Salt and info of length zero are left out: OpenSSL then uses no info and, as the standard
  // says, a salt of zeros.
  OSSL_PARAM params[5];
  // The five slots fit the fullest case: digest, key, salt, info and the end marker. With salt and
  // info both empty, the marker lands in slot 2.
  std::size_t count = 0;
  params[count++] = text_param(OSSL_KDF_PARAM_DIGEST, kSha256Name);
  // Listed even when empty, unlike salt and info, because HKDF has no default for a missing key.
  params[count++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, param_data(input_key),
                                                      input_key.size());
  if (!salt.empty()) {
    params[count++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, param_data(salt), salt.size());
  }
  if (!info.empty()) {
    params[count++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, param_data(info), info.size());
  }
  params[count] = OSSL_PARAM_construct_end();

  const KdfCtxPtr ctx(EVP_KDF_CTX_new(hkdf_algorithm()));
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    openssl_broken("HKDF-SHA256");
  }
}

// Derives exactly one key's worth of bytes, so the output limit always holds; the limit on info is
// still the caller's to keep. The bytes pass through a Scratch so that the returned Key32 is the
// only copy left by this function.
Key32 hkdf_sha256(const Key32& input_key, std::span<const std::uint8_t> salt,
                  std::span<const std::uint8_t> info) {
  Scratch<kKeySize> derived;
  hkdf_sha256(input_key.bytes(), salt, info, derived.bytes);
  return Key32(derived.bytes);
}

// ---- AES-256-GCM ----

namespace {

using CryptUpdate = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);

// Feeds `in` through the cipher in pieces; `out` null means `in` is associated data.
bool cipher_update(EVP_CIPHER_CTX* ctx, CryptUpdate update, std::span<const std::uint8_t> in,
                   std::uint8_t* out) {
  // Empty input makes no call at all, so absent associated data and empty messages need no case of
  // their own.
  while (!in.empty()) {
    const std::size_t piece = std::min(in.size(), kMaxPiece);
    int written = 0;
    // GCM puts out as many bytes as it takes in, so any other count is a failure; out can then
    // advance by the same piece. For associated data nothing is written, and the count is not
    // compared.
    if (update(ctx, out, &written, in.data(), static_cast<int>(piece)) != 1 ||
        (out != nullptr && static_cast<std::size_t>(written) != piece)) {
      return false;
    }
    in = in.subspan(piece);
    if (out != nullptr) {
      out += piece;
    }
  }
  return true;
}

// A GCM context keyed and given its nonce. The nonce length is set on its own first: the key
// and nonce step copies the nonce at the length the context holds.
CipherCtxPtr gcm_context(bool encrypt, const Key32& key, std::span<const std::uint8_t> nonce) {
  // A null result covers a nonce of unusable length as well as an OpenSSL failure, so callers have
  // one thing to test.
  if (nonce.empty() || nonce.size() > kGcmMaxNonce) {
    return nullptr;
  }
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // A local copy, because the parameter needs the address of a writable size_t that lives through
  // the first init call.
  std::size_t nonce_size = nonce.size();
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &nonce_size),
      OSSL_PARAM_construct_end(),
  };
  // Both steps go through the same function, so the direction can't differ between them. The first
  // sets the cipher and nonce length; the second passes a null cipher to keep that choice and adds
  // the key and nonce.
  const auto init = encrypt ? EVP_EncryptInit_ex2 : EVP_DecryptInit_ex2;
  if (!ctx || init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, params) != 1 ||
      init(ctx.get(), nullptr, key.bytes().data(), nonce.data(), nullptr) != 1) {
    return nullptr;
  }
  return ctx;
}

}  // namespace

// The caller must never use a nonce twice under one key: with GCM a repeat exposes relations
// between the plaintexts and lets tags be forged. An empty plaintext is fine and gives a tag over
// the associated data alone.
bool aes_256_gcm_seal(const Key32& key, std::span<const std::uint8_t> nonce,
                      std::span<const std::uint8_t> associated_data,
                      std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> ciphertext,
                      std::span<std::uint8_t, kTagSize> tag) {
  if (ciphertext.size() != plaintext.size()) {
    return false;
  }
  const CipherCtxPtr ctx = gcm_context(true, key, nonce);
  // Associated data has to go in before the first byte of plaintext; GCM does not take it
  // afterwards.
  if (!ctx || !cipher_update(ctx.get(), EVP_EncryptUpdate, associated_data, nullptr) ||
      !cipher_update(ctx.get(), EVP_EncryptUpdate, plaintext, ciphertext.data())) {
    return false;
  }
  std::uint8_t final_block[16];  // GCM writes nothing here; the call only completes the tag
  int final_size = 0;
  // An output this time: the parameter points at the caller's tag, and get_params writes through
  // it.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), tag.size()),
      OSSL_PARAM_construct_end(),
  };
  // The tag exists only after the final call, so the order of these two conditions matters.
  return EVP_EncryptFinal_ex(ctx.get(), final_block, &final_size) == 1 && final_size == 0 &&
         EVP_CIPHER_CTX_get_params(ctx.get(), params) == 1;
}

bool aes_256_gcm_open(const Key32& key, std::span<const std::uint8_t> nonce,
                      std::span<const std::uint8_t> associated_data,
                      std::span<const std::uint8_t> ciphertext,
                      std::span<const std::uint8_t, kTagSize> tag,
                      std::span<std::uint8_t> plaintext) {
  // Refused before any decryption, so the output buffer is left as it was.
  if (plaintext.size() != ciphertext.size()) {
    return false;
  }
  const CipherCtxPtr ctx = gcm_context(false, key, nonce);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, param_data(tag), tag.size()),
      OSSL_PARAM_construct_end(),
  };
  std::uint8_t final_block[16];
  int final_size = 0;
  // The short circuits keep the order GCM needs: associated data, ciphertext, expected tag, then
  // the final call, which compares the tags. A null context takes the same failure path as a wrong
  // tag.
  const bool opened =
      ctx && cipher_update(ctx.get(), EVP_DecryptUpdate, associated_data, nullptr) &&
      cipher_update(ctx.get(), EVP_DecryptUpdate, ciphertext, plaintext.data()) &&
      EVP_CIPHER_CTX_set_params(ctx.get(), params) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), final_block, &final_size) == 1 && final_size == 0;
  if (!opened) {
    // Bytes that did not verify must not reach the caller.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    // OpenSSL's error queue belongs to the thread and outlives this call; an entry left here could
    // be taken for the failure of some later call.
    ERR_clear_error();
  }
  return opened;
}

std::expected<std::vector<std::uint8_t>, CryptoError> seal_envelope(
    const Key32& key, std::span<const std::uint8_t> plaintext,
    std::span<const std::uint8_t> associated_data) {
  // The three parts tile the buffer exactly only while kEnvelopeOverhead equals kNonceSize plus
  // kTagSize. For 100 bytes of plaintext, the ciphertext fills the 100 bytes after the nonce and
  // the tag takes the last kTagSize.
  std::vector<std::uint8_t> envelope(kEnvelopeOverhead + plaintext.size());
  const std::span<std::uint8_t> parts(envelope);
  const auto nonce = parts.first<kNonceSize>();
  // A fresh nonce for each envelope. When the draw fails the function returns here, before
  // anything is sealed under the zeros the buffer starts with.
  GX_TRY(random_bytes(nonce));
  if (!aes_256_gcm_seal(key, nonce, associated_data, plaintext,
                        parts.subspan(kNonceSize, plaintext.size()), parts.last<kTagSize>())) {
    std::fputs("AES-GCM encryption of a chunk-sized message cannot fail\n", stderr);
    std::abort();
  }
  return envelope;
}

std::expected<std::vector<std::uint8_t>, CryptoError> open_envelope(
    const Key32& key, std::span<const std::uint8_t> envelope,
    std::span<const std::uint8_t> associated_data) {
  // Keeps the unsigned subtraction below from wrapping round. An envelope of exactly the overhead
  // is allowed: it holds an empty message, and its tag is still checked.
  if (envelope.size() < kEnvelopeOverhead) {
    return std::unexpected(CryptoError::EnvelopeDoesNotOpen);
  }
  const auto ciphertext = envelope.subspan(kNonceSize, envelope.size() - kEnvelopeOverhead);
  std::vector<std::uint8_t> plaintext(ciphertext.size());
  if (!aes_256_gcm_open(key, envelope.first<kNonceSize>(), associated_data, ciphertext,
                        envelope.last<kTagSize>(), plaintext)) {
    return std::unexpected(CryptoError::EnvelopeDoesNotOpen);
  }
  return plaintext;
}

// What has to last from one update to the next. The key and associated data are copies, so the
// caller's own may go away once create returns.
struct EnvelopeOpener::State {
  explicit State(const Key32& k) : key(k.clone()) {}
  Key32 key;
  std::vector<std::uint8_t> associated_data;
  std::array<std::uint8_t, kNonceSize> nonce{};
  // Collected here because the tag may arrive split over several updates.
  std::array<std::uint8_t, kTagSize> tag{};
  // Null until the whole nonce has arrived; finish relies on that.
  CipherCtxPtr ctx;
};

EnvelopeOpener::EnvelopeOpener(std::unique_ptr<State> state, std::uint64_t size)
    : state_(std::move(state)), size_(size) {}
// Defaulted here and not in the class, because destroying or replacing the unique_ptr needs the
// complete State.
EnvelopeOpener::~EnvelopeOpener() = default;
// The source is left with a null state_, which makes its update and finish refuse.
EnvelopeOpener::EnvelopeOpener(EnvelopeOpener&& other) noexcept = default;
EnvelopeOpener& EnvelopeOpener::operator=(EnvelopeOpener&& other) noexcept = default;

// The full size is needed up front: it is what tells update where the ciphertext ends and the tag
// begins.
std::expected<EnvelopeOpener, CryptoError> EnvelopeOpener::create(
    const Key32& key, std::span<const std::uint8_t> associated_data, std::uint64_t envelope_size) {
  // Also guarantees that the tag starts no earlier than the end of the nonce, which the arithmetic
  // in update depends on.
  if (envelope_size < kEnvelopeOverhead) {
    return std::unexpected(CryptoError::EnvelopeDoesNotOpen);
  }
  auto state = std::make_unique<State>(key);
  state->associated_data.assign(associated_data.begin(), associated_data.end());
  return EnvelopeOpener(std::move(state), envelope_size);
}

// Splits the input over nonce, ciphertext and tag by taken_, the count of envelope bytes consumed
// so far, so pieces may be cut anywhere. If the first piece is the nonce plus 10 bytes of
// ciphertext, the loop runs twice and returns 10. The plaintext handed out is unverified until
// finish succeeds, and the caller must be ready to discard it.
std::expected<std::size_t, CryptoError> EnvelopeOpener::update(std::span<const std::uint8_t> in,
                                                               std::span<std::uint8_t> out) {
  // taken_ never passes size_, so the subtraction can't wrap. out must match the whole input, even
  // where part of it is nonce or tag and yields nothing. A refusal here changes no state.
  if (!state_ || in.size() > size_ - taken_ || out.size() < in.size()) {
    return std::unexpected(CryptoError::EnvelopeDoesNotOpen);
  }
  State& s = *state_;
  const std::uint64_t tag_start = size_ - kTagSize;
  std::size_t written = 0;
  while (!in.empty()) {
    if (taken_ < kNonceSize) {
      const std::size_t n = std::min<std::size_t>(in.size(), kNonceSize - taken_);
      std::copy_n(in.begin(), n, s.nonce.begin() + static_cast<std::ptrdiff_t>(taken_));
      taken_ += n;
      in = in.subspan(n);
      // The context can be made only with the complete nonce, and the associated data must follow
      // before any ciphertext. Doing both here covers an empty message too, which has no
      // ciphertext to trigger them.
      if (taken_ == kNonceSize) {
        s.ctx = gcm_context(false, s.key, s.nonce);
        if (!s.ctx || !cipher_update(s.ctx.get(), EVP_DecryptUpdate, s.associated_data, nullptr)) {
          ERR_clear_error();
          return std::unexpected(CryptoError::EnvelopeDoesNotOpen);
        }
      }
    } else if (taken_ < tag_start) {
      // Stops at the tag, so tag bytes are never decrypted as if they were message. The minimum is
      // taken in 64 bits because the envelope may be larger than size_t can hold on a 32-bit
      // platform.
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), tag_start - taken_));
      if (!cipher_update(s.ctx.get(), EVP_DecryptUpdate, in.first(n), out.data() + written)) {
        ERR_clear_error();
        return std::unexpected(CryptoError::EnvelopeDoesNotOpen);
      }
      written += n;
      taken_ += n;
      in = in.subspan(n);
    } else {
      // Only tag bytes remain, and the check at the top keeps them within the tag array. If 5 tag
      // bytes came earlier, at is 5 and the copy goes on from there.
      const std::size_t at = static_cast<std::size_t>(taken_ - tag_start);
      std::copy(in.begin(), in.end(), s.tag.begin() + static_cast<std::ptrdiff_t>(at));
      taken_ += in.size();
      in = {};
    }
  }
  return written;
}

std::expected<void, CryptoError> EnvelopeOpener::finish() {
  // A count short of size_ means the envelope was cut off. This refusal keeps the state, so the
  // remaining bytes can still be fed in.
  if (!state_ || taken_ != size_ || !state_->ctx) {
    return std::unexpected(CryptoError::EnvelopeDoesNotOpen);
  }
  State& s = *state_;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, s.tag.data(), s.tag.size()),
      OSSL_PARAM_construct_end(),
  };
  std::uint8_t final_block[16];
  int final_size = 0;
  const bool opened = EVP_CIPHER_CTX_set_params(s.ctx.get(), params) == 1 &&
                      EVP_DecryptFinal_ex(s.ctx.get(), final_block, &final_size) == 1 &&
                      final_size == 0;
  // One verdict per envelope: a second finish can't answer again.
  state_.reset();
  if (!opened) {
    ERR_clear_error();
    return std::unexpected(CryptoError::EnvelopeDoesNotOpen);
  }
  return {};
}

// ---- P-256 ----

void EvpPkeyFree::operator()(EVP_PKEY* key) const noexcept {
  EVP_PKEY_free(key);
}

namespace {

// The selection says whether params describe a key pair or a public key alone. A null result
// leaves it to the caller to choose the error and clear OpenSSL's queue.
PkeyPtr import_ec_key(int selection, const OSSL_PARAM* params) {
  const PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, const_cast<OSSL_PARAM*>(params)) != 1) {
    return nullptr;
  }
  return PkeyPtr(key);
}

// scalar times G in uncompressed form. OpenSSL 3.0 does not derive the public point when an EC
// key is imported from its private scalar alone, and no EVP call computes it, so this one step
// uses the (not deprecated) EC_POINT interface. False when the product is the point at infinity
// (a scalar of 0 or n).
bool public_point(const BIGNUM* scalar, std::span<std::uint8_t, kPublicKeySize> out) {
  const EcGroupPtr group(EC_GROUP_new_by_curve_name_ex(nullptr, nullptr, NID_X9_62_prime256v1));
  if (!group) {
    openssl_broken("making the P-256 group");
  }
  const EcPointPtr point(EC_POINT_new(group.get()));
  if (!point || EC_POINT_mul(group.get(), point.get(), scalar, nullptr, nullptr, nullptr) != 1) {
    openssl_broken("P-256 scalar multiplication");
  }
  // Infinity is ruled out first because it has no X and Y to encode. The uncompressed form is 0x04
  // and two 32-byte coordinates, 65 bytes in all; point2oct answers 0 when it fails, which the
  // size comparison catches.
  return EC_POINT_is_at_infinity(group.get(), point.get()) != 1 &&
         EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(),
                            out.size(), nullptr) == out.size();
}

}  // namespace

// Computes the public point from the scalar, imports both as one OpenSSL key, and checks the range
// last. The early returns leave the half-built key to its destructor, which wipes the scalar.
std::expected<SecretKey, CryptoError> SecretKey::from_bytes(std::span<const std::uint8_t> scalar) {
  constexpr auto kInvalid = CryptoError::InvalidPrivateKey;
  if (scalar.size() != kSecretKeySize) {
    return std::unexpected(kInvalid);
  }
  // Secure and constant-time: the scalar's copies are cleared when freed, and arithmetic on it
  // does not branch on its bits.
  const BnPtr number(BN_secure_new());
  // Read as a big-endian number. With the length already fixed, a failure here can only come from
  // OpenSSL itself.
  if (!number ||
      BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), number.get()) == nullptr) {
    openssl_broken("reading a P-256 scalar");
  }
  BN_set_flags(number.get(), BN_FLG_CONSTTIME);

  SecretKey key;
  std::copy(scalar.begin(), scalar.end(), key.scalar_.begin());
  // Scalars of 0 and n stop here, since their product has no encoding.
  if (!public_point(number.get(), key.public_)) {
    ERR_clear_error();
    return std::unexpected(kInvalid);
  }

  // The builder only remembers pointers until OSSL_PARAM_BLD_to_param copies the values, so the
  // number and the public bytes must stay alive and unchanged up to that call.
  const ParamBldPtr build(OSSL_PARAM_BLD_new());
  if (!build ||
      OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) !=
          1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, number.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, key.public_.data(),
                                       key.public_.size()) != 1) {
    openssl_broken("building P-256 key parameters");
  }
  const ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  if (!params) {
    openssl_broken("building P-256 key parameters");
  }
  key.key_ = import_ec_key(EVP_PKEY_KEYPAIR, params.get());
  if (!key.key_) {
    ERR_clear_error();
    return std::unexpected(kInvalid);
  }
  // The range 1..n-1: a scalar above n still gives a point, of the scalar reduced mod n.
  const PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.key_.get(), nullptr));
  // A scalar of n + 1 gets through public_point with the point that belongs to 1, and is refused
  // here at the latest.
  if (!check || EVP_PKEY_private_check(check.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(kInvalid);
  }
  return key;
}

std::expected<SecretKey, CryptoError> SecretKey::generate() {
  // A uniform 32-byte draw lies outside 1..n-1 with odds of about 2^-32; several such draws in a
  // row mean the generator is broken.
  constexpr int kAttempts = 4;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Scratch<kSecretKeySize> drawn;
    GX_TRY(random_bytes(drawn.bytes));
    // An out-of-range draw is thrown away and drawn again. Reducing it mod n would make some keys
    // more likely than others.
    if (auto key = from_bytes(drawn.bytes)) {
      return key;
    }
  }
  return std::unexpected(CryptoError::RandomFailed);
}

SecretKey::~SecretKey() {
  OPENSSL_cleanse(scalar_.data(), scalar_.size());
}

// The source keeps its public bytes, which are no secret, but loses its scalar and its OpenSSL
// key, so it can't be used for key agreement any more.
SecretKey::SecretKey(SecretKey&& other) noexcept
    : scalar_(other.scalar_), public_(other.public_), key_(std::move(other.key_)) {
  OPENSSL_cleanse(other.scalar_.data(), other.scalar_.size());
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  // Guards against wiping its own scalar on a self-move.
  if (this != &other) {
    scalar_ = other.scalar_;
    public_ = other.public_;
    key_ = std::move(other.key_);
    OPENSSL_cleanse(other.scalar_.data(), other.scalar_.size());
  }
  return *this;
}

// The length is tested before the first byte is read, so an empty span is refused like any other
// wrong size.
std::expected<PublicKey, CryptoError> PublicKey::from_bytes(std::span<const std::uint8_t> encoded) {
  constexpr auto kInvalid = CryptoError::InvalidPublicKey;
  // Only the uncompressed form: OpenSSL would also take compressed and hybrid encodings.
  if (encoded.size() != kPublicKeySize || encoded[0] != 0x04) {
    return std::unexpected(kInvalid);
  }
  const OSSL_PARAM params[] = {
      text_param(OSSL_PKEY_PARAM_GROUP_NAME, kCurveName),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, param_data(encoded),
                                        encoded.size()),
      OSSL_PARAM_construct_end(),
  };
  PublicKey key;
  key.key_ = import_ec_key(EVP_PKEY_PUBLIC_KEY, params);
  // Import decodes the point; the check makes sure it lies on the curve and is not infinity.
  const PkeyCtxPtr check(key.key_ ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.key_.get(), nullptr)
                                  : nullptr);
  // The context is null after a failed import as well, so undecodable points and points off the
  // curve end in the same error.
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(kInvalid);
  }
  // Copied only after the check, so a key handed out has an encoding that matches its OpenSSL key.
  std::copy(encoded.begin(), encoded.end(), key.encoded_.begin());
  return key;
}

std::string public_key_hex(const SecretKey& key) {
  return hash::to_hex(key.public_);
}

// Tests only that the text is hex; from_bytes judges the length and the point.
std::expected<PublicKey, CryptoError> parse_public_key_hex(std::string_view text) {
  const auto encoded = hash::decode_hex(text);
  if (!encoded) {
    return std::unexpected(CryptoError::InvalidPublicKey);
  }
  return PublicKey::from_bytes(*encoded);
}

// Both keys were checked when they were made, so a failure here is treated as OpenSSL's own.
// Neither may have been moved from. The result is the raw shared secret, the X coordinate of the
// product, with no key derivation applied.
Key32 ecdh_p256(const SecretKey& own, const PublicKey& peer) {
  Scratch<kSharedSecretSize> secret;
  // Goes in as the room available and comes back as the length written. The coordinate has a fixed
  // width, leading zeros included, so a shorter result counts as a failure.
  std::size_t size = secret.bytes.size();
  const PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.key_.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.key_.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.bytes.data(), &size) != 1 || size != secret.bytes.size()) {
    openssl_broken("P-256 key agreement");
  }
  return Key32(secret.bytes);
}

// Only reading the peer's key can return an error here; the agreement itself either succeeds or
// stops the program.
std::expected<Key32, CryptoError> ecdh_p256(const SecretKey& own, std::string_view peer_hex) {
  const auto peer = GX_TRY(parse_public_key_hex(peer_hex));
  return ecdh_p256(own, peer);
}

}  // namespace glimmerbox_core::crypto
