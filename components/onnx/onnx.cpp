/*
 * Loads the ONNX Runtime library on first use and wraps its C API in owning values and sessions.
 * Session::open triggers the load through environment(), which keeps its outcome, success or
 * failure, for the rest of the process; later calls on sessions and values reach the API through
 * the global runtime pointer that the load sets. A run builds input tensors over the caller's
 * buffers and returns the outputs as Values that free themselves. Failed calls hand back a status
 * object, which take_error turns into text and releases.
 */
#include "onnx/onnx.h"

#include <onnxruntime_c_api.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "common/diag.h"
#include "common/dynlib.h"

#ifndef VELLORAN_ORT_DEFAULT_LIBRARY
#define VELLORAN_ORT_DEFAULT_LIBRARY ""
#endif

namespace vl::onnx {

namespace {

constexpr const char* kLibraryName = "libonnxruntime.so.1";

// Never deleted, so the API table stays valid for Values and Sessions destroyed late, even during
// process exit.
struct Runtime {
    DynamicLibrary library;
    const OrtApi* api = nullptr;
    OrtEnv* env = nullptr;
    OrtMemoryInfo* cpu_memory = nullptr;
};

// Runtime warnings and errors become "[onnx] ..." diagnostic lines.
void log_to_diag(void*, OrtLoggingLevel, const char* category, const char*, const char*, const char* message) {
    // A null message is read as empty text. Trailing line breaks are cut, so a message ending in a
    // carriage return and a newline loses both.
    std::string_view text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    vl::diagf("onnx", "{}: {}", category ? category : "", text);
}

Runtime* runtime = nullptr;  // set once, lives as long as the process

// The runtime's message of a failed call, with the status released.
std::string take_error(OrtStatus* status) {
    // Copied before the release, because the message belongs to the status. Needs the runtime
    // pointer set, even when called from the load itself.
    std::string text = runtime->api->GetErrorMessage(status);
    runtime->api->ReleaseStatus(status);
    return text;
}

// A null status means success. On failure the enclosing function returns at once, so this fits
// only where no raw handle still waits to be released by hand; elsewhere the status is kept in a
// variable until the cleanup is done.
#define VL_ORT_TRY(call)                                    \
    do {                                                    \
        if (OrtStatus* status_ = (call)) return fail(take_error(status_)); \
    } while (0)

Result<Runtime*> load_runtime() {
    auto path = runtime_library_path();
    auto library = DynamicLibrary::open(path);
    if (!library) return fail(library.error());
    auto get_base = library->function<const OrtApiBase*()>("OrtGetApiBase");
    if (!get_base) return fail(get_base.error());
    const OrtApiBase* base = (*get_base)();
    // GetApi returns null when the library does not support the API version this code was compiled
    // against.
    const OrtApi* api = base ? base->GetApi(ORT_API_VERSION) : nullptr;
    if (!api)
        return fail("the ONNX Runtime at " + path.string() + " does not serve API version " +
                    std::to_string(ORT_API_VERSION));
    auto* rt = new Runtime{std::move(*library), api, nullptr, nullptr};
    // Set before the first call that can fail, since take_error reads the API through it; reset to
    // null if the setup fails.
    runtime = rt;
    OrtStatus* status = api->CreateEnvWithCustomLogger(log_to_diag, nullptr, ORT_LOGGING_LEVEL_WARNING, "velloran", &rt->env);
    if (!status) status = api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &rt->cpu_memory);
    if (status) {
        std::string text = take_error(status);
        runtime = nullptr;  // the library stays loaded; it is never unloaded once touched
        return fail(text);
    }
    return rt;
}

const Result<Runtime*>& environment() {
    // The static is initialised once, under the language's own guard against concurrent first
    // calls. A failure is kept as well, so later calls repeat the same error without another
    // attempt.
    static const Result<Runtime*> loaded = load_runtime();
    return loaded;
}

ONNXTensorElementDataType ort_type(ElementType type) {
    switch (type) {
        case ElementType::float32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
        case ElementType::int64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
        case ElementType::other: break;
    }
    return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
}

const char* type_name(ONNXTensorElementDataType type) {
    switch (type) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "uint16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "int16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "float64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "uint32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "uint64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bfloat16";
        default: return "another type";
    }
}

// The type-and-shape record of a tensor value; an error when the value is no tensor.
struct TensorInfo {
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    std::vector<int64_t> shape;
};

// The null check comes before any use of the runtime pointer, so an empty Value gives an error
// even if nothing was loaded.
Result<TensorInfo> tensor_info(const OrtValue* value) {
    if (!value) return fail("the value is empty");
    const OrtApi* api = runtime->api;
    ONNXType kind = ONNX_TYPE_UNKNOWN;
    VL_ORT_TRY(api->GetValueType(value, &kind));
    if (kind != ONNX_TYPE_TENSOR) return fail("the value is not a tensor");
    OrtTensorTypeAndShapeInfo* info = nullptr;
    VL_ORT_TRY(api->GetTensorTypeAndShape(value, &info));
    TensorInfo out;
    size_t rank = 0;
    // Each step runs only if the ones before it succeeded, and the first failure is carried past
    // the release of info, so the record is freed before the error returns.
    OrtStatus* status = api->GetTensorElementType(info, &out.type);
    if (!status) status = api->GetDimensionsCount(info, &rank);
    if (!status) {
        out.shape.resize(rank);
        status = api->GetDimensions(info, out.shape.data(), rank);
    }
    api->ReleaseTensorTypeAndShapeInfo(info);
    if (status) return fail(take_error(status));
    return out;
}

}  // namespace

// Tries four places and returns the first that applies: the environment variable, a copy next to
// the executable, the path fixed at build time, then the bare name, which leaves the search to the
// dynamic loader. The variable is taken without checking that the file exists, so a wrong one
// shows up as a load error rather than falling through.
std::filesystem::path runtime_library_path() {
    if (const char* env = std::getenv("VELLORAN_ONNXRUNTIME"); env && *env) return env;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        auto beside = exe.parent_path() / kLibraryName;
        if (std::filesystem::exists(beside, ec)) return beside;
    }
    std::filesystem::path built_in = VELLORAN_ORT_DEFAULT_LIBRARY;
    if (!built_in.empty()) return built_in;
    return kLibraryName;
}

Result<void> ensure_environment() {
    const auto& env = environment();
    if (!env) return fail(env.error());
    return {};
}

// Keeps the pointer, not a copy: the caller's buffer must stay alive until the run that uses the
// tensor has returned. The shape must describe the same number of elements as the data: {2, 3}
// goes with 6 floats, passed on as 24 bytes.
InputTensor InputTensor::f32(std::string name, std::vector<int64_t> shape, std::span<const float> data) {
    return {std::move(name), ElementType::float32, std::move(shape), data.data(), data.size_bytes()};
}

InputTensor InputTensor::i64(std::string name, std::vector<int64_t> shape, std::span<const int64_t> data) {
    return {std::move(name), ElementType::int64, std::move(shape), data.data(), data.size_bytes()};
}

Value& Value::operator=(Value&& other) noexcept {
    if (this != &other) {
        // A non-null value was made by the runtime, so the pointer is set. Nulling the source
        // afterwards keeps its destructor from releasing the same tensor again.
        if (value_) runtime->api->ReleaseValue(value_);
        value_ = other.value_;
        other.value_ = nullptr;
    }
    return *this;
}

Value::~Value() {
    if (value_) runtime->api->ReleaseValue(value_);
}

Result<ElementType> Value::element_type() const {
    auto info = tensor_info(value_);
    if (!info) return fail(info.error());
    switch (info->type) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return ElementType::float32;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return ElementType::int64;
        default: return ElementType::other;
    }
}

Result<std::vector<int64_t>> Value::shape() const {
    auto info = tensor_info(value_);
    if (!info) return fail(info.error());
    return info->shape;
}

Result<std::span<const float>> Value::float_data() const {
    auto info = tensor_info(value_);
    if (!info) return fail(info.error());
    if (info->type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        return fail(std::string("the tensor holds ") + type_name(info->type) + " elements, not float32");
    // The product starts at 1, which is right for a scalar without dimensions; {2, 3} gives 6, and
    // any dimension of zero or less makes the count 0.
    size_t count = 1;
    for (int64_t d : info->shape) count *= d > 0 ? size_t(d) : 0;
    void* data = nullptr;
    VL_ORT_TRY(runtime->api->GetTensorMutableData(value_, &data));
    if (count == 0) return std::span<const float>{};
    // The span points into the tensor's own memory and is valid only while that tensor is alive.
    return std::span<const float>(static_cast<const float*>(data), count);
}

Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        if (session_) runtime->api->ReleaseSession(session_);
        session_ = other.session_;
        other.session_ = nullptr;
    }
    return *this;
}

Session::~Session() {
    if (session_) runtime->api->ReleaseSession(session_);
}

Result<Session> Session::open(const std::filesystem::path& path, const SessionOptions& options) {
    auto env = environment();
    if (!env) return fail(env.error());
    const OrtApi* api = (*env)->api;

    OrtSessionOptions* opts = nullptr;
    VL_ORT_TRY(api->CreateSessionOptions(&opts));
    // The setters are chained on one status, so a failure in any of them leads to a single place
    // that frees the options.
    OrtStatus* status =
        api->SetSessionGraphOptimizationLevel(opts, static_cast<GraphOptimizationLevel>(options.graph_optimization));
    if (!status) status = api->SetIntraOpNumThreads(opts, options.intra_op_threads);
    if (!status) status = api->SetInterOpNumThreads(opts, options.inter_op_threads);
    if (status) {
        api->ReleaseSessionOptions(opts);
        return fail(take_error(status));
    }

    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        api->ReleaseSessionOptions(opts);
        return fail("File at `" + path.string() + "` does not exist");
    }

    OrtSession* session = nullptr;
    status = api->CreateSession((*env)->env, path.c_str(), opts, &session);
    api->ReleaseSessionOptions(opts);
    if (status) return fail(take_error(status));
    return Session(session);
}

Result<std::optional<std::string>> Session::custom_metadata(const std::string& key) const {
    if (!session_) return fail("no session");
    const OrtApi* api = runtime->api;
    OrtModelMetadata* metadata = nullptr;
    VL_ORT_TRY(api->SessionGetModelMetadata(session_, &metadata));
    OrtAllocator* allocator = nullptr;
    char* value = nullptr;
    OrtStatus* status = api->GetAllocatorWithDefaultOptions(&allocator);
    if (!status) status = api->ModelMetadataLookupCustomMetadataMap(metadata, allocator, key.c_str(), &value);
    api->ReleaseModelMetadata(metadata);
    if (status) return fail(take_error(status));
    // A key the model lacks is a success with an empty optional, unlike a failed lookup, which is
    // an error.
    if (!value) return std::optional<std::string>{};
    std::string text = value;
    // The text is already copied, so a failed free does not spoil the result; take_error is called
    // only to release its status.
    if (OrtStatus* freed = api->AllocatorFree(allocator, value)) take_error(freed);
    return std::optional<std::string>(std::move(text));
}

Result<std::vector<std::string>> Session::output_names() const {
    if (!session_) return fail("no session");
    const OrtApi* api = runtime->api;
    size_t count = 0;
    VL_ORT_TRY(api->SessionGetOutputCount(session_, &count));
    OrtAllocator* allocator = nullptr;
    VL_ORT_TRY(api->GetAllocatorWithDefaultOptions(&allocator));
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i) {
        char* name = nullptr;
        VL_ORT_TRY(api->SessionGetOutputName(session_, i, allocator, &name));
        names.emplace_back(name);
        if (OrtStatus* freed = api->AllocatorFree(allocator, name)) take_error(freed);
    }
    return names;
}

// Results come back in the order of output_names. The inputs and their buffers must stay alive and
// unchanged until this returns, as the tensors made from them do not copy the data.
Result<std::vector<Value>> Session::run(std::span<const InputTensor> inputs, std::span<const std::string> output_names) {
    if (!session_) return fail("no session");
    const OrtApi* api = runtime->api;
    static const int64_t empty_placeholder = 0;  // a valid address for tensors with no elements

    std::vector<Value> input_values;  // released when the run returns
    std::vector<const OrtValue*> input_ptrs;
    std::vector<const char*> input_names;
    for (const auto& in : inputs) {
        OrtValue* value = nullptr;
        // A span without elements may have a null pointer, so a tensor of 0 bytes gets the
        // placeholder's address. The const_cast is needed because the API takes a mutable pointer.
        void* data = const_cast<void*>(in.bytes ? in.data : &empty_placeholder);
        VL_ORT_TRY(api->CreateTensorWithDataAsOrtValue(runtime->cpu_memory, data, in.bytes, in.shape.data(),
                                                       in.shape.size(), ort_type(in.type), &value));
        // Owned at once, so if a later input or the run itself fails, the tensors made so far are
        // released on return.
        input_values.emplace_back(value);
        input_ptrs.push_back(value);
        input_names.push_back(in.name.c_str());
    }
    std::vector<const char*> out_names;
    for (const auto& name : output_names) out_names.push_back(name.c_str());
    // Null entries ask the runtime to allocate the outputs itself; the Values built below then own
    // them.
    std::vector<OrtValue*> outputs(out_names.size(), nullptr);
    VL_ORT_TRY(api->Run(session_, nullptr, input_names.data(), input_ptrs.data(), input_ptrs.size(), out_names.data(),
                        out_names.size(), outputs.data()));
    std::vector<Value> result;
    result.reserve(outputs.size());
    for (OrtValue* v : outputs) result.emplace_back(v);
    return result;
}

}  // namespace vl::onnx
