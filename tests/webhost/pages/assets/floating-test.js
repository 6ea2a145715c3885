import { record } from './events-test.js';
window.moduleRan = true;
record(['demo:ping', 'subtitle:update', 'window:moved', 'window:drag-drop']);
