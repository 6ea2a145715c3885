// Whether the local language model can translate, and explain and summarise. The page does not
// offer those features yet, so both stay off here; this is the one place that turns them on.
import type { UiState } from "./uistate";

export const translationReady = (_ui: UiState): boolean => false;
export const assistantReady = (_ui: UiState): boolean => false;
