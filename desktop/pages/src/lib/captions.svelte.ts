// The floating captions seen from the main page: showing, unpinning and sizing the overlay, and
// the caption feed. Loaded with the page, so the feed runs whatever view is shown.
import { invoke } from "./bridge";
import { subtitleUpdate } from "./captions";
import { hooks, refused, sendToOverlay, ui } from "./shell.svelte";

export async function toggleOverlay(): Promise<void> {
  // `subtitles` follows the "overlay:visible" event that a successful call brings.
  try {
    await invoke("set_overlay_visible", { visible: !ui.subtitles });
  } catch (err) {
    refused(err);
  }
}

export async function unpinOverlay(): Promise<void> {
  try {
    await invoke("set_overlay_click_through", { enabled: false });
  } catch (err) {
    refused(err);
  }
}

export function stepCaptionFont(delta: number): void {
  sendToOverlay("subtitle:font", { delta });
}

// Sends the whole caption state on every change while the captions are on, and at once when
// they are switched on. Nothing goes out while they are off.
$effect.root(() => {
  $effect(() => {
    if (!ui.subtitles) return;
    sendToOverlay("subtitle:update", subtitleUpdate(ui));
  });
});

hooks.toggleOverlay = toggleOverlay;
