/*
 * Seals one fixed text under a random key and device tag made for this run, then opens that same
 * blob under varying conditions and gathers the outcomes as bits. The checks after the seal do not
 * depend on each other's results, so one can fail while the others still report. Failing to get
 * random bytes or to seal returns 0 at once, as the later checks need the blob.
 */
#include "selftest.h"

#include "blob.h"

#include <sealing_ta_interface.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace emu::sealing {
namespace {

constexpr std::string_view PLAINTEXT = "sealing TA self-test: ephemeral key, ephemeral counter";
constexpr uint64_t COUNTER = 41;

// Every single-bit change anywhere in the blob must be refused.
bool every_flip_rejected(const Key256& key, const BlobPolicy& policy,
                         const std::vector<uint8_t>& blob)
{
    std::vector<uint8_t> altered = blob;
    std::vector<uint8_t> out(blob.size() - keystow::BLOB_OVERHEAD);
    for (size_t bit = 0; bit < blob.size() * 8; ++bit) {
        // XOR with the same mask twice restores the byte, so each round differs from the blob in
        // one bit: bit 13 is mask 0x20 in byte 1.
        altered[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        bool rejected = !open_blob(key, policy, altered, out).has_value();
        altered[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        if (!rejected)
            return false;
    }
    return true;
}

} // namespace

uint64_t run_selftest()
{
    Key256 key;
    DevTag dev_tag{};
    if (!fill_random(key.bytes()) || !fill_random(dev_tag))
        return 0;
    std::span<const uint8_t> plaintext(reinterpret_cast<const uint8_t*>(PLAINTEXT.data()),
                                       PLAINTEXT.size());
    std::vector<uint8_t> blob(plaintext.size() + keystow::BLOB_OVERHEAD);
    if (!seal_blob(key, dev_tag, COUNTER, plaintext, blob))
        return 0;
    uint64_t bits = keystow::SELFTEST_SEAL;

    BlobPolicy policy{dev_tag, 0, COUNTER};
    std::vector<uint8_t> opened(plaintext.size());
    if (open_blob(key, policy, blob, opened)) {
        bits |= keystow::SELFTEST_UNSEAL;
        if (std::equal(opened.begin(), opened.end(), plaintext.begin(), plaintext.end()))
            bits |= keystow::SELFTEST_MATCH;
    }
    if (every_flip_rejected(key, policy, blob))
        bits |= keystow::SELFTEST_TAMPER_REJECTED;

    // The same authentic blob once the watermark has passed its counter.
    BlobPolicy raised{dev_tag, COUNTER + 1, COUNTER + 1};
    // Floor 42 voids counter 41. The exact error matters: a refusal for another reason would not
    // show that the watermark works.
    if (auto r = open_blob(key, raised, blob, opened); !r && r.error() == BlobError::RolledBack)
        bits |= keystow::SELFTEST_ROLLBACK_REJECTED;
    return bits;
}

} // namespace emu::sealing
