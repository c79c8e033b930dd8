// The threaded record loop against the single-threaded one over many mixed
// streams, with and without injected read and write failures: the same
// bytes, messages in the same order and the same exit status, and a stop at
// the same record.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "../fused_decoder.h"
#include "../huffman_tables.h"
#include "../inverse_transform.h"
#include "memory_io.h"
#include "synthetic_images.h"
#include "test_encoder.h"

namespace {

int32_t le32(const uint8_t* p) { return (int32_t)(p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24); }

// Ends of the output records (byte offsets after each).
std::vector<size_t> record_ends(const std::vector<uint8_t>& out) {
    std::vector<size_t> ends;
    for (size_t pos = 0; pos + 4 <= out.size();) {
        int32_t n = le32(&out[pos]);
        pos += 4 + (n < 0 ? 0 : (size_t)n);
        ends.push_back(pos);
    }
    return ends;
}

// A stream of decodable, rejected and broken records; with a chance of an
// oversized payload (the stream's end, status 2) or a cut-off last record.
std::vector<uint8_t> mixed_stream(std::mt19937& rng, int records) {
    static const int32_t sizes[][2] = {{16, 8}, {32, 16}, {64, 32}, {20, 12}, {160, 96}};
    std::vector<uint8_t> stream;
    for (int i = 0; i < records; i++) {
        std::vector<uint8_t> payload;
        switch (rng() % 8) {
        case 0:  // out of bounds, the payload still read
            append_record(stream, 0, 8, 0, std::vector<uint8_t>(rng() % 300, 0x11));
            break;
        case 1:  // dest_buf too small
            append_record(stream, 1024, 768, 0, std::vector<uint8_t>(100, 0x22));
            break;
        case 2:  // too short after zero-word removal (silent -1)
            append_record(stream, 16, 8, 0, std::vector<uint8_t>(80, 0));
            break;
        case 3: {  // random bits: the end check decides
            std::vector<uint8_t> junk(200 + rng() % 400);
            for (auto& b : junk) b = (uint8_t)rng();
            append_record(stream, 32, 16, (int32_t)(rng() % 2), junk);
            break;
        }
        default: {
            auto& sz = sizes[rng() % 5];
            enc_image img = make_image((image_kind)(rng() % 4), sz[0], sz[1], rng());
            enc_settings s = enc_settings_for_quality(20 + (int)(rng() % 80));
            s.zero_word_every = (int)(rng() % 3);
            if (!encode_payload(img, s, payload)) payload.assign(100, 0x33);
            append_record(stream, sz[0], sz[1], (int32_t)(rng() % 2), payload);
        }
        }
    }
    switch (rng() % 4) {
    case 0: append_record(stream, 16, 8, 0, std::vector<uint8_t>()); stream.resize(stream.size() - 4);
            append_le32(stream, 200001); break;  // oversized: status 2
    case 1: if (!stream.empty()) stream.resize(stream.size() - 1 - rng() % 20); break;  // cut off
    default: break;
    }
    return stream;
}

TEST(RecordPipeline, ThreadedLoopIsTheSingleThreadedOne) {
    init_huff_tables();
    init_inverse_transform();
    std::mt19937 rng(15);
    int runs = 0, stopped_by_writes = 0, read_errors = 0;
    for (int iter = 0; iter < 120; iter++) {
        // Now and then longer than any number of slots in flight.
        const int records = iter % 10 == 0 ? 40 + (int)(rng() % 20) : (int)(rng() % 12);
        std::vector<uint8_t> stream = mixed_stream(rng, records);
        memory_run plain = run_in_memory(stream.data(), stream.size(), "bd");
        std::vector<size_t> ends = record_ends(plain.out);
        ASSERT_EQ(ends.empty() ? 0 : ends.back(), plain.out.size());

        for (int fault = 0; fault < 3; fault++) {
            memory_faults f;
            if (fault == 1) {  // the reader goes away or the output fails
                f.fail_write_at = rng() % (ends.size() + 1);
                f.write_failure = rng() % 2 ? IO_END : IO_ERROR;
            } else if (fault == 2) {
                f.read_error_at = stream.empty() ? 0 : rng() % stream.size();
            }
            memory_run single = run_in_memory(stream.data(), stream.size(), "bd", 1, f);
            for (int decoders : {2, 3, 7}) {
                memory_run threaded = run_in_memory(stream.data(), stream.size(), "bd", decoders, f);
                ASSERT_EQ(threaded.status, single.status) << "iteration " << iter << " fault " << fault;
                ASSERT_EQ(threaded.messages, single.messages) << "iteration " << iter;
                ASSERT_TRUE(threaded.out == single.out) << "iteration " << iter << " decoders " << decoders;
                runs++;
            }
            // Faults only cut the stream short: what is written is a
            // prefix of whole records of the undisturbed run.
            ASSERT_LE(single.out.size(), plain.out.size());
            ASSERT_TRUE(std::equal(single.out.begin(), single.out.end(), plain.out.begin()));
            ASSERT_TRUE(single.out.empty() ||
                        std::find(ends.begin(), ends.end(), single.out.size()) != ends.end());
            if (fault == 1 && f.fail_write_at < ends.size()) {
                stopped_by_writes++;
                EXPECT_EQ(single.out.size(), f.fail_write_at ? ends[f.fail_write_at - 1] : 0);
                EXPECT_EQ(single.status, f.write_failure == IO_ERROR ? 1 : 0);
            }
            if (fault == 2 && single.status == 1) {
                read_errors++;
                // The read error is the last word, after every earlier record's.
                const std::string tail = "bd: error reading: Input/output error\n";
                ASSERT_GE(single.messages.size(), tail.size());
                EXPECT_EQ(single.messages.substr(single.messages.size() - tail.size()), tail);
            }
        }
    }
    EXPECT_EQ(runs, 120 * 3 * 3);
    // The streams really exercised the stops.
    EXPECT_GT(stopped_by_writes, 50);
    EXPECT_GT(read_errors, 50);
}

}  // namespace
