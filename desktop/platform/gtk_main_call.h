// Runs a function on the thread that runs GLib's default main loop (where GTK and the GDK
// display may be used) and waits for it. Called there already, or while no thread runs the
// loop, it runs at once.
#pragma once

#include <glib.h>

#include <functional>
#include <future>

namespace vl {

template <class T>
T call_on_main_loop(std::function<T()> fn) {
    GMainContext* context = g_main_context_default();
    // The loop's own thread, or no loop running at all (start-up, tests): run here.
    if (g_main_context_acquire(context)) {
        struct Release {
            GMainContext* c;
            ~Release() { g_main_context_release(c); }
        } release{context};
        return fn();
    }
    struct Call {
        std::function<T()> fn;
        std::promise<T> done;
    } call{std::move(fn), {}};
    auto result = call.done.get_future();
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* c = static_cast<Call*>(data);
            if constexpr (std::is_void_v<T>) {
                c->fn();
                c->done.set_value();
            } else {
                c->done.set_value(c->fn());
            }
            return G_SOURCE_REMOVE;
        },
        &call, nullptr);
    g_source_attach(source, context);
    g_source_unref(source);
    return result.get();
}

}  // namespace vl
