#include <gtest/gtest.h>
#include <math.h>

#include <random>
#include <vector>

#include "../frame_decoder.h"
#include "../fused_decoder.h"
#include "../huffman_tables.h"
#include "../inverse_transform.h"
#include "memory_io.h"
#include "reference_decoder.h"
#include "synthetic_images.h"
#include "test_encoder.h"

namespace {

// Every case runs through both frame paths: the fused decoder (where the
// CPU has it) and the portable one.
class FrameDecoder : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        init_huff_tables();
        init_inverse_transform();
        fused_decoder_allow(GetParam());
    }
    void TearDown() override { fused_decoder_allow(true); }
};

std::vector<uint8_t> one_record(const enc_image& img, const enc_settings& s, int32_t swap_uv = 0) {
    std::vector<uint8_t> payload, stream;
    EXPECT_TRUE(encode_payload(img, s, payload));
    append_record(stream, img.width, img.height, swap_uv, payload);
    return stream;
}

// Runs the program's loop and the literal model; they must agree exactly.
memory_run run_both(const std::vector<uint8_t>& stream, ref_result* ref_out = nullptr) {
    memory_run got = run_in_memory(stream.data(), stream.size(), "blockdec");
    ref_result want = ref_run(stream, "blockdec");
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.messages, want.messages);
    EXPECT_EQ(got.out.size(), want.out.size());
    EXPECT_TRUE(got.out == want.out);
    if (ref_out) *ref_out = want;
    return got;
}

int32_t le32(const uint8_t* p) { return (int32_t)(p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24); }

TEST_P(FrameDecoder, ZeroWordRemoval) {
    std::vector<uint8_t> buf(64 + SRC_BUF_SLACK, 0);
    for (int i = 0; i < 8; i++) buf[i] = (uint8_t)(1 + i);
    for (int i = 16; i < 24; i++) buf[i] = (uint8_t)(100 + i);
    buf[40] = 7;  // word 5, word 3..4 and 6 zero
    // Words 1, 3, 4 dropped (word 5 kept, word 6 partial zero dropped too).
    int32_t e = remove_zero_words(buf.data(), 52);
    EXPECT_EQ(e, 52 - 8 * 4);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[8], 116);
    EXPECT_EQ(buf[16], 7);
    EXPECT_EQ(remove_zero_words(buf.data(), 0), 0);
    // A partial last word counts its missing bytes as zero, whatever follows.
    std::vector<uint8_t> tail(16 + SRC_BUF_SLACK, 0);
    tail[0] = 1;
    tail[13] = 9;  // beyond the 13-byte payload
    EXPECT_EQ(remove_zero_words(tail.data(), 13), 5);
}

TEST_P(FrameDecoder, RoundTripsAreCloseAndBitExact) {
    struct { image_kind kind; int quality; int32_t w, h; double max_mean_error; } cases[] = {
        {IMAGE_GRADIENT, 95, 64, 32, 1.0}, {IMAGE_GRADIENT, 50, 64, 32, 2.5},
        {IMAGE_EDGES, 95, 48, 24, 3.0},    {IMAGE_EDGES, 50, 48, 24, 12.0},
        {IMAGE_NOISE, 95, 32, 16, 3.0},    {IMAGE_NOISE, 30, 32, 16, 30.0},
        {IMAGE_NATURAL, 75, 640, 480, 4.0},
    };
    for (auto& c : cases) {
        enc_image img = make_image(c.kind, c.w, c.h, 1);
        enc_settings s = enc_settings_for_quality(c.quality);
        s.zero_word_every = c.quality == 50 ? 3 : 0;
        memory_run run = run_both(one_record(img, s));
        ASSERT_EQ(run.out.size(), 4 + img.y.size() * 3 / 2);
        ASSERT_EQ(le32(run.out.data()), (int32_t)(img.y.size() * 3 / 2));
        const uint8_t* f = run.out.data() + 4;
        double err = 0;
        for (size_t i = 0; i < img.y.size(); i++) err += fabs(f[i] - (double)img.y[i]);
        for (size_t i = 0; i < img.u.size(); i++) {
            err += fabs(f[img.y.size() + i] - (double)img.u[i]);
            err += fabs(f[img.y.size() + img.u.size() + i] - (double)img.v[i]);
        }
        err /= img.y.size() * 1.5;
        EXPECT_LT(err, c.max_mean_error) << "kind " << c.kind << " quality " << c.quality;
        EXPECT_GT(err, 0.0) << "lossy coding cannot be exact for kind " << c.kind;
    }
}

TEST_P(FrameDecoder, SwapUvExchangesChromaPlanes) {
    enc_image img = make_image(IMAGE_EDGES, 32, 16, 2);
    enc_settings s = enc_settings_for_quality(90);
    memory_run a = run_both(one_record(img, s, 0));
    memory_run b = run_both(one_record(img, s, 1));
    size_t ys = 32 * 16, cs = ys / 4;
    ASSERT_EQ(a.out.size(), 4 + ys + 2 * cs);
    ASSERT_EQ(b.out.size(), a.out.size());
    EXPECT_TRUE(std::equal(a.out.begin(), a.out.begin() + 4 + ys, b.out.begin()));
    EXPECT_TRUE(std::equal(a.out.begin() + 4 + ys, a.out.begin() + 4 + ys + cs, b.out.begin() + 4 + ys + cs));
    EXPECT_TRUE(std::equal(a.out.begin() + 4 + ys + cs, a.out.end(), b.out.begin() + 4 + ys));
    EXPECT_FALSE(std::equal(a.out.begin() + 4 + ys, a.out.begin() + 4 + ys + cs, a.out.begin() + 4 + ys + cs));
}

TEST_P(FrameDecoder, OddSizesStayInsideTheirPlanes) {
    // Sizes that are not multiples of 16 x 8 clip blocks to the planes; the
    // literal model clips the same way and zero-fills what no block reaches.
    // The last two overhang the end of dest_buf's used part by whole blocks.
    const int32_t sizes[][2] = {{1, 1}, {2, 2}, {3, 8}, {17, 9}, {20, 12}, {30, 7}, {1, 40}, {40, 1}, {577, 577}, {3, 32767}};
    for (auto& sz : sizes) {
        enc_image img = make_image(IMAGE_NATURAL, sz[0], sz[1], 5);
        memory_run run = run_both(one_record(img, enc_settings_for_quality(80)));
        int32_t fs = (int32_t)(3u * sz[0] * sz[1]) / 2;
        ASSERT_GE(run.out.size(), 4u);
        EXPECT_EQ(le32(run.out.data()), fs) << sz[0] << "x" << sz[1];
    }
}

TEST_P(FrameDecoder, StaleBytesFromEarlierRecordsDoNotLeak) {
    // A short payload after a long one: the reader must see zeros past the
    // short one's end, not the long one's data.
    enc_image big = make_image(IMAGE_NOISE, 64, 32, 8);
    enc_image small = make_image(IMAGE_GRADIENT, 16, 8, 9);
    std::vector<uint8_t> both = one_record(big, enc_settings_for_quality(95));
    std::vector<uint8_t> alone = one_record(small, enc_settings_for_quality(20));
    both.insert(both.end(), alone.begin(), alone.end());
    memory_run a = run_both(both);
    memory_run b = run_both(alone);
    ASSERT_GT(a.out.size(), b.out.size());
    EXPECT_TRUE(std::equal(b.out.begin(), b.out.end(), a.out.end() - b.out.size()));
}

// Payload with block data, then padding, then the tables; e is its length.
std::vector<uint8_t> padded_stream(const std::vector<uint8_t>& blocks, int pad, int32_t w, int32_t h) {
    uint8_t tables[64];
    for (int i = 0; i < 64; i++) tables[i] = (uint8_t)(3 + i % 5);
    std::vector<uint8_t> payload, stream;
    EXPECT_TRUE(assemble_payload(blocks, tables, 0, pad, payload));
    append_record(stream, w, h, 0, payload);
    return stream;
}

TEST_P(FrameDecoder, EndCheckBounds) {
    // Lower bound: the bitstream ends at p; padding moves e until p = e - 961.
    enc_image img = make_image(IMAGE_NATURAL, 32, 16, 4);
    enc_settings s = enc_settings_for_quality(70);
    bit_writer w;
    {
        std::vector<uint8_t> payload;
        ASSERT_TRUE(encode_payload(img, s, payload));
        // Recover the block bytes: between the 8-byte header and the tables.
        w.bytes.assign(payload.begin() + 8, payload.end() - 64);
    }
    ref_result ref;
    run_both(padded_stream(w.bytes, 0, 32, 16), &ref);
    int64_t p = ref.last_end_position;
    int32_t e0 = 8 + (int32_t)w.bytes.size() + 64;
    ASSERT_GT(p, 0);
    int pad = (int)(p + 961 - e0);
    memory_run at = run_both(padded_stream(w.bytes, pad, 32, 16));
    memory_run past = run_both(padded_stream(w.bytes, pad + 1, 32, 16));
    EXPECT_EQ(le32(at.out.data()), 768);
    EXPECT_EQ(le32(past.out.data()), -1);
    EXPECT_EQ(past.out.size(), 4u);

    // Upper bound: a payload too short for its frame runs past e on zero
    // bits. Search small frames whose model ends exactly at e + 897 and
    // e + 898 (widths that are not multiples of 16 vary the bits per band).
    bool found[2] = {false, false};
    for (int fill : {0xFF, 0x9C})
        for (int n = 0; n < 48 && !(found[0] && found[1]); n++)
            for (int32_t w : {16, 24, 40})
                for (int32_t h = 8; h <= 200; h += 8) {
                    std::vector<uint8_t> blocks((size_t)n, (uint8_t)fill);
                    std::vector<uint8_t> stream = padded_stream(blocks, 0, w, h);
                    int32_t e = 72 + n;
                    int64_t over = ref_run(stream, "b").last_end_position - e;
                    if ((over != 897 && over != 898) || found[over - 897]) continue;
                    memory_run got = run_both(stream);
                    EXPECT_EQ(le32(got.out.data()), over == 897 ? (int32_t)(3u * w * h) / 2 : -1);
                    found[over - 897] = true;
                }
    EXPECT_TRUE(found[0] && found[1]) << "no stream ends at the upper bound";

    // Shorter than 72 bytes after zero-word removal: rejected without a message.
    std::vector<uint8_t> tiny, stream;
    tiny.assign(80, 0);
    for (int i = 0; i < 64; i++) tiny[i] = 1;  // 8 non-zero words = 64 bytes
    append_record(stream, 16, 8, 0, tiny);
    memory_run r = run_both(stream);
    EXPECT_EQ(r.messages, "");
    EXPECT_EQ(r.out.size(), 4u);
    EXPECT_EQ(le32(r.out.data()), -1);
}

TEST_P(FrameDecoder, CorruptedStreamsMatchTheModel) {
    std::mt19937 rng(21);
    const int32_t sizes[][2] = {{16, 8}, {32, 16}, {48, 8}, {20, 10}, {7, 3}};
    for (int iter = 0; iter < 150; iter++) {
        std::vector<uint8_t> stream;
        int records = 1 + (int)(rng() % 3);
        for (int i = 0; i < records; i++) {
            auto& sz = sizes[rng() % 5];
            enc_image img = make_image((image_kind)(rng() % 4), sz[0], sz[1], rng());
            enc_settings s = enc_settings_for_quality(10 + (int)(rng() % 90));
            s.zero_word_every = (int)(rng() % 4);
            std::vector<uint8_t> payload;
            if (!encode_payload(img, s, payload)) continue;
            // Flip bits, cut or extend the payload, or misstate the size.
            int flips = (int)(rng() % 6);
            for (int f = 0; f < flips && !payload.empty(); f++)
                payload[8 + rng() % (payload.size() - 8)] ^= (uint8_t)(1u << (rng() % 8));
            if (rng() % 4 == 0) payload.resize(payload.size() - rng() % payload.size());
            if (rng() % 6 == 0) payload.resize(payload.size() + rng() % 1500, (uint8_t)rng());
            int32_t w = sz[0], h = sz[1];
            if (rng() % 8 == 0) w = (int32_t)(rng() % 70) - 2;
            append_record(stream, w, h, (int32_t)(rng() % 2), payload);
        }
        if (rng() % 5 == 0 && !stream.empty()) stream.resize(stream.size() - rng() % stream.size());
        run_both(stream);
        if (HasFailure()) {
            ADD_FAILURE() << "iteration " << iter;
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, FrameDecoder, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Fused" : "Portable";
                         });

}  // namespace
