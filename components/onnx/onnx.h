// The one process-wide ONNX Runtime environment and the parts of its C API the app uses:
// sessions from model files, custom metadata, and runs with named tensors in and out.
//
// The runtime library is loaded at run time from, in this order: the file named by the
// environment variable VELLORAN_ONNXRUNTIME; "libonnxruntime.so.1" beside the running executable;
// the location scripts/setup laid it out in when the program was built.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

struct OrtValue;
struct OrtSession;

namespace vl::onnx {

// The path the runtime library is (or would be) loaded from.
std::filesystem::path runtime_library_path();

// Loads the runtime and creates the environment on first use; later calls return the outcome of
// the first. Safe to call from any thread.
Result<void> ensure_environment();

enum class ElementType { float32, int64, other };

enum class GraphOptimization { disable_all = 0, basic = 1, extended = 2, layout = 3, all = 99 };

struct SessionOptions {
    GraphOptimization graph_optimization = GraphOptimization::all;
    int intra_op_threads = 0;  // 0: the runtime's default
    int inter_op_threads = 0;
};

// A view of caller-owned data given to a run by name; the data must outlive the run.
struct InputTensor {
    std::string name;
    ElementType type = ElementType::float32;
    std::vector<int64_t> shape;
    const void* data = nullptr;
    size_t bytes = 0;

    static InputTensor f32(std::string name, std::vector<int64_t> shape, std::span<const float> data);
    static InputTensor i64(std::string name, std::vector<int64_t> shape, std::span<const int64_t> data);
};

// An output value of a run, owned.
class Value {
public:
    Value() = default;
    explicit Value(OrtValue* value) : value_(value) {}
    Value(Value&& other) noexcept : value_(other.value_) { other.value_ = nullptr; }
    Value& operator=(Value&& other) noexcept;
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    ~Value();

    // The element type of a tensor; an error when the value is not a tensor.
    Result<ElementType> element_type() const;
    Result<std::vector<int64_t>> shape() const;
    // The elements of a float32 tensor; an error naming the actual type otherwise.
    Result<std::span<const float>> float_data() const;

private:
    OrtValue* value_ = nullptr;
};

class Session {
public:
    // Fails with "File at `{path}` does not exist" before the runtime reads anything when there is
    // no file at `path`; otherwise with the runtime's own message.
    static Result<Session> open(const std::filesystem::path& path, const SessionOptions& options);

    Session() = default;
    Session(Session&& other) noexcept : session_(other.session_) { other.session_ = nullptr; }
    Session& operator=(Session&& other) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    explicit operator bool() const { return session_ != nullptr; }

    // The value of `key` in the model's custom metadata map; nothing when the key is absent.
    Result<std::optional<std::string>> custom_metadata(const std::string& key) const;

    // The names of the model's outputs, in the graph's order.
    Result<std::vector<std::string>> output_names() const;

    // Runs with the given inputs and returns the named outputs in the order asked for.
    Result<std::vector<Value>> run(std::span<const InputTensor> inputs, std::span<const std::string> output_names);

private:
    explicit Session(OrtSession* session) : session_(session) {}
    OrtSession* session_ = nullptr;
};

}  // namespace vl::onnx
