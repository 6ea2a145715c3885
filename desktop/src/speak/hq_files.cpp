/*
 * Turns the voice pack's JSON texts into plain structs. Each parse function runs
 * json::read_records over the text, and the helpers read nested parts through the same
 * RecordReader, so a fault at any depth comes back as one error. Parsing keeps a style tensor's
 * nested lists and its dims as written; check_style_tensor is the later step that compares the two
 * and flattens the values.
 */
#include "speak/hq_files.h"

#include <fmt/format.h>

#include "common/json_record.h"

namespace vl {

namespace {

using json::RecordReader;

// The callback's field number is the position in the name list, so the list and the branches have
// to be changed together.
HqAe read_ae(RecordReader& r) {
    HqAe ae;
    r.record("struct HqAe", {"sample_rate", "base_chunk_size"}, [&](size_t field) {
        if (field == 0) ae.sample_rate = r.u32();
        else ae.base_chunk_size = r.u64();
    });
    return ae;
}

HqTtl read_ttl(RecordReader& r) {
    HqTtl ttl;
    r.record("struct HqTtl", {"chunk_compress_factor", "latent_dim"}, [&](size_t field) {
        if (field == 0) ttl.chunk_compress_factor = r.u64();
        else ttl.latent_dim = r.u64();
    });
    return ttl;
}

StyleTensor read_style_tensor(RecordReader& r) {
    StyleTensor tensor;
    r.record("struct StyleTensor", {"data", "dims"}, [&](size_t field) {
        if (field == 1) {
            r.array([&] { tensor.dims.push_back(r.u64()); });
            return;
        }
        r.array([&] {
            // The references plane and row stay valid because the inner callbacks append to the
            // level below, never to the list that holds the referenced element.
            auto& plane = tensor.data.emplace_back();
            r.array([&] {
                auto& row = plane.emplace_back();
                r.array([&] { row.push_back(r.f32()); });
            });
        });
    });
    return tensor;
}

}  // namespace

Result<HqCfg> parse_hq_config(std::string_view text) {
    HqCfg cfg;
    auto read = json::read_records(text, [&](RecordReader& r) {
        r.record("struct HqCfg", {"ae", "ttl"}, [&](size_t field) {
            if (field == 0) cfg.ae = read_ae(r);
            else cfg.ttl = read_ttl(r);
        });
    });
    if (!read) return fail(read.error());
    return cfg;
}

Result<UnicodeIndexer> parse_unicode_indexer(std::string_view text) {
    UnicodeIndexer ids;
    auto read = json::read_records(text, [&](RecordReader& r) { r.array([&] { ids.push_back(r.i64()); }); });
    if (!read) return fail(read.error());
    return ids;
}

Result<StyleFile> parse_style_file(std::string_view text) {
    StyleFile file;
    auto read = json::read_records(text, [&](RecordReader& r) {
        r.record("struct StyleFile", {"style_ttl", "style_dp"}, [&](size_t field) {
            if (field == 0) file.style_ttl = read_style_tensor(r);
            else file.style_dp = read_style_tensor(r);
        });
    });
    if (!read) return fail(read.error());
    return file;
}

Result<StyleArray> check_style_tensor(const StyleTensor& tensor) {
    // Goes first because dims[0] to dims[2] are indexed below.
    if (tensor.dims.size() != 3) return fail(fmt::format("voice style with {} dims", tensor.dims.size()));
    StyleArray out;
    for (const auto& plane : tensor.data)
        for (const auto& row : plane) out.values.insert(out.values.end(), row.begin(), row.end());
    // Dims 2, 3 and 4 need 24 values. Overflow is tested on its own because a wrapped product
    // could match by chance: 2^32, 2^32 and 1 wrap to 0, the count of an empty data list.
    uint64_t product = 0;
    bool overflow = __builtin_mul_overflow(tensor.dims[0], tensor.dims[1], &product) ||
                    __builtin_mul_overflow(product, tensor.dims[2], &product);
    if (overflow || product != out.values.size()) return fail("voice style data does not match its dims");
    out.shape = {tensor.dims[0], tensor.dims[1], tensor.dims[2]};
    return out;
}

}  // namespace vl
