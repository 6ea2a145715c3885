// The desktop shell on GTK 3 and WebKitGTK: windows, the app:// page scheme, the command
// bridge, events, window operations, dialogs and the link opener.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <climits>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "common/diag.h"
#include "common/paths.h"
#include "platform/shell.h"
#include "platform/shell_internal.h"

namespace vl {

using json = nlohmann::json;

// ---- replies ---------------------------------------------------------------------------------

namespace detail {

// One pending command's answer, shared by the copies of its CommandReply. The last copy to go runs
// the destructor, so a handler that drops its reply without answering still gives the page an
// error instead of a promise that never settles.
struct ReplyState {
    std::mutex mutex;
    bool answered = false;
    std::string command;
    std::function<void(Result<nlohmann::ordered_json>)> deliver;

    ~ReplyState() {
        // No lock is taken here, because a destructor runs when no other owner is left. The
        // members are destroyed after this body, so the command name and the callback can still be
        // used.
        if (!answered && deliver) deliver(fail(fmt::format("command {} ended without an answer", command)));
    }
};

}  // namespace detail

// The first answer wins. Under the lock the answered flag is set and the callback moved out, so
// two threads answering at once deliver one result and the later one returns without effect.
void CommandReply::answer(Result<nlohmann::ordered_json> result) const {
    std::function<void(Result<nlohmann::ordered_json>)> deliver;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->answered) return;
        state_->answered = true;
        deliver = std::move(state_->deliver);
    }
    // Called with the lock released, so whatever the callback does cannot deadlock on this state.
    // The callback and what it captured are destroyed when this method returns.
    if (deliver) deliver(std::move(result));
}

// A plain json object keeps its keys sorted by name, so a handler to whom the order of keys
// matters has to pass an ordered_json to answer instead.
void CommandReply::ok(json value) const { answer(std::move(value)); }
void CommandReply::error(std::string message) const { answer(fail(std::move(message))); }

// ---- main-thread queue -----------------------------------------------------------------------

void MainQueue::post(std::function<void()> task) {
    // Can be called from any thread; the task later runs on the thread of the default main loop.
    // After close the task is dropped without being run, and the caller is not told.
    std::lock_guard lock(mutex_);
    if (!alive_) return;
    tasks_.push_back(std::move(task));
    // One idle source serves a whole batch: while it is pending, further tasks just join the
    // deque. Three posts in a row give one drain that runs three tasks in the order posted.
    if (scheduled_) return;
    scheduled_ = true;
    // The source holds a shared_ptr of its own on the heap, so the queue outlives its owner if the
    // source is still pending. GLib calls the second lambda when the source is destroyed, run or
    // not, and that frees it. shared_from_this needs the queue to be owned by a shared_ptr
    // already, as it is in GtkShell.
    auto* self = new std::shared_ptr<MainQueue>(shared_from_this());
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::shared_ptr<MainQueue>*>(data))->drain();
            return G_SOURCE_REMOVE;
        },
        self, [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
}

// Takes the whole batch under the lock and runs it without the lock, so a task may call post
// itself. Since scheduled_ is cleared in the same step, such a post adds a new idle source and its
// task runs in a later pass, after the present batch.
void MainQueue::drain() {
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
        scheduled_ = false;
    }
    for (auto& task : tasks) task();
}

// Tasks still in the deque are discarded unrun. A batch that drain has already swapped out is not
// affected and runs to its end.
void MainQueue::close() {
    std::lock_guard lock(mutex_);
    alive_ = false;
    tasks_.clear();
}

namespace {

// Read once, in GtkShell::startup. While it is null no control channel is started.
TestControlStart test_control_start = nullptr;

// Compact output that leaves non-ASCII text as it is. With the replace handler a string of invalid
// UTF-8 gets replacement characters; the default handler would throw.
std::string json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The closing slash is part of the test: the origin is compared as a prefix, and without the slash
// a host such as localhost2 would pass as well.
constexpr std::string_view app_origin = "app://localhost/";
// Belongs to no "plugin:" facility. on_message picks it out before route_command, so
// write_clipboard makes its own permission check.
constexpr std::string_view clipboard_command = "clipboard|write_text";
constexpr std::string_view policy_violation_prefix = "content security policy violation";

// The type follows from the end of the path, compared with case: "/a.woff2" gives font/woff2,
// while "/a.WOFF2" gets the general type below.
std::string content_type(std::string_view path) {
    static const std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html"},      {".js", "text/javascript"}, {".mjs", "text/javascript"},
        {".css", "text/css"},        {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},       {".ico", "image/x-icon"},   {".woff2", "font/woff2"},
        {".woff", "font/woff"},      {".ttf", "font/ttf"},       {".wasm", "application/wasm"},
        {".txt", "text/plain"},
    };
    for (auto [ext, type] : types)
        if (path.ends_with(ext)) return std::string(type);
    // serve sends "nosniff" with each file, so the web view will not guess a better type. A new
    // kind of script or style sheet therefore needs an entry in the table before pages can load
    // it.
    return "application/octet-stream";
}

// Owns the GError that a GLib call stores through the address of its member. The pointer has to be
// null when it is passed, so use a fresh object for each call.
struct GErrorPtr {
    GError* error = nullptr;
    ~GErrorPtr() {
        if (error) g_error_free(error);
    }
    std::string text() const { return error ? error->message : "unknown error"; }
};

class GtkShell;

// A drag over a window's web view, from its first motion until it leaves or is dropped.
struct DragState {
    GdkDragContext* context = nullptr;  // held while the drag lasts
    bool requested = false;              // the file list was asked of the source
    bool received = false;               // ... and has arrived in `paths`
    bool entered = false;                // "enter" was sent
    bool dropping = false;               // dropped before the file list arrived
    guint drop_time = 0;
    guint leave_source = 0;  // a "leave" waiting to see whether a drop follows
    std::vector<std::string> paths;
};

// Signal handlers and idle callbacks keep the address of this struct as their data, so it must not
// move. It lives in a std::map, whose nodes stay in place when others are added. The spec points
// into the shared context, which the shell keeps alive.
struct Window {
    GtkShell* shell = nullptr;
    const WindowSpec* spec = nullptr;
    GtkWidget* widget = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    // Kept here because the input shape can be set on a realized widget only; apply_input_shape
    // reads it again whenever the window is shown or mapped.
    bool ignore_cursor = false;
    // The last position reported to the page or noted at mapping, in physical pixels. The starting
    // value differs from any real position, so a first comparison counts as a move.
    int last_x = INT_MIN, last_y = INT_MIN;
    DragState drag;
};

// The local paths among the URIs of a dropped "text/uri-list". Other URIs are ignored, and so
// are file URIs of another host. A path that is not valid UTF-8 cannot travel in the page's
// JSON without becoming another path, so it is left out and named in the log.
std::vector<std::string> dropped_paths(GtkSelectionData* data) {
    std::vector<std::string> paths;
    char** uris = gtk_selection_data_get_uris(data);
    if (!uris) return paths;
    for (char** uri = uris; *uri; ++uri) {
        char* host = nullptr;
        char* path = g_filename_from_uri(*uri, &host, nullptr);
        if (!path) continue;
        // A file URI may name the machine it belongs to. No host, "localhost" and this machine's
        // own name mean a local file; a path from elsewhere could name a different file here.
        bool local = !host || g_ascii_strcasecmp(host, "localhost") == 0 || g_strcmp0(host, g_get_host_name()) == 0;
        if (!local) {
            diagf("webview", "dropped file of another host ignored: {}", *uri);
        } else if (!g_utf8_validate(path, -1, nullptr)) {
            diagf("webview", "dropped file ignored, its name is not valid UTF-8: {}", *uri);
        } else {
            paths.emplace_back(path);
        }
        g_free(path);
        g_free(host);
    }
    g_strfreev(uris);
    return paths;
}

bool offers_uri_list(GdkDragContext* context) {
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    // Atoms are interned, so equal names have equal pointers and no string comparison is needed.
    // The list belongs to the drag context and is not freed here.
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    return false;
}

// GTK and WebKit objects are touched on the thread that called run. Work from other threads gets
// there through queue_, either by post or by on_window. Entries of windows_ are made in startup
// and not removed afterwards, so pointers to them, in signal handlers and elsewhere, stay good
// while the shell exists.
class GtkShell final : public Shell, public ShellInternals {
public:
    GtkShell(std::shared_ptr<const AppContext> context, ShellOptions options)
        : context_(std::move(context)), options_(std::move(options)), queue_(std::make_shared<MainQueue>()) {}

    // Covers a shell whose run was never called. After run both steps have been done already, and
    // doing them again has no effect.
    ~GtkShell() override {
        control_.reset();
        queue_->close();
    }

    int run(int, char**) override {
        // Recorded before GTK starts, because on_window compares against it to choose between
        // acting at once and posting.
        main_thread_ = std::this_thread::get_id();
        // With a unique application a second process passes its activation to the first, and its
        // own run returns without "startup", so it creates no windows. Non-unique processes know
        // nothing of each other.
        GApplicationFlags flags = options_.single_instance ? G_APPLICATION_FLAGS_NONE : G_APPLICATION_NON_UNIQUE;
        // The global hotkey and the typing of dictated text work on X11 only: under a Wayland
        // session the windows run through XWayland too, so that all of it shares one display.
        gdk_set_allowed_backends("x11");
        app_ = gtk_application_new(context_->identifier.c_str(), flags);
        // The application has "startup" once, before its first "activate", so the windows exist by
        // the time activate runs. The plus sign turns the lambda into the plain function pointer
        // that G_CALLBACK can cast.
        g_signal_connect(app_, "startup", G_CALLBACK(+[](GApplication*, gpointer self) {
                             static_cast<GtkShell*>(self)->startup();
                         }),
                         this);
        g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                             static_cast<GtkShell*>(self)->activate();
                         }),
                         this);
        // Blocks until the application quits. The arguments of run are not handed on, so
        // GApplication parses no command line.
        int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
        // The control channel goes first because it was given this shell and the queue. Closing
        // the queue next makes later posts from other threads harmless, and only then is the
        // application let go.
        control_.reset();
        queue_->close();
        g_object_unref(app_);
        app_ = nullptr;
        // A code given to exit takes precedence over GApplication's own status.
        return exit_code_ ? *exit_code_ : status;
    }

    void exit(int code) override {
        // Posted, so it can be called from any thread, and tasks queued earlier run first.
        post([this, code] {
            exit_code_ = code;
            if (app_) {
                // Gives back the hold taken in startup; the quit then ends the main loop without
                // waiting for windows to close.
                g_application_release(G_APPLICATION(app_));
                g_application_quit(G_APPLICATION(app_));
            }
        });
    }

    void post(std::function<void()> task) override { queue_->post(std::move(task)); }

    // Lets another process become the first instance while this one is still shutting down. The
    // call blocks its caller for up to 5000 ms. A failure is only logged, and the number the bus
    // answers with is not looked at.
    void release_instance() override {
        // The instance is the owner of the application's name on the session bus; the bus
        // answers ReleaseName once the name is free.
        if (!app_ || !options_.single_instance) return;
        GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
        if (!bus) return;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
            g_variant_new("(s)", context_->identifier.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, &error);
        if (reply) g_variant_unref(reply);
        if (error) {
            diagf("webview", "could not release the application name: {}", error->message);
            g_error_free(error);
        }
    }

    const AppContext& context() const override { return *context_; }

    // ---- events ----

    Result<> emit(std::string_view event, std::string payload_json) override {
        if (auto ok = check_event_name(event); !ok) return ok;
        deliver_to_pages(nullptr, event, payload_json);
        std::vector<std::function<void(const std::string&)>> targets;
        {
            // The matching listeners are copied out under the lock and called without it, so a
            // listener may call listen, unlisten or emit. The price is that one removed by another
            // thread in between can still be called once more. They run in the order of their ids,
            // which is the order of registration.
            std::lock_guard lock(listeners_mutex_);
            for (const auto& [id, entry] : listeners_)
                if (entry.first == event) targets.push_back(entry.second);
        }
        for (auto& target : targets) target(payload_json);
        return {};
    }

    // Reaches the pages of one window; the back end's listeners do not hear it, unlike with emit.
    Result<> emit_to(std::string_view label, std::string_view event, std::string payload_json) override {
        if (auto ok = check_event_name(event); !ok) return ok;
        const Window* window = find(label);
        if (!window) return fail(fmt::format("window {} not found", label));
        deliver_to_pages(window, event, payload_json);
        return {};
    }

    ListenerId listen(std::string event, std::function<void(const std::string&)> listener) override {
        std::lock_guard lock(listeners_mutex_);
        // Ids count upwards and are not given out twice, so an old id passed to unlisten cannot
        // remove a newer listener.
        ListenerId id = next_listener_++;
        listeners_.emplace(id, std::make_pair(std::move(event), std::move(listener)));
        return id;
    }

    // An unknown id is ignored. The call does not wait for a listener that emit is running at the
    // moment, so what the listener uses must outlive that call.
    void unlisten(ListenerId id) override {
        std::lock_guard lock(listeners_mutex_);
        listeners_.erase(id);
    }

    // ---- windows ----

    bool has_window(std::string_view label) const override { return context_->window(label) != nullptr; }

    Result<> show_window(std::string_view label) override {
        return on_window(label, [](Window& w) -> Result<> {
            gtk_widget_show(w.widget);
            // Showing a top-level window realizes it, so the shape can be set from here on; before
            // the show the call would do nothing.
            apply_input_shape(w);
            return {};
        });
    }

    Result<> hide_window(std::string_view label) override {
        return on_window(label, [](Window& w) -> Result<> {
            gtk_widget_hide(w.widget);
            return {};
        });
    }

    // Also brings up a hidden window: it is shown first, then raised and given the focus as far as
    // the window manager allows.
    Result<> focus_window(std::string_view label) override {
        return on_window(label, [](Window& w) -> Result<> {
            gtk_widget_show(w.widget);
            gtk_window_present(GTK_WINDOW(w.widget));
            apply_input_shape(w);
            return {};
        });
    }

    Result<> minimize_window(std::string_view label) override {
        return on_window(label, [](Window& w) -> Result<> {
            // Iconified before it is mapped, a window first appears minimised.
            gtk_window_iconify(GTK_WINDOW(w.widget));
            gtk_widget_show(w.widget);
            apply_input_shape(w);
            return {};
        });
    }

    Result<> set_ignore_cursor_events(std::string_view label, bool ignore) override {
        return on_window(label, [ignore](Window& w) -> Result<> {
            // Stored before it is applied: on a window not yet realized only the stored value
            // takes effect, at the next show.
            w.ignore_cursor = ignore;
            apply_input_shape(w);
            return {};
        });
    }

    Result<bool> is_window_visible(std::string_view label) const override {
        const Window* w = find(label);
        if (!w) return fail(fmt::format("window {} not found", label));
        // This is GTK's own show flag. A minimised window, or one covered by others, still counts
        // as visible.
        return bool(gtk_widget_get_visible(w->widget));
    }

    Result<MonitorInfo> primary_monitor() const override {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return fail("no display");
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        // X11 need not have a primary monitor set; the first one then stands in for it.
        if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return fail("no monitor");
        return monitor_info(monitor);
    }

    // ---- dialogs ----

    void open_dialog(const FileDialogOptions& options, std::function<void(std::vector<std::string>)> done) override {
        auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkWidget* dialog = file_dialog(options, action, "_Open");
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), options.multiple);
        run_dialog(dialog, [done = std::move(done)](GtkWidget* d, int response) {
            std::vector<std::string> paths;
            if (response == GTK_RESPONSE_ACCEPT) {
                // Each name in the list is a string of its own and is freed in the loop, the list
                // itself afterwards.
                GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                for (GSList* f = files; f; f = f->next) {
                    paths.emplace_back(static_cast<char*>(f->data));
                    g_free(f->data);
                }
                g_slist_free(files);
            }
            done(std::move(paths));
        });
    }

    void save_dialog(const FileDialogOptions& options, std::function<void(std::optional<std::string>)> done) override {
        GtkWidget* dialog = file_dialog(options, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
        // GTK asks before an existing file is chosen, so a path that reaches the callback may name
        // a file the user has agreed to replace.
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
        run_dialog(dialog, [done = std::move(done)](GtkWidget* d, int response) {
            std::optional<std::string> path;
            if (response == GTK_RESPONSE_ACCEPT) {
                if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                    path = name;
                    g_free(name);
                }
            }
            done(std::move(path));
        });
    }

    void message_dialog(const MessageDialogOptions& options, std::function<void(bool)> done) override {
        GtkMessageType type = options.kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                              : options.kind == MessageKind::error ? GTK_MESSAGE_ERROR
                                                                   : GTK_MESSAGE_INFO;
        // GTK's button sets carry fixed labels, so one custom label means adding the buttons by
        // hand. With ok_cancel set, an ok_label of "Delete" and no cancel_label, the dialog gets
        // "_Cancel" and "Delete".
        bool custom = !options.ok_label.empty() || !options.cancel_label.empty();
        GtkButtonsType buttons = custom ? GTK_BUTTONS_NONE : options.ok_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK;
        // The message goes in as an argument of "%s", so a percent sign in it is not read as a
        // format.
        GtkWidget* dialog = gtk_message_dialog_new(parent_window(), GTK_DIALOG_MODAL, type, buttons, "%s",
                                                   options.message.c_str());
        if (custom) {
            // A cancel label counts only together with ok_cancel; without it the dialog has the OK
            // button alone.
            if (options.ok_cancel)
                gtk_dialog_add_button(GTK_DIALOG(dialog),
                                      options.cancel_label.empty() ? "_Cancel" : options.cancel_label.c_str(),
                                      GTK_RESPONSE_CANCEL);
            gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.empty() ? "_OK" : options.ok_label.c_str(),
                                  GTK_RESPONSE_OK);
        }
        if (!options.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
        // Closing the dialog by its frame or with Escape gives another response code, so it counts
        // as a refusal, like Cancel.
        run_dialog(dialog, [done = std::move(done)](GtkWidget*, int response) { done(response == GTK_RESPONSE_OK); });
    }

    // ---- link opener ----

    Result<> open_url(std::string_view url) override {
        GErrorPtr error;
        // GLib needs a terminated string, which a string_view does not promise.
        std::string address(url);
        if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error.error)) return fail(error.text());
        return {};
    }

    // ---- what the test control channel reaches ----

    void eval_in_window(std::string_view label, const std::string& body,
                        std::function<void(Result<json>)> done) override {
        Window* w = find(label);
        if (!w) return done(fail(fmt::format("window {} not found", label)));
        // Ownership passes through the C callback as a bare pointer; the completion lambda takes
        // it back into a unique_ptr, which frees it on each of its return paths.
        auto* callback = new std::function<void(Result<json>)>(std::move(done));
        // The text is the body of an async function, not an expression: "return 1 + 1" yields 2,
        // while "1 + 1" yields undefined. A promise it returns is awaited before the completion
        // runs.
        webkit_web_view_call_async_javascript_function(
            w->view, body.c_str(), gssize(body.size()), nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::function<void(Result<json>)>> done(
                    static_cast<std::function<void(Result<json>)>*>(data));
                GErrorPtr error;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error.error);
                if (!value) return (*done)(fail(error.text()));
                json out = nullptr;
                // JSON has no undefined, so both undefined and null reach the callback as a JSON
                // null.
                if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
                    char* text = jsc_value_to_json(value, 0);
                    if (text) {
                        out = json::parse(text, nullptr, false);
                        g_free(text);
                    }
                }
                g_object_unref(value);
                (*done)(std::move(out));
            },
            callback);
    }

    json window_states() override {
        json states = json::object();
        for (auto& [label, w] : windows_) {
            // Positions and sizes are physical pixels including the frame, as the page commands
            // give them.
            auto [x, y, width, height] = outer_geometry(w);
            const char* uri = webkit_web_view_get_uri(w.view);
            // The X window exists once the widget has been realized; a window never shown reports
            // a null xid.
            GdkWindow* gdk = gtk_widget_get_window(w.widget);
            states[label] = {{"visible", bool(gtk_widget_get_visible(w.widget))},
                             {"x", x},
                             {"y", y},
                             {"width", width},
                             {"height", height},
                             {"ignoreCursorEvents", w.ignore_cursor},
                             {"focused", bool(gtk_window_is_active(GTK_WINDOW(w.widget)))},
                             {"xid", gdk ? json(gdk_x11_window_get_xid(gdk)) : json(nullptr)},
                             {"uri", uri ? uri : ""}};
        }
        return states;
    }

    Shell& shell() override { return *this; }

private:
    // ---- start-up ----

    void startup() {
        // Keeps the application running whatever becomes of its windows; exit releases it.
        g_application_hold(G_APPLICATION(app_));
        WebKitWebsiteDataManager* data = nullptr;
        // Without a data folder the web view's storage is kept in memory and ends with the
        // process.
        if (auto base = local_data_dir()) {
            std::string dir = (*base / "webview").string();
            std::string cache = (*base / "webview" / "cache").string();
            data = webkit_website_data_manager_new("base-data-directory", dir.c_str(), "base-cache-directory",
                                                   cache.c_str(), nullptr);
        } else {
            data = webkit_website_data_manager_new_ephemeral();
        }
        web_context_ = webkit_web_context_new_with_website_data_manager(data);
        // The web context holds its own reference to the data manager.
        g_object_unref(data);
        // Has to be in place before create_window loads the first page, since the pages themselves
        // come over this scheme.
        webkit_web_context_register_uri_scheme(
            web_context_, "app",
            [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkShell*>(self)->serve(request); },
            this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
        // Pages of the scheme then count as a secure context, which a number of web APIs ask for;
        // the next line lets requests to it follow the CORS rules as they do for http.
        webkit_security_manager_register_uri_scheme_as_secure(security, "app");
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

        set_default_icon(context_->default_icon);
        WebKitWebView* first = nullptr;
        // The order of the windows matters: the first one's view is created from web_context_, and
        // the later ones are tied to that view.
        for (const auto& spec : context_->windows) {
            // Labels must be unique: a second spec with the same label would fill the same entry
            // again, while the signal handlers of the first window still point to it.
            Window& w = windows_[spec.label];
            w.shell = this;
            w.spec = &spec;
            create_window(w, first);
            if (!first) first = w.view;
        }
        if (test_control_start) {
            // Started when the windows exist, since the channel can evaluate scripts in them and
            // list their state. A failure is logged and the shell runs on without a channel.
            auto channel = test_control_start(*this, queue_);
            if (!channel) diagf("webview", "test control channel: {}", channel.error());
            else control_ = std::move(*channel);
        }
        // Comes last: the windows are created and their pages have begun to load, though they need
        // not have finished.
        if (options_.on_ready) options_.on_ready();
    }

    // Every window shows the application's icon (the window manager reads it as _NET_WM_ICON).
    static void set_default_icon(const WindowIcon& icon) {
        // Four bytes per pixel are required: a 32 by 32 icon needs exactly 4096. The cast to
        // size_t comes before the multiplication, so the product is not computed in a narrower
        // type. An icon whose size does not fit is left out silently.
        if (icon.width == 0 || icon.rgba.size() != size_t(icon.width) * icon.height * 4) return;
        GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        // Eight bits per sample with alpha and no padding between rows. The pixels are copied into
        // the GBytes, so the pixbuf does not depend on the context's buffer.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                      int(icon.height), int(icon.width * 4));
        g_bytes_unref(bytes);
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
    }

    void activate() {
        // The first activation is this process's own start, for which startup has already done the
        // work. Later ones come from further launches and are passed to on_second_instance.
        if (!activated_) {
            activated_ = true;
            return;
        }
        if (options_.on_second_instance) options_.on_second_instance();
    }

    // Builds a window and starts loading its page, but leaves the window hidden. The entry must
    // already hold its shell and spec, because the handlers connected here use both.
    void create_window(Window& w, WebKitWebView* related) {
        const WindowSpec& spec = *w.spec;
        w.content = webkit_user_content_manager_new();
        // Connected before the handler is registered, so no message can come in unheard. The part
        // after the two colons must equal the name registered below.
        g_signal_connect(w.content, "script-message-with-reply-received::velloran",
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                        gpointer data) -> gboolean {
                             auto* win = static_cast<Window*>(data);
                             win->shell->on_message(*win, value, reply);
                             // Tells WebKit that the reply will be given, possibly later;
                             // on_message keeps a reference to it for that.
                             return TRUE;
                         }),
                         &w);
        webkit_user_content_manager_register_script_message_handler_with_reply(w.content, "velloran", nullptr);

        // The overlay and indicator views share the main view's web process.
        if (related)
            w.view = WEBKIT_WEB_VIEW(
                g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", w.content, nullptr));
        else
            w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                  "user-content-manager", w.content, nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(w.view);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        // Scripts cannot write to the clipboard on their own; pages send a message that ends in
        // write_clipboard.
        webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
        g_signal_connect(w.view, "decide-policy",
                         G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer data) -> gboolean {
                             auto* win = static_cast<Window*>(data);
                             return win->shell->decide_policy(*win, decision, type);
                         }),
                         &w);
        // Returning TRUE suppresses the web view's own context menu, with entries such as Reload.
        g_signal_connect(w.view, "context-menu", G_CALLBACK(+[]() -> gboolean { return TRUE; }), nullptr);
        connect_drag_signals(w);

        GtkWindow* window = GTK_WINDOW(gtk_application_window_new(app_));
        w.widget = GTK_WIDGET(window);
        gtk_window_set_title(window, spec.title.c_str());
        gtk_window_set_default_size(window, int(spec.width), int(spec.height));
        if (spec.min_size) {
            GdkGeometry geometry{};
            geometry.min_width = int(spec.min_size->first);
            geometry.min_height = int(spec.min_size->second);
            gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
        }
        // GTK sizes a window that cannot be resized by what its content asks for and ignores the
        // default size, so the view has to ask for the size in the spec.
        if (!spec.resizable) {
            gtk_window_set_resizable(window, FALSE);
            gtk_widget_set_size_request(GTK_WIDGET(w.view), int(spec.width), int(spec.height));
        }
        gtk_window_set_decorated(window, spec.decorations);
        gtk_window_set_keep_above(window, spec.always_on_top);
        gtk_window_set_skip_taskbar_hint(window, spec.skip_taskbar);
        gtk_window_set_skip_pager_hint(window, spec.skip_taskbar);
        // Such a window can appear without taking the keyboard from the program the user is typing
        // in.
        if (!spec.focusable) {
            gtk_window_set_accept_focus(window, FALSE);
            gtk_window_set_focus_on_map(window, FALSE);
            gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
        }
        if (spec.transparent) {
            // The visual has to be set before the widget is realized. On a screen without an alpha
            // visual the window keeps its ordinary one.
            if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w.widget)))
                gtk_widget_set_visual(w.widget, visual);
            gtk_widget_set_app_paintable(w.widget, TRUE);
            g_signal_connect(w.widget, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                                 cairo_set_source_rgba(cr, 0, 0, 0, 0);
                                 // The source operator replaces the pixels with full transparency;
                                 // the default operator would blend a transparent colour over them
                                 // and change nothing. Returning FALSE lets the web view be drawn
                                 // on top.
                                 cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                                 cairo_paint(cr);
                                 return FALSE;
                             }),
                             nullptr);
            GdkRGBA clear{0, 0, 0, 0};
            // The view would otherwise paint an opaque background of its own over the cleared
            // window.
            webkit_web_view_set_background_color(w.view, &clear);
        }
        // The window manager functions are set on the GdkWindow, which exists from "realize" on. A
        // window that permits everything keeps the defaults. One that is only minimizable gets
        // move, close and minimize.
        g_signal_connect(w.widget, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                             const WindowSpec& s = *static_cast<Window*>(data)->spec;
                             if (s.resizable && s.maximizable && s.minimizable) return;
                             int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
                             if (s.resizable) functions |= GDK_FUNC_RESIZE;
                             if (s.maximizable) functions |= GDK_FUNC_MAXIMIZE;
                             if (s.minimizable) functions |= GDK_FUNC_MINIMIZE;
                             gdk_window_set_functions(gtk_widget_get_window(widget), GdkWMFunction(functions));
                         }),
                         &w);
        g_signal_connect(w.widget, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                             auto* win = static_cast<Window*>(data);
                             // By now the window is realized, so a choice made while it was still
                             // hidden takes effect.
                             apply_input_shape(*win);
                             // Moves are reported from where the window appeared.
                             auto geometry = outer_geometry(*win);
                             win->last_x = geometry[0];
                             win->last_y = geometry[1];
                             return FALSE;
                         }),
                         &w);
        g_signal_connect(w.widget, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
                             auto* win = static_cast<Window*>(data);
                             // The label goes to the owner, who decides what closing means; with
                             // no callback set the window is just hidden.
                             if (win->shell->options_.on_close_requested)
                                 win->shell->options_.on_close_requested(win->spec->label);
                             else
                                 gtk_widget_hide(widget);
                             // Keeps GTK from destroying the window. The entry in windows_ and the
                             // pointers to its widget and view stay usable, and the window can be
                             // shown again.
                             return TRUE;
                         }),
                         &w);
        // Comes for changes of size as well as of position; report_move sorts out the real moves.
        // FALSE leaves GTK's own handling in place.
        g_signal_connect(w.widget, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                             auto* win = static_cast<Window*>(data);
                             win->shell->report_move(*win);
                             return FALSE;
                         }),
                         &w);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w.view));
        // Only the view is shown here; the window around it waits for show_window or one of its
        // relatives.
        gtk_widget_show(GTK_WIDGET(w.view));
        std::string uri = std::string(app_origin) + spec.page;
        webkit_web_view_load_uri(w.view, uri.c_str());
    }

    // ---- files dragged onto a window ----

    // Files dragged from other programs reach the page as "window:drag-drop" {kind, paths}:
    // "enter" with the paths once, "over" while the drag moves, then "drop" with the paths or
    // "leave". The handlers run before the web view's own, which never see a drag: a drop would
    // otherwise navigate the view to the file.
    void connect_drag_signals(Window& w) {
        GtkWidget* view = GTK_WIDGET(w.view);
        // With no default behaviour and no target list GTK does nothing by itself: the handlers
        // below have to set the drag status, ask for the data and finish the drop.
        gtk_drag_dest_set(view, GtkDestDefaults(0), nullptr, 0, GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_MOVE));
        g_signal_connect(view, "drag-motion",
                         G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, int, int, guint time,
                                        gpointer data) -> gboolean {
                             auto* win = static_cast<Window*>(data);
                             win->shell->drag_motion(*win, context, time);
                             return TRUE;
                         }),
                         &w);
        g_signal_connect(view, "drag-data-received",
                         G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, int, int,
                                        GtkSelectionData* selection, guint, guint, gpointer data) {
                             // This signal and "drag-leave" have no return value that could stop
                             // them, so the emission is ended by hand before the web view's own
                             // handler. The other two stop by returning TRUE.
                             g_signal_stop_emission_by_name(widget, "drag-data-received");
                             auto* win = static_cast<Window*>(data);
                             win->shell->drag_data_received(*win, context, selection);
                         }),
                         &w);
        g_signal_connect(view, "drag-drop",
                         G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, int, int, guint time,
                                        gpointer data) -> gboolean {
                             auto* win = static_cast<Window*>(data);
                             win->shell->drag_drop(*win, context, time);
                             return TRUE;
                         }),
                         &w);
        g_signal_connect(view, "drag-leave",
                         G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
                             g_signal_stop_emission_by_name(widget, "drag-leave");
                             auto* win = static_cast<Window*>(data);
                             win->shell->drag_leave(*win, context);
                         }),
                         &w);
    }

    // The message has the same form for each kind: "over" and "leave" carry an empty list of
    // paths.
    void send_drag(Window& w, const char* kind, const std::vector<std::string>& paths = {}) {
        deliver_to_pages(&w, "window:drag-drop", json_text(json{{"kind", kind}, {"paths", paths}}));
    }

    // Puts the state back to "no drag". It cancels a waiting "leave", since that callback would
    // otherwise act on whatever drag came next. The struct is reset in place, so references to
    // w.drag stay valid.
    static void end_drag(Window& w) {
        DragState& d = w.drag;
        if (d.leave_source) g_source_remove(d.leave_source);
        if (d.context) g_object_unref(d.context);
        d = DragState{};
    }

    void begin_drag(Window& w, GdkDragContext* context) {
        if (w.drag.context) {
            // A new drag before the last one was seen to end.
            if (w.drag.entered) send_drag(w, "leave");
            end_drag(w);
        }
        // The reference does more than keep the object alive: while it is held, no new drag
        // context can have the same address, so the pointer comparisons in the handlers tell drags
        // apart.
        w.drag.context = GDK_DRAG_CONTEXT(g_object_ref(context));
    }

    // Asks the source for its file list; drags without one have no files.
    void request_paths(Window& w, guint time) {
        DragState& d = w.drag;
        // Set before asking, so that the many motions until the list arrives do not ask again.
        d.requested = true;
        if (offers_uri_list(d.context)) {
            // The answer comes through "drag-data-received", and "enter" waits for it because it
            // carries the paths.
            gtk_drag_get_data(GTK_WIDGET(w.view), d.context, gdk_atom_intern_static_string("text/uri-list"), time);
        } else {
            // Without a file list there is nothing to wait for. The drag counts as received with
            // no paths, which makes drag_motion refuse the drop.
            d.received = true;
            d.entered = true;
            send_drag(w, "enter");
        }
    }

    void drag_motion(Window& w, GdkDragContext* context, guint time) {
        DragState& d = w.drag;
        // The first motion with an unknown context starts a drag; GTK 3 has no separate signal for
        // entering.
        if (d.context != context) begin_drag(w, context);
        if (d.leave_source) {  // back inside before the leave was sent: the same drag goes on
            g_source_remove(d.leave_source);
            d.leave_source = 0;
        }
        if (!d.requested) request_paths(w, time);
        else if (d.entered) send_drag(w, "over");
        // Only files can be dropped; until the list arrives a drop is allowed.
        GdkDragAction action = GdkDragAction(0);
        // Copying is preferred if the source offers it, otherwise the source's own suggestion is
        // taken. An action of zero shows the user that a drop here is refused.
        if (!d.received || !d.paths.empty())
            action = (gdk_drag_context_get_actions(context) & GDK_ACTION_COPY)
                         ? GDK_ACTION_COPY
                         : gdk_drag_context_get_suggested_action(context);
        gdk_drag_status(context, action, time);
    }

    void drag_data_received(Window& w, GdkDragContext* context, GtkSelectionData* selection) {
        DragState& d = w.drag;
        // Data for a drag that has ended or been replaced is ignored, and so is a second delivery
        // for the present one.
        if (d.context != context || d.received) return;
        d.received = true;
        d.paths = dropped_paths(selection);
        d.entered = true;
        send_drag(w, "enter", d.paths);
        // The user let go before the list came; drag_drop left the finishing to this point, so the
        // page gets "enter" and then "drop".
        if (d.dropping) finish_drop(w, d.drop_time);
    }

    void drag_drop(Window& w, GdkDragContext* context, guint time) {
        if (w.drag.context != context) begin_drag(w, context);
        DragState& d = w.drag;
        if (d.leave_source) {  // GTK says "leave" just before every drop
            g_source_remove(d.leave_source);
            d.leave_source = 0;
        }
        // With the list at hand the drop ends at once. Otherwise the state and the time are kept
        // and drag_data_received finishes it.
        if (d.received) return finish_drop(w, time);
        d.dropping = true;
        d.drop_time = time;
        if (!d.requested) request_paths(w, time);
        // When request_paths found no list it has set received. If the drop was already finished
        // within the request, end_drag has reset the flag, so "drop" is not sent twice.
        if (d.received) finish_drop(w, time);  // a drag without a file list
    }

    void finish_drop(Window& w, guint time) {
        DragState& d = w.drag;
        // Sent first, because end_drag clears the paths.
        send_drag(w, "drop", d.paths);
        // Success is reported only if there were files. The FALSE tells the source not to delete
        // its originals, even if the drag was offered as a move.
        gtk_drag_finish(d.context, !d.paths.empty(), FALSE, time);
        end_drag(w);
    }

    // GTK also says "leave" right before a drop, so the leave is sent only once the event that
    // caused it has been handled without a drop.
    void drag_leave(Window& w, GdkDragContext* context) {
        DragState& d = w.drag;
        // While a dropped drag still waits for its list, a leave must not end it, or the list
        // would arrive for a drag that is gone.
        if (d.context != context || d.leave_source || d.dropping) return;
        d.leave_source = g_idle_add(
            [](gpointer data) -> gboolean {
                auto* win = static_cast<Window*>(data);
                // Cleared first, as this source removes itself through its return value; end_drag
                // would otherwise try to remove it too.
                win->drag.leave_source = 0;
                // A drag that left before its list arrived was never announced, so the page hears
                // nothing of it.
                if (win->drag.entered) win->shell->send_drag(*win, "leave");
                end_drag(*win);
                return G_SOURCE_REMOVE;
            },
            &w);
    }

    // ---- page serving ----

    void serve(WebKitURISchemeRequest* request) {
        std::string uri = webkit_uri_scheme_request_get_uri(request);
        std::string path = webkit_uri_scheme_request_get_path(request);
        if (path.empty() || path == "/") path = "/index.html";
        std::optional<std::string> bytes;
        // The host is checked through the whole URI: another host under the same scheme finds
        // nothing, even if the path exists.
        if (uri.starts_with(app_origin)) bytes = context_->assets.get(path);
        if (!bytes) {
            diagf("webview", "missing page file {}", uri);
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        gsize size = bytes->size();
        // Copies the bytes, because WebKit may read the stream after this function and its local
        // string are gone.
        GBytes* data = g_bytes_new(bytes->data(), size);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
        g_bytes_unref(data);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
        std::string type = content_type(path);
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        // The headers replace what the response would say itself, so the type goes in them too.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", type.c_str());
        // The policy is a matter of the document, so it goes with the HTML pages and is worked out
        // for each path.
        if (path.ends_with(".html"))
            soup_message_headers_append(headers, "Content-Security-Policy", page_csp(*context_, path).c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    // Only the application's own pages stay in a window; web links go to the link opener.
    gboolean decide_policy(const Window& w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
        // FALSE leaves the matter to WebKit. What remains are navigations and requests for a new
        // window, which both have a navigation action to read.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // A request for a new window does not match, even for one of the application's own pages,
        // so it is refused below.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            (uri.starts_with(app_origin) || uri == "about:blank")) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // The view stays where it is in either case below; a web link is opened outside it.
        webkit_policy_decision_ignore(decision);
        if ((uri.starts_with("https://") || uri.starts_with("http://")) &&
            webkit_navigation_action_is_user_gesture(action)) {
            if (auto opened = open_page_link(*w.spec, uri); !opened) diagf("webview", "{}", opened.error());
        } else {
            diagf("webview", "navigation to {} refused", uri);
        }
        return TRUE;
    }

    // A link the user followed in a page goes to the browser only within the link opener's scope.
    Result<> open_page_link(const WindowSpec& window, std::string_view url) {
        const auto& table = context_->permissions;
        // Uses the same grants as the opener command, so a link in a page reaches no further than
        // a call to open_url from that window would.
        auto grants = matching_grants(table, "plugin:opener|open_url", window.label, window.label, true);
        if (auto ok = check_url_scope(table, grants, url); !ok) return ok;
        return open_url(url);
    }

    // ---- commands ----

    void on_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
        auto state = std::make_shared<detail::ReplyState>();
        JSCContext* js = jsc_value_get_context(value);
        // The handler may answer long after this call, so the script context and the reply are
        // both kept by reference; the task posted below releases them after use.
        g_object_ref(js);
        webkit_script_message_reply_ref(reply);
        // The callback holds the queue and not the shell, so an answer given after the shell has
        // gone meets a closed queue instead of a dangling pointer. Through the queue a handler may
        // answer from any thread while the reply is used on the main one.
        state->deliver = [queue = queue_, js, reply](Result<nlohmann::ordered_json> result) {
            queue->post([js, reply, result = std::move(result)] {
                if (result) {
                    std::string text = result->dump(-1, ' ', false, json::error_handler_t::replace);
                    JSCValue* answer = jsc_value_new_from_json(js, text.c_str());
                    webkit_script_message_reply_return_value(reply, answer);
                    g_object_unref(answer);
                } else {
                    webkit_script_message_reply_return_error_message(reply, result.error().c_str());
                }
                webkit_script_message_reply_unref(reply);
                g_object_unref(js);
            });
        };
        CommandReply answer(state);

        json message = nullptr;
        if (char* text = jsc_value_to_json(value, 0)) {
            // Parsing without exceptions gives a discarded value for bad text. It is not an
            // object, so translate_message refuses it like any other malformed message.
            message = json::parse(text, nullptr, false);
            g_free(text);
        }
        // Reports are no commands: they skip the translation and the permission table and do
        // nothing but write to the log.
        if (message.is_object() && message.contains("kind") && message["kind"] == "policy")
            return report_policy_violation(w, message, answer);
        auto translated = translate_message(message);
        if (!translated) {
            state->command = "(unreadable)";
            return answer.error(translated.error());
        }
        auto& [command, args] = *translated;
        // Stored so that the destructor of ReplyState can name the command if no answer comes.
        state->command = command;
        // Every document in a window is one of the application's pages (navigation elsewhere is
        // refused, and the policy admits no other frames); check the main frame all the same.
        const char* page = webkit_web_view_get_uri(w.view);
        bool local = page && std::string_view(page).starts_with(app_origin);
        // Handled apart from the commands that go by the permission table.
        if (command == clipboard_command) return write_clipboard(w, args, local, answer);
        route_command(w, command, std::move(args), local, answer);
    }

    // A page reports what the security policy blocked in it; the line's prefix is fixed so that a
    // run's log can be checked for it.
    void report_policy_violation(const Window& w, const json& m, const CommandReply& reply) {
        auto field = [&](const char* key) {
            std::string text = m.contains(key) ? (m[key].is_string() ? m[key].get<std::string>() : m[key].dump()) : "";
            // The text comes from the page, so each field is cut to 200 bytes to bound the log
            // line. Values that are not strings are written as JSON: a line number of 12 becomes
            // "12".
            if (text.size() > 200) text.resize(200);
            return text;
        };
        diagf("webview", "{} in {}: {} blocked {} ({}:{})", policy_violation_prefix, w.spec->label, field("directive"),
              field("blocked"), field("source"), field("line"));
        reply.ok(nullptr);
    }

    // The pages' messages, {kind, …}, as the command they stand for and its arguments.
    static Result<std::pair<std::string, json>> translate_message(const json& m) {
        if (!m.is_object() || !m.contains("kind") || !m["kind"].is_string()) return fail("invalid command message");
        std::string kind = m["kind"];
        auto field = [&](const char* key) { return m.contains(key) ? m[key] : json(nullptr); };
        auto text = [&](const char* key) {
            return m.contains(key) && m[key].is_string() ? m[key].get<std::string>() : std::string();
        };
        if (kind == "invoke") {
            // An invoke names its command directly and may leave out the arguments, which then
            // become an empty object.
            if (!m.contains("cmd") || !m["cmd"].is_string()) return fail("invalid command message");
            json args = field("args");
            return std::pair{text("cmd"), args.is_null() ? json::object() : args};
        }
        if (kind == "emit") {
            json args = {{"event", field("event")}, {"payload", field("payload")}};
            // The mere presence of a target, even a null one, makes this emit_to; event_facility
            // then checks what it holds.
            if (m.contains("target")) {
                args["target"] = m["target"];
                return std::pair{std::string("plugin:event|emit_to"), args};
            }
            return std::pair{std::string("plugin:event|emit"), args};
        }
        if (kind == "dialog") {
            json args = field("options");
            if (!args.is_object()) args = json::object();
            // A message beside the options takes the place of one inside them.
            if (m.contains("message")) args["message"] = m["message"];
            // A dialog of "save" becomes "plugin:dialog|save". A missing name leaves the part
            // after the bar empty, which matches no dialog.
            return std::pair{"plugin:dialog|" + text("dialog"), args};
        }
        if (kind == "open") return std::pair{std::string("plugin:opener|open_url"), json{{"url", field("url")}}};
        if (kind == "window") {
            // "primaryMonitor" -> "plugin:window|primary_monitor"
            std::string op = "plugin:window|";
            for (char c : text("op")) {
                // The comma keeps both steps under the if: the underscore is added first, then the
                // letter is made lower case and appended by the next line.
                if (c >= 'A' && c <= 'Z') op += '_', c = char(c - 'A' + 'a');
                op += c;
            }
            json args = field("args");
            return std::pair{op, args.is_object() ? args : json::object()};
        }
        if (kind == "clipboard") return std::pair{std::string(clipboard_command), json{{"text", field("text")}}};
        return fail(fmt::format("unknown message kind {}", kind));
    }

    // Writing text to the system clipboard: the main page copies transcripts.
    void write_clipboard(Window& w, const json& args, bool local, const CommandReply& reply) {
        // The permission table is not asked here: the right to write to the clipboard is fixed to
        // the application's own page in the window labelled "main".
        if (!local || w.spec->label != "main")
            return reply.error(fmt::format("Command {} not allowed by ACL", clipboard_command));
        if (!args["text"].is_string()) return reply.error("clipboard text missing");
        std::string text = args["text"];
        // The length is passed along, so the text is not measured again. GTK keeps its own copy.
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), gint(text.size()));
        reply.ok(nullptr);
    }

    void route_command(Window& w, const std::string& command, json args, bool local, const CommandReply& reply) {
        const auto& table = context_->permissions;
        // Checked before anything else, so a refused command reaches neither the dispatcher nor a
        // facility.
        if (auto ok = check_page_command(table, command, w.spec->label, local); !ok) return reply.error(ok.error());
        if (!command.starts_with("plugin:")) {
            if (!options_.dispatcher) return reply.error(fmt::format("Command {} not found", command));
            // Commands without the prefix belong to the back end. It gets a copy of the reply and
            // may answer later or from another thread.
            return options_.dispatcher(CommandCall{w.spec->label, command, std::move(args)}, reply);
        }
        auto bar = command.find('|');
        // Seven is the length of "plugin:". In "plugin:event|emit_to" the bar is at 12, so five
        // characters from 7 on give "event", and what follows the bar is "emit_to". Without a bar
        // the whole rest is the facility and the name is empty.
        std::string facility = command.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
        std::string name = bar == std::string::npos ? "" : command.substr(bar + 1);
        auto grants = matching_grants(table, command, w.spec->label, w.spec->label, local);
        // The facilities look up their arguments by key, so anything but an object is replaced by
        // an empty one.
        if (!args.is_object()) args = json::object();
        if (facility == "app") return reply.answer(app_facility(command, name));
        if (facility == "event") return reply.answer(event_facility(w, command, name, args));
        if (facility == "window") return reply.answer(window_facility(w, command, name, args));
        if (facility == "dialog") return dialog_facility(command, name, args, reply);
        if (facility == "opener") {
            if (name != "open_url") return reply.error(fmt::format("Command {} not found", command));
            std::string url = args.value("url", "");
            // Being allowed the command is not enough: the address itself has to lie within the
            // scope of the grants.
            if (auto ok = check_url_scope(table, grants, url); !ok) return reply.error(ok.error());
            if (auto opened = open_url(url); !opened) return reply.error(opened.error());
            return reply.ok(nullptr);
        }
        reply.error(fmt::format("plugin {} not found", facility));
    }

    // Constant facts about the application, taken from the context, besides the WebKitGTK version
    // in use at run time.
    Result<json> app_facility(const std::string& command, const std::string& name) {
        if (name == "version") return json(context_->version);
        if (name == "name") return json(context_->product_name);
        if (name == "identifier") return json(context_->identifier);
        if (name == "shell_version")
            return json(fmt::format("webkitgtk {}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                    webkit_get_micro_version()));
        if (name == "supports_multiple_windows") return json(true);
        if (name == "bundle_type") return json(nullptr);
        // Accepted without doing anything, so that a page calling them gets an answer and no
        // error.
        if (name == "register_listener" || name == "remove_listener") return json(nullptr);
        return fail(fmt::format("Command {} not found", command));
    }

    // Page events go only to pages, and only along the routes the permission table lists for the
    // sending window: a page cannot reach the back end's listeners by naming their events.
    Result<json> event_facility(Window& w, const std::string& command, const std::string& name, const json& args) {
        if (name == "listen" || name == "unlisten") return json(nullptr);  // page listeners live in the page
        if (name != "emit" && name != "emit_to") return fail(fmt::format("Command {} not found", command));
        auto event = args.find("event");
        if (event == args.end() || !event->is_string()) return fail("missing event name");
        std::string event_name = *event;
        if (auto ok = check_event_name(event_name); !ok) return fail(ok.error());
        std::optional<std::string> target;
        if (name == "emit_to") {
            // The target may be a plain label or an object holding one: "main" and {"label":
            // "main"} mean the same.
            json label = args.contains("target") ? args["target"] : json(nullptr);
            if (label.is_object()) label = label.contains("label") ? label["label"] : json(nullptr);
            if (!label.is_string()) return fail("missing target window");
            target = label.get<std::string>();
        }
        // Asked before the target is looked up, so a page without the right learns nothing about
        // which windows exist.
        if (auto ok = check_page_event(context_->permissions, w.spec->label, event_name, target); !ok)
            return fail(ok.error());
        // Without a target the pointer stays null, which deliver_to_pages takes to mean all
        // windows. A named window that is missing has to be caught here, or its event would go to
        // all of them.
        const Window* window = target ? find(*target) : nullptr;
        if (target && !window) return fail(fmt::format("window {} not found", *target));
        deliver_to_pages(window, event_name, json_text(args.contains("payload") ? args["payload"] : json(nullptr)));
        return json(nullptr);
    }

    // Acts on the window the message came from; there is no argument to name another. Pages deal
    // in physical pixels while GTK 3 counts in logical ones, so the scale factor is applied in
    // both directions.
    Result<json> window_facility(Window& w, const std::string& command, const std::string& name, const json& args) {
        GtkWindow* window = GTK_WINDOW(w.widget);
        double scale = gtk_widget_get_scale_factor(w.widget);
        if (name == "primary_monitor") {
            auto monitor = primary_monitor();
            // No monitor is answered with null rather than an error.
            if (!monitor) return json(nullptr);
            return monitor_json(*monitor);
        }
        if (name == "current_monitor") {
            // A window that was never realized is on no monitor, so null is the answer.
            GdkWindow* gdk = gtk_widget_get_window(w.widget);
            GdkDisplay* display = gdk_display_get_default();
            GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
            if (!monitor) return json(nullptr);
            return monitor_json(monitor_info(monitor));
        }
        if (name == "outer_size" || name == "inner_size") {
            int width = 0, height = 0;
            if (name == "outer_size") {
                auto geometry = outer_geometry(w);
                width = geometry[2];
                height = geometry[3];
            } else {
                // GTK's size leaves out the frame and is logical: 400 by 300 at scale 2 is
                // reported as 800 by 600.
                gtk_window_get_size(window, &width, &height);
                width = int(width * scale);
                height = int(height * scale);
            }
            return json{{"width", width}, {"height", height}};
        }
        if (name == "outer_position" || name == "inner_position") {
            auto geometry = outer_geometry(w);
            return json{{"x", geometry[0]}, {"y", geometry[1]}};
        }
        if (name == "set_position") {
            // The position may come inside "value" or directly as the arguments.
            const json& value = args.contains("value") ? args["value"] : args;
            if (!value.is_object() || !value.contains("x") || !value.contains("y") || !value["x"].is_number() ||
                !value["y"].is_number())
                return fail("invalid position");
            // The reverse conversion: x = 301 at scale 2 is 150.5 and is cut to 150.
            gtk_window_move(window, int(value["x"].get<double>() / scale), int(value["y"].get<double>() / scale));
            return json(nullptr);
        }
        if (name == "start_dragging") {
            GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            if (!pointer) return fail("no pointer");
            int x = 0, y = 0;
            // The page sends no coordinates, so the pointer is asked for its place on the screen.
            // From there the window manager moves the window as if button 1 were held on its title
            // bar.
            gdk_device_get_position(pointer, nullptr, &x, &y);
            gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
            return json(nullptr);
        }
        if (name == "scale_factor") return json(scale);
        if (name == "is_visible") return json(bool(gtk_widget_get_visible(w.widget)));
        if (name == "is_focused") return json(bool(gtk_window_is_active(window)));
        if (name == "is_maximized") return json(bool(gtk_window_is_maximized(window)));
        if (name == "is_decorated") return json(bool(gtk_window_get_decorated(window)));
        if (name == "is_resizable") return json(bool(gtk_window_get_resizable(window)));
        // Read from the spec that create_window applied.
        if (name == "is_always_on_top") return json(w.spec->always_on_top);
        if (name == "title") return json(gtk_window_get_title(window) ? gtk_window_get_title(window) : "");
        if (name == "internal_toggle_maximize") {
            // Quietly does nothing for a window that must not be maximized, so a double click on a
            // page's own title bar raises no error.
            if (!w.spec->maximizable) return json(nullptr);
            if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
            else gtk_window_maximize(window);
            return json(nullptr);
        }
        return fail(fmt::format("Command {} not found", command));
    }

    void dialog_facility(const std::string& command, const std::string& name, const json& args,
                         const CommandReply& reply) {
        auto text = [&](const char* key) {
            return args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : std::string();
        };
        if (name == "message") {
            MessageDialogOptions options;
            options.message = text("message");
            options.title = text("title");
            std::string kind = text("kind");
            options.kind = kind == "warning" ? MessageKind::warning : kind == "error" ? MessageKind::error
                                                                                      : MessageKind::info;
            options.ok_label = text("okLabel");
            options.cancel_label = text("cancelLabel");
            // A cancel label alone also asks for two buttons; message_dialog would otherwise
            // ignore the label.
            options.ok_cancel = text("buttons") == "OkCancel" || !options.cancel_label.empty();
            // The captured copy keeps the reply open for as long as the dialog is. Should the
            // callback be destroyed without being run, the last copy gone gives the page an error.
            return message_dialog(options, [reply](bool ok) { reply.ok(ok); });
        }
        if (name != "open" && name != "save") return reply.error(fmt::format("Command {} not found", command));
        FileDialogOptions options;
        options.title = text("title");
        options.multiple = args.value("multiple", false) == true;
        options.directory = args.value("directory", false) == true;
        if (args.contains("defaultPath") && args["defaultPath"].is_string()) options.default_path = text("defaultPath");
        if (args.contains("filters") && args["filters"].is_array()) {
            for (const auto& filter : args["filters"]) {
                // Malformed filters and extensions are skipped, and the dialog opens with what is
                // left.
                if (!filter.is_object()) continue;
                DialogFilter f;
                if (filter.contains("name") && filter["name"].is_string()) f.name = filter["name"];
                if (filter.contains("extensions") && filter["extensions"].is_array())
                    for (const auto& ext : filter["extensions"])
                        if (ext.is_string()) f.extensions.push_back(ext);
                options.filters.push_back(std::move(f));
            }
        }
        if (name == "open") {
            bool multiple = options.multiple;
            return open_dialog(options, [reply, multiple](std::vector<std::string> paths) {
                // The page gets null on cancel, a list if it asked for several, and otherwise a
                // single string.
                if (paths.empty()) return reply.ok(nullptr);
                if (multiple) return reply.ok(paths);
                reply.ok(paths.front());
            });
        }
        save_dialog(options, [reply](std::optional<std::string> path) {
            reply.ok(path ? json(*path) : json(nullptr));
        });
    }

    // ---- helpers ----

    Window* find(std::string_view label) {
        auto it = windows_.find(std::string(label));
        return it == windows_.end() ? nullptr : &it->second;
    }
    const Window* find(std::string_view label) const {
        auto it = windows_.find(std::string(label));
        return it == windows_.end() ? nullptr : &it->second;
    }

    // Runs an operation on a window from any thread. On the main thread it happens at once and its
    // own result is returned. Elsewhere it is posted, and success means just that the label is
    // known: the operation has yet to run, and its result is dropped.
    template <class Op>
    Result<> on_window(std::string_view label, Op op) {
        // Asks the context, which does not change, so callers on other threads also get an error
        // for a wrong label.
        if (!context_->window(label)) return fail(fmt::format("window {} not found", label));
        if (std::this_thread::get_id() == main_thread_) {
            Window* w = find(label);
            if (!w) return fail(fmt::format("window {} not found", label));
            return op(*w);
        }
        // The label is copied because the caller's string_view may be gone when the task runs.
        post([this, label = std::string(label), op] {
            if (Window* w = find(label)) (void)op(*w);
        });
        return {};
    }

    static void apply_input_shape(Window& w) {
        // The shape belongs to the GdkWindow, which does not exist before. Nothing is lost, since
        // "map-event" calls this again.
        if (!gtk_widget_get_realized(w.widget)) return;
        if (w.ignore_cursor) {
            // An empty region leaves no point that takes input, so clicks go to whatever lies
            // beneath the window. A null region removes the shape and the whole window takes input
            // again.
            cairo_region_t* empty = cairo_region_create();
            gtk_widget_input_shape_combine_region(w.widget, empty);
            cairo_region_destroy(empty);
        } else {
            gtk_widget_input_shape_combine_region(w.widget, nullptr);
        }
    }

    // Delivers an event to one window, or to all when `only` is null, in emission order.
    void deliver_to_pages(const Window* only, std::string_view event, const std::string& payload_json) {
        // The name is quoted as JSON, which is valid script; the payload is inserted as it stands.
        // A page that has not yet defined the function misses the event, as nothing is kept for
        // later.
        std::string script = fmt::format("window.__velloranEvent && window.__velloranEvent({}, {});",
                                         json_text(std::string(event)), payload_json);
        std::lock_guard lock(registry_mutex_);
        for (auto& [label, w] : windows_) {
            // Compared by address, so the pointer has to be one from windows_, as find and the
            // signal handlers give.
            if (only && &w != only) continue;
            WebKitWebView* view = w.view;
            // Posted even from the main thread: one queue for all events keeps them in the order
            // of the calls, whichever threads those came from.
            post([view, script] {
                webkit_web_view_evaluate_javascript(view, script.c_str(), gssize(script.size()), nullptr, nullptr,
                                                    nullptr, nullptr, nullptr);
            });
        }
    }

    void report_move(Window& w) {
        auto geometry = outer_geometry(w);
        // Filters out plain resizes, repeated events and changes made while the window is hidden.
        if (!gtk_widget_get_visible(w.widget) || (geometry[0] == w.last_x && geometry[1] == w.last_y)) return;
        w.last_x = geometry[0];
        w.last_y = geometry[1];
        deliver_to_pages(&w, "window:moved", json_text(json{{"x", geometry[0]}, {"y", geometry[1]}}));
    }

    // x, y, width, height of the window with its frame, in physical pixels.
    static std::array<int, 4> outer_geometry(const Window& w) {
        double scale = gtk_widget_get_scale_factor(w.widget);
        GdkWindow* gdk = gtk_widget_get_window(w.widget);
        // The frame is known only for a window on the screen. For a hidden one GTK's own idea of
        // position and size is used, and that size is without the frame.
        if (gdk && gtk_widget_get_visible(w.widget)) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            // A frame at 100, 50 of 400 by 300 at scale 2 gives 200, 100, 800 and 600.
            return {int(frame.x * scale), int(frame.y * scale), int(frame.width * scale), int(frame.height * scale)};
        }
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(GTK_WINDOW(w.widget), &x, &y);
        gtk_window_get_size(GTK_WINDOW(w.widget), &width, &height);
        return {int(x * scale), int(y * scale), int(width * scale), int(height * scale)};
    }

    static MonitorInfo monitor_info(GdkMonitor* monitor) {
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        int scale = gdk_monitor_get_scale_factor(monitor);
        // The model may be unknown; a std::string cannot be made from null.
        const char* model = gdk_monitor_get_model(monitor);
        return {model ? model : "", area.x * scale, area.y * scale, area.width * scale, area.height * scale,
                double(scale)};
    }

    static json monitor_json(const MonitorInfo& m) {
        return {{"name", m.name}, {"x", m.x}, {"y", m.y}, {"width", m.width}, {"height", m.height},
                {"scaleFactor", m.scale_factor}};
    }

    GtkWindow* parent_window() {
        Window* main = find("main");
        // A dialog attached to a hidden window would have nothing on the screen to belong to, so
        // it then gets no parent.
        return main && gtk_widget_get_visible(main->widget) ? GTK_WINDOW(main->widget) : nullptr;
    }

    // The user's documents folder (XDG), or the home folder when there is none.
    static std::string documents_folder() {
        const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
        // The configured folder may be missing on disk, so it is tested and not merely read.
        if (documents && g_file_test(documents, G_FILE_TEST_IS_DIR)) return documents;
        return g_get_home_dir();
    }

    GtkWidget* file_dialog(const FileDialogOptions& options, GtkFileChooserAction action, const char* accept) {
        // Untitled, the window would carry the program's file name.
        const char* title = !options.title.empty()                  ? options.title.c_str()
                            : action == GTK_FILE_CHOOSER_ACTION_SAVE ? "Save File"
                                                                     : "Open File";
        // The final null ends the list of buttons. The accept label varies, but its response code
        // is the one that open_dialog and save_dialog look for.
        GtkWidget* dialog = gtk_file_chooser_dialog_new(title, parent_window(), action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                        accept, GTK_RESPONSE_ACCEPT, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        for (const auto& f : options.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const auto& ext : f.extensions) {
                // Patterns of a GTK filter heed case, so each extension is added twice: "wav"
                // gives "*.wav" and "*.WAV". A mixed "Wav" matches neither. Extensions are
                // expected without their dot.
                std::string lower = "*." + ext, upper = lower;
                for (auto& c : upper) c = char(g_ascii_toupper(c));
                gtk_file_filter_add_pattern(filter, lower.c_str());
                gtk_file_filter_add_pattern(filter, upper.c_str());
            }
            // The chooser takes over the new filter, so it is not released here.
            gtk_file_chooser_add_filter(chooser, filter);
        }
        // A save starts in the documents folder unless its path names a folder; never in the
        // process's working folder.
        if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_current_folder(chooser, documents_folder().c_str());
        if (options.default_path) {
            std::string path = *options.default_path;
            if (g_path_is_absolute(path.c_str()) && g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
                // An existing folder is just opened, for each kind of dialog, and no name is
                // filled in.
                gtk_file_chooser_set_current_folder(chooser, path.c_str());
            } else if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
                char* dir = g_path_get_dirname(path.c_str());
                char* base = g_path_get_basename(path.c_str());
                // For a save to "/home/u/a.txt" the dialog opens in "/home/u" with "a.txt" filled
                // in. A bare "a.txt" sets the name alone and stays in the documents folder chosen
                // above.
                if (g_path_is_absolute(path.c_str())) gtk_file_chooser_set_current_folder(chooser, dir);
                gtk_file_chooser_set_current_name(chooser, base);
                g_free(dir);
                g_free(base);
            } else if (g_path_is_absolute(path.c_str())) {
                // An open dialog goes to the file's folder and selects the file. A relative path
                // is ignored, as it would depend on the working folder.
                gtk_file_chooser_set_filename(chooser, path.c_str());
            }
        }
        return dialog;
    }

    // Shows the dialog and returns, without a nested main loop. Closing the window counts as a
    // response too, so the callback also runs when no button was pressed.
    static void run_dialog(GtkWidget* dialog, std::function<void(GtkWidget*, int)> done) {
        // The signal connection owns this copy; the notify function given below deletes it when
        // the destroyed dialog drops its handlers.
        auto* callback = new std::function<void(GtkWidget*, int)>(std::move(done));
        g_signal_connect_data(
            dialog, "response",
            G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                auto* cb = static_cast<std::function<void(GtkWidget*, int)>*>(data);
                (*cb)(GTK_WIDGET(d), response);
                // Comes after the callback, which still reads the chosen files from the dialog.
                gtk_widget_destroy(GTK_WIDGET(d));
            }),
            callback, [](gpointer data, GClosure*) { delete static_cast<std::function<void(GtkWidget*, int)>*>(data); },
            GConnectFlags(0));
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        gtk_widget_show(dialog);
    }

    std::shared_ptr<const AppContext> context_;
    ShellOptions options_;
    // Shared, because reply callbacks and pending idle sources may outlive the shell.
    std::shared_ptr<MainQueue> queue_;
    // Null before run and again after it; exit and release_instance test for that.
    GtkApplication* app_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    std::map<std::string, Window, std::less<>> windows_;
    std::mutex registry_mutex_;
    std::mutex listeners_mutex_;
    // Guarded by listeners_mutex_, as is next_listener_: listeners may be added, removed and
    // called from any thread.
    std::map<ListenerId, std::pair<std::string, std::function<void(const std::string&)>>> listeners_;
    ListenerId next_listener_ = 1;
    std::thread::id main_thread_;
    // Empty unless exit was called, which tells a requested code of 0 from a loop that ended by
    // itself.
    std::optional<int> exit_code_;
    bool activated_ = false;
    std::unique_ptr<TestControl> control_;
};

}  // namespace

// Has to be called before run, because startup reads the pointer once; a later call has no effect
// on a shell already started.
void register_test_control(TestControlStart start) { test_control_start = start; }

// Does not touch GTK yet: the display, the application and the windows come with run.
std::unique_ptr<Shell> Shell::create(std::shared_ptr<const AppContext> context, ShellOptions options) {
    return std::make_unique<GtkShell>(std::move(context), std::move(options));
}

}  // namespace vl
