// Commands the pages call that the back end does not answer yet. A control that needs one of
// them stays hidden until the command lands; then its name leaves this list and the control is
// back. The command-name test checks every name here against the back end's command table.
import { mockTransport } from "./mock";

export const COMMANDS_TO_COME: readonly string[] = [];

// A mock bridge may stand for a back end that has more (or fewer) commands.
const toCome = new Set(mockTransport?.commandsToCome || COMMANDS_TO_COME);

export const hasCommand = (name: string): boolean => !toCome.has(name);
