/*
 * Builds the desktop program's fixed configuration: identity, windows, content security policy,
 * packaging lists, permissions and a drawn icon. build_app_context fills it in and fails if the
 * version text does not parse. The large-stack variant runs that same function on a thread of its
 * own, waits for it and hands back the result. Other helpers read a finished context, to find a
 * window by label or to derive the policy of one page.
 */
#include "config/app_context.h"

#include <pthread.h>

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace vl {

namespace {

Result<uint64_t> parse_number(std::string_view text) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "0" passes, while "01", "1a", "-1", an empty part and a number beyond 64 bits are refused.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || (text.size() > 1 && text[0] == '0'))
        return fail(fmt::format("invalid version number \"{}\"", text));
    return value;
}

// The program's icon at 32 pixels: a teal disc with a white microphone.
WindowIcon make_default_icon() {
    WindowIcon icon{32, 32, std::vector<uint8_t>(32 * 32 * 4, 0)};
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // Distances are taken from pixel centres, which makes the disc symmetric: columns 15
            // and 16 lie at -0.5 and 0.5.
            double dx = x + 0.5 - 16, dy = y + 0.5 - 16;
            double r = std::sqrt(dx * dx + dy * dy);
            uint8_t* p = &icon.rgba[(y * 32 + x) * 4];
            // Pixels outside the disc keep the zero fill and stay fully transparent.
            if (r > 15.5) continue;
            // `dy` grows downwards, so the capsule reaches from 9 above the centre to 3 below it,
            // and the stem and foot continue from there.
            bool capsule = std::abs(dx) <= 3.5 && dy >= -9 && dy <= 3;
            bool stand = (std::abs(dx) <= 1 && dy > 3 && dy <= 9) || (std::abs(dx) <= 5 && dy > 8 && dy <= 9.5);
            bool white = capsule || stand;
            p[0] = white ? 255 : 18;
            p[1] = white ? 255 : 132;
            p[2] = white ? 255 : 126;
            // The outermost pixel of the radius fades out to smooth the edge: at r = 15 the alpha
            // is 127.
            p[3] = r > 14.5 ? uint8_t(255 * (15.5 - r)) : 255;
        }
    }
    return icon;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
    SemVer version;
    // The build part is cut off first because it may contain a dash itself: "1.2.0+a-b" has the
    // build "a-b" and no pre-release part.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        version.pre = std::string(text.substr(dash + 1));
        text = text.substr(0, dash);
    }
    uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return fail(fmt::format("invalid version \"{}\"", text));
        auto number = parse_number(text.substr(0, dot));
        if (!number) return fail(number.error());
        *parts[i] = *number;
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    return version;
}

std::string format_semver(const SemVer& v) {
    std::string text = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
    if (!v.pre.empty()) text += "-" + v.pre;
    if (!v.build.empty()) text += "+" + v.build;
    return text;
}

// The pointer refers into `windows`, so it holds only while the context lives and that vector is
// unchanged; an unknown label gives null.
const WindowSpec* AppContext::window(std::string_view label) const {
    for (const auto& spec : windows)
        if (spec.label == label) return &spec;
    return nullptr;
}

Result<AppContext> build_app_context(AssetSet assets) {
    AppContext context;
    context.product_name = "Velloran";
    context.version = "0.14.1";
    context.identifier = "com.olvenmark.stt";

    WindowSpec main;
    main.label = "main";
    main.page = "index.html";
    main.title = "Velloran";
    main.width = 1100;
    main.height = 720;
    main.min_size = {{840, 560}};

    // The overlay and the indicator share their frameless, floating form.
    WindowSpec floating;
    floating.decorations = false;
    floating.transparent = true;
    floating.always_on_top = true;
    floating.skip_taskbar = true;
    floating.focusable = false;
    floating.maximizable = false;
    floating.minimizable = false;
    floating.shadow = false;

    WindowSpec overlay = floating;
    overlay.label = "overlay";
    overlay.page = "overlay.html";
    overlay.title = "Velloran Subtitles";
    overlay.width = 780;
    overlay.height = 170;
    overlay.min_size = {{320, 100}};

    WindowSpec indicator = floating;
    indicator.label = "indicator";
    indicator.page = "indicator.html";
    indicator.title = "Velloran Listening";
    indicator.width = 250;
    indicator.height = 66;
    indicator.resizable = false;

    context.windows = {main, overlay, indicator};
    context.security.csp = "default-src 'self'; style-src 'self' 'unsafe-inline'";
    context.packaging.external_binaries = {"binaries/velloran-mcp"};
    context.packaging.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};
    context.assets = assets;
    context.default_icon = make_default_icon();

    auto version = parse_semver(context.version);
    if (!version) return fail(version.error());
    context.package_info = {context.product_name, *version, "", "Velloran \u2014 local speech-to-text"};
    context.permissions = build_permission_table();
    return context;
}

std::string page_csp(const AppContext& context, std::string_view page_path) {
    std::string csp = context.security.csp;
    if (!context.security.modify_csp) return csp;
    csp += "; script-src 'self'";
    // The hashes are further sources of the script-src directive opened above, so they have to
    // follow it directly, separated by spaces and without a semicolon.
    for (const auto& hash : context.assets.script_hashes(page_path)) {
        csp += ' ';
        csp += hash.text;
    }
    return csp;
}

Result<AppContext> build_app_context_on_large_stack(AssetSet assets) {
    struct Job {
        AssetSet assets;
        // A placeholder error, which the thread replaces with the real result.
        Result<AppContext> result = fail("application context was not built");
    } job{assets};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return fail("unable to create thread with 8MiB stack");
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            auto* j = static_cast<Job*>(arg);
            j->result = build_app_context(j->assets);
            return nullptr;
        },
        &job);
    // The attributes are needed only for creating the thread, and releasing them before the test
    // of `rc` covers both outcomes.
    pthread_attr_destroy(&attr);
    if (rc != 0) return fail("unable to create thread with 8MiB stack");
    // `job` lives on this function's stack and the thread writes to it, so the function must not
    // return before the thread has ended.
    pthread_join(thread, nullptr);
    // A member of a local variable is not moved implicitly on return, so the move is spelled out
    // to avoid a copy.
    return std::move(job.result);
}

}  // namespace vl
