import { record } from './events-test.js';
window.moduleRan = true;
record(['demo:ping', 'demo:reply', 'subtitle:update', 'window:drag-drop']);
