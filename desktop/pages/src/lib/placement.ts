// Places the overlay and indicator windows: centred near the bottom of the primary monitor.
import { currentWindow } from "./bridge";
import { bottomCentre } from "./captions";

// Asks for the monitor and the window's size together; without a monitor, or when a query
// fails, the window stays where the platform put it.
export async function placeAboveBottom(logicalMargin: number): Promise<void> {
  try {
    const [monitor, size] = await Promise.all([currentWindow.primaryMonitor(), currentWindow.outerSize()]);
    if (!monitor || !size) return;
    const { x, y } = bottomCentre(monitor, size, logicalMargin);
    await currentWindow.setPosition(x, y);
  } catch {
    // silent: the window keeps its place
  }
}

// Drag regions: the left button going down on an element marked `data-drag` (never on a
// button) moves the window with the pointer.
export function dragFromRegion(e: MouseEvent): void {
  const target = e.target as Element | null;
  if (e.button !== 0 || !target?.closest("[data-drag]") || target.closest("button")) return;
  e.preventDefault();
  currentWindow.startDragging().catch(() => {});
}
