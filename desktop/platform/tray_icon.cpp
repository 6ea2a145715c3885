/*
 * Shows a tray icon with a menu through an AppIndicator, which takes its icon as a name within a
 * folder, not as pixels. Each image is therefore written as a PNG into a folder of this process,
 * and the indicator is given the file's stem. The object is constructed first and then built, and
 * it is handed out only if that succeeds; a later icon change writes a new file, switches the name
 * and then deletes the old file. A menu click goes from the GTK signal, through the id stored on
 * the widget, to the `on_menu` callback.
 */
#include "platform/tray_icon.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "common/diag.h"

namespace vl {
namespace {

// Indicator hosts take icons by file: each image goes to a fresh PNG in a private folder.
std::filesystem::path icon_folder() {
    // The process id keeps running instances apart, so each can delete its folder without taking
    // another's icons. Errors are not reported here; a folder that could not be made shows up when
    // the PNG is written.
    std::error_code ec;
    std::filesystem::path base;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) base = run;
    else base = std::filesystem::temp_directory_path(ec);
    auto folder = base / ("velloran-tray-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder, ec);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    return folder;
}

bool tray_host_present() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    // Blocks the caller for up to 1000 ms. A call that fails or times out counts as no host, as
    // does a missing session bus.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
        nullptr, &error);
    bool present = false;
    if (reply) {
        g_variant_get(reply, "(b)", &present);
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_object_unref(bus);
    return present;
}

class IndicatorTray final : public Tray {
public:
    explicit IndicatorTray(TrayOptions options) : options_(std::move(options)), folder_(icon_folder()) {}

    // The folder goes last, after the indicator that refers to it has been hidden and released.
    // This also cleans up after a failed `build`, when there may be no indicator yet.
    ~IndicatorTray() override {
        remove();
        if (indicator_) g_object_unref(indicator_);
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    Result<> build() {
        auto first = write_icon(options_.icon);
        if (!first) return fail(first.error());
        // The indicator looks the icon up by name in the folder: for icon-1.png the name is
        // icon-1.
        indicator_ = app_indicator_new_with_path(options_.id.c_str(), first->stem().c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder_.c_str());
        if (!indicator_) return fail("could not create the tray icon");
        app_indicator_set_title(indicator_, options_.tooltip.c_str());
        menu_ = gtk_menu_new();
        for (const auto& item : options_.items) {
            GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
            // The widget owns this copy of the id, and g_free releases it together with the
            // widget.
            g_object_set_data_full(G_OBJECT(widget), "velloran-id", g_strdup(item.id.c_str()), g_free);
            // The lambda captures nothing, so the plus sign can turn it into the plain function
            // pointer GTK needs; the tray comes in as user data and must keep its address while
            // the menu lives.
            g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer self) {
                auto* tray = static_cast<IndicatorTray*>(self);
                const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "velloran-id"));
                if (tray->options_.on_menu && id) tray->options_.on_menu(id);
            }), this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
            if (!first_item_) first_item_ = widget;
        }
        // GTK widgets start hidden, so the items have to be shown explicitly.
        gtk_widget_show_all(menu_);
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
        // A middle click on the icon acts as a click on the first menu item, and so reaches
        // `on_menu` with that item's id.
        if (first_item_) app_indicator_set_secondary_activate_target(indicator_, first_item_);
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        // A missing host is only reported, not treated as a failure.
        if (!tray_host_present()) diag("tray", "no system tray is running; Velloran keeps running without its icon");
        return {};
    }

    void set_tooltip(const std::string& text) override {
        if (indicator_) app_indicator_set_title(indicator_, text.c_str());
    }

    void set_icon(const TrayImage& image) override {
        if (!indicator_) return;
        // If the new image cannot be written, the current icon and its file stay as they are.
        auto path = write_icon(image);
        if (!path) return;
        app_indicator_set_icon_full(indicator_, path->stem().c_str(), options_.tooltip.c_str());
        std::error_code ec;
        // The old file is deleted only once the indicator names the new one: icon-2.png is written
        // and set, then icon-1.png goes.
        if (!last_icon_.empty() && last_icon_ != *path) std::filesystem::remove(last_icon_, ec);
        last_icon_ = *path;
    }

    void remove() override {
        // This only hides the icon. The indicator stays alive until the destructor, so calling
        // this twice does no harm.
        if (indicator_) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    }

    bool host_present() const override { return tray_host_present(); }

private:
    Result<std::filesystem::path> write_icon(const TrayImage& image) {
        // The cast makes the product run in size_t. A 32 by 32 image needs at least 4096 bytes;
        // extra bytes are ignored.
        if (image.width == 0 || image.height == 0 || image.rgba.size() < size_t(image.width) * image.height * 4)
            return fail("the tray icon image is empty");
        // The pixbuf borrows the pixels without copying them, so `image` has to stay unchanged
        // until the save is done.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                                     int(image.height), int(image.width * 4), nullptr, nullptr);
        // A new name for every image: hosts cache icons by name.
        auto path = folder_ / ("icon-" + std::to_string(++icon_serial_) + ".png");
        GError* error = nullptr;
        bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
        g_object_unref(pixbuf);
        if (!saved) {
            std::string text = error ? error->message : "could not write the tray icon";
            g_clear_error(&error);
            return fail(text);
        }
        // Only the first image is recorded here. For later ones `set_icon` still needs the old
        // path, to delete that file, and records the new one itself.
        if (last_icon_.empty()) last_icon_ = path;
        return path;
    }

    TrayOptions options_;
    std::filesystem::path folder_;
    std::filesystem::path last_icon_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    GtkWidget* first_item_ = nullptr;
    std::atomic<uint64_t> icon_serial_{0};
};

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create(TrayOptions options) {
    auto tray = std::make_unique<IndicatorTray>(std::move(options));
    if (auto built = tray->build(); !built) return fail(built.error());
    return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace vl
