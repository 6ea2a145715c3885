// Records shared by the speaker-labelling code: the error kinds, speaker spans, and the plain
// row-major arrays the speaker model's numerics work on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace vl::diar {

// A failure of speaker labelling; text() is what callers print after "[diar] ".
struct DiarError {
    enum class Kind { io, onnx, audio, model };
    Kind kind;
    std::string message;

    std::string text() const {
        switch (kind) {
            case Kind::io: return "IO error: " + message;
            case Kind::onnx: return "ONNX Runtime error: " + message;
            case Kind::audio: return "Audio processing error: " + message;
            case Kind::model: return "Model error: " + message;
        }
        return message;
    }
};

template <class T = void>
using DiarResult = std::expected<T, DiarError>;

inline std::unexpected<DiarError> diar_fail(DiarError::Kind kind, std::string message) {
    return std::unexpected<DiarError>(DiarError{kind, std::move(message)});
}

// One speaker time span in samples at 16 000 Hz; `end` is after the last sample.
struct SpeakerSegment {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t speaker = 0;
    bool operator==(const SpeakerSegment&) const = default;
};

// A rows x cols matrix of floats, row-major.
struct Matrix {
    size_t rows = 0;
    size_t cols = 0;
    std::vector<float> data;

    Matrix() = default;
    Matrix(size_t r, size_t c) : rows(r), cols(c), data(r * c, 0.0f) {}
    float& at(size_t r, size_t c) { return data[r * cols + c]; }
    float at(size_t r, size_t c) const { return data[r * cols + c]; }
    bool operator==(const Matrix&) const = default;
};

// A [batch, frames, width] array of floats, row-major (frame-major within a batch).
struct Tensor3 {
    size_t batch = 1;
    size_t frames = 0;
    size_t width = 0;
    std::vector<float> data;

    Tensor3() = default;
    Tensor3(size_t b, size_t f, size_t w) : batch(b), frames(f), width(w), data(b * f * w, 0.0f) {}
    float* row(size_t frame, size_t b = 0) { return data.data() + (b * frames + frame) * width; }
    const float* row(size_t frame, size_t b = 0) const { return data.data() + (b * frames + frame) * width; }
    float at(size_t b, size_t f, size_t w) const { return data[(b * frames + f) * width + w]; }
    bool operator==(const Tensor3&) const = default;
};

}  // namespace vl::diar
