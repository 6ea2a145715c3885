// Steps that the journeys of the downloaded AI features share: choosing in a select, watching an
// element's text change over time, the stored settings, and the translation model fetched
// through the Settings view from the loopback model server.
#pragma once

#include "journey.h"
#include "model_server.h"

namespace e2e {

// The text without the spaces at its ends.
inline std::string trimmed(std::string text) {
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Chooses an option of a select in a page as the user does, once the option is offered.
inline bool choose(AppRun& app, const std::string& select, const std::string& value,
                   const std::string& window = "main") {
    const std::string element = "document.querySelector(" + json(select).dump() + ")";
    if (!app.wait_for(window, "return !!" + element + " && [..." + element + ".options].some(o => o.value === " +
                                  json(value).dump() + ");"))
        return false;
    return app.eval(window, "const s = " + element + "; s.focus(); s.value = " + json(value).dump() +
                                "; s.dispatchEvent(new Event('change', {bubbles: true})); return true;")["value"] == true;
}

// Records in window[`name`] every value that `expression` takes in `window`, checked every 25 ms
// (a value is added only when it differs from the last one).
inline bool record_changes(AppRun& app, const std::string& name, const std::string& expression,
                           const std::string& window = "main") {
    const std::string list = "window[" + json(name).dump() + "]";
    return app.eval(window, list + " = []; setInterval(() => { let v; try { v = " + expression +
                                "; } catch { v = null; } const l = " + list + "; if (v !== null && v !== undefined && "
                                "(l.length === 0 || l[l.length - 1] !== v)) l.push(v); }, 25); return true;")["value"] ==
           true;
}

inline json recorded(AppRun& app, const std::string& name, const std::string& window = "main") {
    return app.eval(window, "return window[" + json(name).dump() + "];")["value"];
}

// Waits until the recorder `name` has recorded `value` as its latest value: the page may show a
// value up to one check before the recorder has it.
inline bool recorded_last(AppRun& app, const std::string& name, const std::string& value,
                          std::chrono::milliseconds limit = 30s, const std::string& window = "main") {
    return app.wait_for(window, "const l = window[" + json(name).dump() + "]; return l.length > 0 && l[l.length - 1] === " +
                                    json(value).dump() + ";",
                        limit);
}

// Waits until the stored settings, as the pages read them (`s`), satisfy `condition`.
inline bool settings_hold(AppRun& app, const std::string& condition) {
    return app.wait_for("main", "const s = await window.webkit.messageHandlers.velloran.postMessage({kind:'invoke', "
                                "cmd:'get_settings', args:{}}); return " + condition + ";");
}

// The control of an AI package's or voice pack's row in the Settings view.
inline std::string row_control(const std::string& id) {
    return "document.querySelector('[data-row=" + id + "] .control')?.innerText.trim()";
}

// The paths of the GET requests the model server received, oldest first.
inline std::vector<std::string> fetched(const ModelServer& models) {
    std::vector<std::string> paths;
    for (const auto& request : models.server.requests())
        if (request.method == "GET") paths.push_back(request.path);
    return paths;
}

// Settings → AI models → "Download" on Translation, then waits until the row says "Installed".
// The Settings view stays shown.
inline bool download_translation(AppRun& app) {
    if (!app.click(".nav-item", "Settings")) return false;
    if (!app.wait_for("main", "return " + row_control("translate") + " === 'Download';")) return false;
    if (!app.click("[data-row=translate] button", "Download")) return false;
    return app.wait_for("main", "return " + row_control("translate") + " === 'Installed';", 60s);
}

}  // namespace e2e
